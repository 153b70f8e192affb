#!/usr/bin/env python3
"""quarn-appctl's JSON editor forms against jq: the text layout and the copied text."""
import os
import subprocess
import sys
import tempfile
import unittest

APPCTL = sys.argv.pop(1)


def run(*args):
    return subprocess.run([APPCTL, *args], capture_output=True, check=False)


def jq(*args):
    return subprocess.run(["jq", *args], capture_output=True, check=True).stdout


class JsonEditorForms(unittest.TestCase):
    def test_layout_of_the_seven_line_example(self):
        out = run("json-layout", "fixtures/log_outbounds.json")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open("fixtures/log_outbounds.layout", "rb") as f:
            self.assertEqual(out.stdout, f.read())

    def test_layout_parses_back_equal(self):
        for name in ("escapes.json", "integers.json", "log_outbounds.json"):
            path = os.path.join("fixtures", name)
            out = run("json-layout", path)
            self.assertEqual(out.returncode, 0, out.stderr)
            with tempfile.NamedTemporaryFile(suffix=".json") as laid_out:
                laid_out.write(out.stdout)
                laid_out.flush()
                self.assertEqual(jq("-S", ".", laid_out.name), jq("-S", ".", path), name)

    def test_copy_equals_jq_with_one_blank(self):
        out = run("json-copy", "fixtures/integers.json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, jq("--indent", "1", ".", "fixtures/integers.json"))

    def test_refuses_what_does_not_decode(self):
        with tempfile.TemporaryDirectory() as folder:
            for text in ('{"a": 1,}', "{// note\n}", "{", "[NaN]"):
                path = os.path.join(folder, "bad.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                out = run("json-layout", path)
                self.assertNotEqual(out.returncode, 0, text)
                self.assertEqual(out.stdout, b"", text)
            self.assertNotEqual(run("json-copy", os.path.join(folder, "missing.json")).returncode, 0)


if __name__ == "__main__":
    unittest.main()

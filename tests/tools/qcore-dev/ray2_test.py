#!/usr/bin/python3
"""qcore-dev ray2: profile texts through the program's own stdin, JSON on stdout."""
import base64
import json
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
SECRET = "0d6a9c1e-1111-2222-3333-444455556666"


def ray2(data: bytes, *flags):
    return subprocess.run([TOOL, "ray2", *flags], input=data, capture_output=True)


class Ray2Test(unittest.TestCase):
    def test_tags_and_redacted_errors(self):
        text = ("vless://u@h.example:1?type=ws#A\n"
                f"vless://{SECRET}@h.example:2?type=kcp#B\n"
                "vless://u@h.example:2?type=ws#A\n"
                "vless://u@h.example:3\n").encode()
        run = ray2(text)
        self.assertEqual(run.returncode, 0, run.stderr)
        tags = [o["tag"] for o in json.loads(run.stdout)["outbounds"]]
        self.assertEqual(tags, ["A § 0", "A § 1", "vless § 2"])
        err = run.stderr.decode()
        self.assertEqual(err.count("Error in"), 1, err)
        self.assertIn("[REDACTED sensitive payload]", err)
        self.assertNotIn(SECRET, err)

    def test_line_ends_and_base64_give_identical_bytes(self):
        lf = b"vless://u@h:1?type=ws#A\nss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#S\n"
        crlf = lf.replace(b"\n", b"\r\n")
        outs = [ray2(t).stdout for t in (lf, crlf, base64.b64encode(crlf))]
        self.assertTrue(outs[0])
        self.assertEqual(outs[0], outs[1])
        self.assertEqual(outs[0], outs[2])

    def test_failures_and_xray_flag(self):
        run = ray2(b"# only a comment\n")
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"No outbounds found", run.stderr)
        run = ray2(b"vless://u@h:1?type=ws#A", "--xray")
        self.assertEqual(json.loads(run.stdout)["outbounds"][0]["type"], "xray")
        self.assertEqual(ray2(b"", "--bad").returncode, 2)


if __name__ == "__main__":
    unittest.main()

"""The redact-line tool: standard input lines through the application's log redaction."""

import subprocess
import sys
import unittest

TOOL = sys.argv[1] if len(sys.argv) > 1 else "../redact-line"

CASES = [
    ("url", "fetch https://a.example/p\n", "fetch [REDACTED URL]\n"),
    ("link", "import vless://id@h:443\n", "[REDACTED sensitive payload]\n"),
    ("lines_apart", "ok\npassword=1\nplain text\n",
     "ok\n[REDACTED sensitive payload]\nplain text\n"),
    ("last_line_without_break", "a http://x.example", "a [REDACTED URL]\n"),
    ("not_utf8", "\udcff\udcfe text\n", "\udcff\udcfe text\n"),
]


class RedactLineTest(unittest.TestCase):
    def test_cases(self):
        for name, given, expected in CASES:
            with self.subTest(name):
                out = subprocess.run([TOOL], input=given.encode("utf-8", "surrogateescape"),
                                     capture_output=True, check=True, timeout=30)
                self.assertEqual(out.stdout.decode("utf-8", "surrogateescape"), expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

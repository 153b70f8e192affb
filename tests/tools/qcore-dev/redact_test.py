#!/usr/bin/python3
"""qcore-dev redact: what the filter makes of typical inputs, through the program's own stdin."""
import base64
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
MARK = b"[REDACTED sensitive payload]"


def redact(data: bytes) -> bytes:
    return subprocess.run([TOOL, "redact"], input=data, stdout=subprocess.PIPE, check=True).stdout


class RedactTest(unittest.TestCase):
    def test_cases(self):
        link = b"vless://0d6a9c1e-1111-2222-3333-444455556666@example.com:443?type=ws"
        cases = [
            (b"x" * 65537, MARK),
            (b" " * 65536, b" " * 65536),
            (link, MARK),
            (b"UUID: 0d6a9c1e", MARK),
            (b"vless%3A%2F%2Fexample.com", MARK),
            (b"see http://a/b ok", b"see [REDACTED URL] ok"),
            (base64.b64encode(link), MARK),
            (b"sub:\n  " + b"\n  ".join(base64.b64encode(link)[i:i + 16]
                                         for i in range(0, 60, 16)), MARK),
            (base64.b64encode(b"ss://abcdefghijklmn")[:23], base64.b64encode(b"ss://abcdefghijklmn")[:23]),
        ]
        for given, want in cases:
            with self.subTest(given=given[:40]):
                self.assertEqual(redact(given), want)


if __name__ == "__main__":
    unittest.main()

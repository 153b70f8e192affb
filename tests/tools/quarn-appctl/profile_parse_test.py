#!/usr/bin/env python3
"""quarn-appctl profile parse-remote against nginx on 127.0.0.1 serving subscriptions."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from nginx_peer import Nginx

APPCTL = sys.argv.pop(1)

LOCATIONS = """
    location = /sub.txt {
      add_header profile-title "base64:TmFtZQ==" always;
      add_header subscription-userinfo "upload=1; download=2; total=0; expire=0" always;
    }
    location = /bad.txt {
      add_header subscription-userinfo "upload=1; download=2; total=3; expire=4;" always;
    }
"""


class ParseRemoteTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.nginx = Nginx(self.tmp.name, LOCATIONS)
        self.addCleanup(self.nginx.stop)
        for name in ("sub.txt", "bad.txt"):
            self.nginx.serve(name, "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#one\n")

    def parse(self, path):
        data = os.path.join(self.tmp.name, "data")
        return subprocess.run([APPCTL, "--data-dir", data, "profile", "parse-remote",
                               self.nginx.url(path)],
                              capture_output=True, text=True, timeout=60)

    def test_response_headers_name_and_unlimited_figures(self):
        proc = self.parse("/sub.txt")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        line = json.loads(proc.stdout)
        self.assertEqual(line["name"], "Name")
        self.assertEqual(line["total"], 920233720369)
        self.assertEqual(line["expire"], 92233720368)
        self.assertEqual(line["upload"], 1)
        self.assertEqual(line["download"], 2)

    def test_trailing_semicolon_fails_the_parse(self):
        proc = self.parse("/bad.txt")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("ProfileFailure.unexpected", proc.stderr)


if __name__ == "__main__":
    unittest.main()

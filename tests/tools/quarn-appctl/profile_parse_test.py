#!/usr/bin/env python3
"""quarn-appctl profile parse-remote against nginx on 127.0.0.1 serving subscriptions."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

APPCTL = sys.argv.pop(1)

CONFIG = """
{user}
worker_processes 1;
error_log {root}/error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {root}/access.log;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    location = /sub.txt {{
      add_header profile-title "base64:TmFtZQ==" always;
      add_header subscription-userinfo "upload=1; download=2; total=0; expire=0" always;
    }}
    location = /bad.txt {{
      add_header subscription-userinfo "upload=1; download=2; total=3; expire=4;" always;
    }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ParseRemoteTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=".")
        self.addCleanup(self.tmp.cleanup)
        root = os.path.abspath(self.tmp.name)
        os.makedirs(os.path.join(root, "www"))
        os.makedirs(os.path.join(root, "tmp"))
        for name in ("sub.txt", "bad.txt"):
            with open(os.path.join(root, "www", name), "w", encoding="utf-8") as f:
                f.write("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#one\n")
        self.port = free_port()
        with open(os.path.join(root, "nginx.conf"), "w", encoding="utf-8") as f:
            # As root, the workers would drop to a user that cannot read the test's folder.
            user = "user root;" if os.geteuid() == 0 else ""
            f.write(CONFIG.format(root=root, port=self.port, user=user))
        self.nginx = subprocess.Popen(["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf"),
                                       "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.nginx.terminate()
        self.nginx.wait()

    def parse(self, path):
        data = os.path.join(self.tmp.name, "data")
        return subprocess.run([APPCTL, "--data-dir", data, "profile", "parse-remote",
                               "http://127.0.0.1:%d%s" % (self.port, path)],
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

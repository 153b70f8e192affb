#!/usr/bin/env python3
"""quarn-appctl profile parse-remote against nginx on 127.0.0.1 serving subscriptions."""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from nginx_peer import Nginx, free_port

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

    def loaded_libraries(self, url):
        """The run's outcome and the libraries the loader started, by file name."""
        data = os.path.join(self.tmp.name, "data")
        env = dict(os.environ, LD_DEBUG="files")
        proc = subprocess.run([APPCTL, "--data-dir", data, "profile", "parse-remote", url],
                              capture_output=True, text=True, timeout=60, env=env)
        started = {line.split("calling init: ")[1].rsplit("/", 1)[-1]
                   for line in proc.stderr.splitlines() if "calling init: " in line}
        return proc, started

    def test_qt_network_is_loaded_only_for_a_secured_download(self):
        proc, started = self.loaded_libraries(self.nginx.url("/sub.txt"))
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertNotIn("libQt6Network.so.6", started)

        # A TLS server whose certificate nobody trusts: the download goes through Qt Network,
        # loaded at its first call, and ends with the handshake's failure.
        cert = os.path.join(self.tmp.name, "cert.pem")
        key = os.path.join(self.tmp.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()),
                                                 http.server.BaseHTTPRequestHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        proc, started = self.loaded_libraries(f"https://127.0.0.1:{server.server_port}/sub.txt")
        self.assertEqual(proc.returncode, 1, proc.stderr[-2000:])
        self.assertIn("SSL handshake failed", proc.stderr)
        self.assertIn("libQt6Network.so.6", started)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The local inbounds end to end, with real clients and servers on loopback.

curl fetches a file from a local origin (python3's http.server or nginx) through a mixed inbound
of tarvex-run routed to the direct outbound, over SOCKS 4, 4a, 5 and HTTP (plain and CONNECT),
with and without users; the "http" inbound behind TLS; a "direct" inbound as the DNS
listener in front of dnsmasq (dig over UDP and TCP); haproxy sends PROXY protocol headers
(versions 1 and 2) in front.

Usage: inbound_test.py PATH_TO_TARVEX_RUN
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
PASSWORD = "pw-7f3a"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d" % port)


class Process:
    """A child process whose standard error is collected by a thread."""

    def __init__(self, args, cwd=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     cwd=cwd)
        self.lock = threading.Lock()
        self.err = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: os.read(self.proc.stderr.fileno(), 65536), b""):
            with self.lock:
                self.err += chunk

    def text(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while text not in self.text():
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError("no %r in: %s" % (text, self.text()))
            time.sleep(0.02)
        return self.text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stderr.close()
        return self.proc.returncode


class Fixture(unittest.TestCase):
    """A temporary folder with a random file, served by both origins."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.data = os.urandom(4 * 1024 * 1024 + 123)
        cls.digest = hashlib.sha256(cls.data).hexdigest()
        with open(os.path.join(cls.dir, "blob"), "wb") as f:
            f.write(cls.data)
        cls.python_port = free_port()
        cls.python = Process([sys.executable, "-m", "http.server", str(cls.python_port),
                              "--bind", "127.0.0.1", "--directory", cls.dir])
        cls.nginx_port = free_port()
        conf = os.path.join(cls.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off; master_process off; worker_processes 1; pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path %(d)s; proxy_temp_path %(d)s; fastcgi_temp_path %(d)s;
  uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
  server { listen 127.0.0.1:%(p)d; root %(d)s; }
}
""" % {"d": cls.dir, "p": cls.nginx_port})
        cls.nginx = Process(["nginx", "-c", conf, "-p", cls.dir])
        wait_port(cls.python_port)
        wait_port(cls.nginx_port)

    @classmethod
    def tearDownClass(cls):
        cls.python.stop()
        cls.nginx.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def engine(self, inbound):
        """tarvex-run with `inbound` (its listen port filled in) and a direct outbound."""
        port = free_port()
        inbound = dict(inbound, listen="127.0.0.1", listen_port=port)
        config = {"log": {"level": "debug"}, "inbounds": [inbound],
                  "outbounds": [{"type": "direct", "tag": "direct"}]}
        work = tempfile.mkdtemp(dir=self.dir)
        path = os.path.join(work, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        engine = Process([BINARY, "-c", path], cwd=work)
        self.addCleanup(engine.stop)
        engine.wait_for("tcp server started at 127.0.0.1:%d" % port)
        return engine, port

    def curl(self, *args):
        """Runs curl; returns (exit status, body bytes, written-out text)."""
        out = os.path.join(tempfile.mkdtemp(dir=self.dir), "out")
        proc = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", out,
                               "-w", "%{http_code}"] + list(args), capture_output=True)
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return proc.returncode, body, proc.stdout.decode(), proc.stderr.decode()


class LocalInboundsTest(Fixture):
    def test_every_protocol_fetches_the_file(self):
        engine, port = self.engine({"type": "mixed", "tag": "mixed-in"})
        for origin in (self.python_port, self.nginx_port):
            url = "http://127.0.0.1:%d/blob" % origin
            for proxy in (["-x", "socks5h://127.0.0.1:%d" % port],
                          ["-x", "socks5://127.0.0.1:%d" % port],
                          ["--socks4", "127.0.0.1:%d" % port],
                          ["--socks4a", "127.0.0.1:%d" % port],
                          ["-x", "http://127.0.0.1:%d" % port],
                          ["-p", "-x", "http://127.0.0.1:%d" % port]):
                with self.subTest(origin=origin, proxy=proxy):
                    code, body, status, err = self.curl(*proxy, url)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(status, "200")
                    self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
        log = engine.text()
        self.assertIn("inbound connection to 127.0.0.1:%d" % self.nginx_port, log)
        self.assertNotIn("ERROR", log)

    def test_a_large_download_arrives_whole(self):
        # 100 MiB from nginx through the mixed inbound and the direct outbound, on each road:
        # SOCKS 5 and HTTP CONNECT (spliced once both ends are plain sockets) and plain HTTP
        # forwarding (copied).
        size = 100 * 1024 * 1024 + 7
        path = os.path.join(self.dir, "large")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                digest.update(chunk)
                f.write(chunk)
                left -= len(chunk)
        self.addCleanup(os.remove, path)
        engine, port = self.engine({"type": "mixed", "tag": "mixed-in"})
        url = "http://127.0.0.1:%d/large" % self.nginx_port
        for proxy in (["-x", "socks5h://127.0.0.1:%d" % port],
                      ["-p", "-x", "http://127.0.0.1:%d" % port],
                      ["-x", "http://127.0.0.1:%d" % port]):
            with self.subTest(proxy=proxy):
                code, body, status, err = self.curl(*proxy, url)
                self.assertEqual(code, 0, err)
                self.assertEqual(status, "200")
                self.assertEqual(len(body), size)
                self.assertEqual(hashlib.sha256(body).hexdigest(), digest.hexdigest())
        self.assertNotIn("ERROR", engine.text())

    def test_keep_alive_serves_several_requests(self):
        engine, port = self.engine({"type": "mixed"})
        url = "http://127.0.0.1:%d/blob" % self.nginx_port
        code, body, status, err = self.curl("-x", "http://127.0.0.1:%d" % port, url, "-o",
                                            os.devnull, url, "-v")
        self.assertEqual(code, 0, err)
        self.assertIn("Re-using existing connection", err)
        self.assertIn("Keep-Alive: timeout=4", err)
        self.assertEqual(engine.text().count("inbound connection from"), 1)

    def test_users(self):
        engine, port = self.engine({"type": "mixed",
                                    "users": [{"username": "u", "password": PASSWORD}]})
        url = "http://127.0.0.1:%d/blob" % self.nginx_port
        for proxy in (["-x", "socks5h://u:%s@127.0.0.1:%d" % (PASSWORD, port)],
                      ["-x", "http://u:%s@127.0.0.1:%d" % (PASSWORD, port)],
                      ["-p", "-x", "http://u:%s@127.0.0.1:%d" % (PASSWORD, port)]):
            with self.subTest(proxy=proxy):
                code, body, status, err = self.curl(*proxy, url)
                self.assertEqual(code, 0, err)
                self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
        # Without credentials: 407 for HTTP, refused for SOCKS 5.
        code, body, status, err = self.curl("-x", "http://127.0.0.1:%d" % port, url, "-v")
        self.assertEqual(status, "407")
        self.assertIn('Proxy-Authenticate: Basic realm="tarvex" charset="UTF-8"', err)
        code, _, _, err = self.curl("-x", "socks5h://127.0.0.1:%d" % port, url)
        self.assertNotEqual(code, 0)
        code, _, _, err = self.curl("-x", "socks5h://u:wrong@127.0.0.1:%d" % port, url)
        self.assertNotEqual(code, 0)
        log = engine.wait_for("socks5: authentication failed, username=u")
        self.assertIn("[u] inbound connection to 127.0.0.1:%d" % self.nginx_port, log)
        self.assertIn("http: authentication failed, no Proxy-Authorization header", log)
        self.assertNotIn(PASSWORD, log)

    def test_http_inbound_behind_tls(self):
        engine, port = self.engine({"type": "http",
                                    "tls": {"enabled": True, "insecure": True}})
        url = "http://127.0.0.1:%d/blob" % self.nginx_port
        for proxy in (["-x", "https://127.0.0.1:%d" % port],
                      ["-p", "-x", "https://127.0.0.1:%d" % port]):
            with self.subTest(proxy=proxy):
                code, body, status, err = self.curl("--proxy-insecure", *proxy, url)
                self.assertEqual(code, 0, err)
                self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
        # Plain HTTP to the TLS port fails the handshake and is logged.
        code, _, _, _ = self.curl("-x", "http://127.0.0.1:%d" % port, url)
        self.assertNotEqual(code, 0)
        engine.wait_for("process connection from 127.0.0.1:")

    def test_direct_inbound_as_dns_listener(self):
        dns_port = free_port()
        dnsmasq = Process(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                           "--listen-address=127.0.0.1", "--bind-interfaces",
                           "--port=%d" % dns_port, "--address=/t.test/10.9.9.9"])
        self.addCleanup(dnsmasq.stop)
        wait_port(dns_port)
        engine, port = self.engine({"type": "direct", "tag": "dns-in",
                                    "override_address": "127.0.0.1",
                                    "override_port": dns_port})
        for transport in ("+notcp", "+tcp"):
            with self.subTest(transport=transport):
                proc = subprocess.run(["dig", "+short", "+time=3", "+tries=1", transport,
                                       "@127.0.0.1", "-p", str(port), "t.test"],
                                      capture_output=True, text=True)
                self.assertEqual(proc.stdout.strip(), "10.9.9.9", proc.stderr + engine.text())
        log = engine.text()
        self.assertIn("inbound packet connection from 127.0.0.1:", log)
        self.assertIn("inbound connection to 127.0.0.1:%d" % dns_port, log)

    def test_haproxy_sends_proxy_headers(self):
        engine, port = self.engine({"type": "mixed", "proxy_protocol": True})
        self.assertIn("Proxy Protocol is deprecated, see ", engine.text())
        url = "http://127.0.0.1:%d/blob" % self.nginx_port
        for option in ("send-proxy", "send-proxy-v2"):
            with self.subTest(option=option):
                front = free_port()
                conf = os.path.join(self.dir, "haproxy-%d.cfg" % front)
                with open(conf, "w") as f:
                    f.write("""
global
  maxconn 64
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
listen front
  bind 127.0.0.1:%d
  server engine 127.0.0.1:%d %s
""" % (front, port, option))
                haproxy = Process(["haproxy", "-db", "-f", conf])
                self.addCleanup(haproxy.stop)
                wait_port(front)
                local_port = free_port()
                code, body, status, err = self.curl("--local-port", str(local_port), "-x",
                                                    "socks5h://127.0.0.1:%d" % front, url)
                self.assertEqual(code, 0, err + haproxy.text())
                self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
                # The header's source is curl's own socket, not haproxy's.
                engine.wait_for("inbound connection from 127.0.0.1:%d" % local_port)
                haproxy.stop()
        # curl sends a version 1 header itself to the server it connects to, so it talks to the
        # inbound as to a server with an absolute request target; a client without one is
        # refused.
        local_port = free_port()
        code, body, status, err = self.curl("--haproxy-protocol", "--local-port", str(local_port),
                                            "--request-target", url,
                                            "http://127.0.0.1:%d/" % port)
        self.assertEqual(code, 0, err)
        engine.wait_for("inbound connection from 127.0.0.1:%d" % local_port)
        code, _, _, _ = self.curl("-x", "socks5h://127.0.0.1:%d" % port, url)
        self.assertNotEqual(code, 0)
        engine.wait_for("proxy protocol: no header")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

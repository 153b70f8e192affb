#!/usr/bin/env python3
"""The local inbounds end to end, with real clients and servers on loopback.

curl fetches a file from a local origin (python3's http.server or nginx) through a mixed inbound
of tarvex-run routed to the direct outbound, over SOCKS 4, 4a, 5 and HTTP (plain and CONNECT),
with and without users; the "http" inbound behind TLS; a "direct" inbound as the DNS
listener in front of dnsmasq (dig over UDP and TCP); haproxy sends PROXY protocol headers
(versions 1 and 2) in front.

Usage: inbound_test.py PATH_TO_TARVEX_RUN
"""

import asyncio
import base64
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from free_port import free_port  # noqa: E402

BINARY = None
PASSWORD = "pw-7f3a"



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
        # Room for a thousand connections at once in this process and in the children.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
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
events { worker_connections 4096; }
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

    def engine(self, inbound, listen="127.0.0.1"):
        """tarvex-run with `inbound` (its listen port filled in) and a direct outbound."""
        # A port free on the listen address itself: one free on 127.0.0.1 can still be taken on
        # another address when the inbound listens on all of them.
        port = free_port(listen)
        inbound = dict(inbound, listen=listen, listen_port=port)
        config = {"log": {"level": "debug"}, "inbounds": [inbound],
                  "outbounds": [{"type": "direct", "tag": "direct"}]}
        work = tempfile.mkdtemp(dir=self.dir)
        path = os.path.join(work, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        engine = Process([BINARY, "-c", path], cwd=work)
        self.addCleanup(engine.stop)
        engine.wait_for("tcp server started at %s:%d" % (listen, port))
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
                # The chosen local port can be taken by another program before curl binds it
                # (curl's exit 45): take another one then.
                for _ in range(5):
                    local_port = free_port()
                    code, body, status, err = self.curl("--local-port", str(local_port), "-x",
                                                        "socks5h://127.0.0.1:%d" % front, url)
                    if code != 45:
                        break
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


def socks5_connect(port, host, dest_port, methods=b"\x00"):
    """A SOCKS 5 CONNECT for a domain name; returns the method reply and the request reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\x05" + bytes([len(methods)]) + methods)
        method = recv_exactly(s, 2)
        if method != b"\x05\x00":
            return method, s.recv(64)
        name = host.encode("latin-1")
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name +
                  dest_port.to_bytes(2, "big"))
        return method, recv_exactly(s, 10)


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def http_exchange(port, head):
    """Sends a request head to the proxy; returns the status line of its answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head.encode("latin-1"))
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1")


class HostileInputTest(Fixture):
    def test_a_thousand_concurrent_transfers_to_a_loopback_upstream(self):
        # The kernel hands one local port to several sockets whose remote ends differ, so the
        # clients' sockets to the inbound and the engine's own to the upstream share ports;
        # none of them may be taken for a loop. A network namespace of its own with a narrow
        # ephemeral port range makes the sharing certain instead of left to chance.
        work = tempfile.mkdtemp(dir=self.dir)
        proc = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                               "--loop-probe", BINARY, work],
                              capture_output=True, text=True, timeout=280)
        self.assertEqual(proc.returncode, 0, proc.stderr[-4000:])
        result = json.loads(proc.stdout.strip().splitlines()[-1])
        self.assertGreater(result["shared_ports"], 100, "the ports were not shared")
        self.assertEqual(result["failed"], 0, "%d of %d failed, %d refused as loops: %s" % (
            result["failed"], result["count"], result["refused"], result["failures"]))
        self.assertEqual(result["refused"], 0)

    def test_destinations_that_name_no_host_are_refused(self):
        engine, port = self.engine({"type": "mixed"})
        # curl passes "999.1.1.1" on as a name; it must not end up at the engine itself.
        code, _, status, _ = self.curl("-x", "socks5h://127.0.0.1:%d" % port,
                                       "http://999.1.1.1:%d/blob" % self.nginx_port)
        self.assertNotEqual(code, 0)
        self.assertNotEqual(status, "400")
        code, _, status, _ = self.curl("-x", "http://127.0.0.1:%d" % port,
                                       "http://999.1.1.1:%d/blob" % self.nginx_port)
        self.assertEqual(status, "400")
        names = ["999.1.1.1", "2130706433", "a/b.com", "%41.com", "a" * 64 + ".com",
                 ("abcdefghi." * 26)[:254], ("abcdefghi." * 26)[:255]]
        for name in names:
            with self.subTest(name=name[:20]):
                method, reply = socks5_connect(port, name, self.nginx_port)
                self.assertEqual(method, b"\x05\x00")
                self.assertEqual(reply[:2], b"\x05\x04")
                if len(name) < 250:
                    self.assertEqual(
                        http_exchange(port, "CONNECT %s:%d HTTP/1.1\r\n\r\n" %
                                      (name, self.nginx_port)), "HTTP/1.1 400 Bad Request")
        # Nothing was dialed: least of all the engine's own port.
        self.assertNotIn("outbound connection to", engine.text())

    def test_the_engine_never_dials_its_own_listeners(self):
        engine, port = self.engine({"type": "mixed"})
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                code, _, status, _ = self.curl("-x", "socks5h://127.0.0.1:%d" % port,
                                               "http://%s:%d/" % (host, port))
                self.assertNotEqual(code, 0)
                self.assertNotEqual(status, "400")
        refusal = "reject connection to an own listener at 127.0.0.1:%d" % port
        deadline = time.time() + 10
        while engine.text().count(refusal) < 2 and time.time() < deadline:
            time.sleep(0.05)
        log = engine.text()
        self.assertEqual(log.count(refusal), 2, log)
        # Nothing reached the inbound from the engine: only curl's two requests were read.
        self.assertEqual(log.count("inbound connection to"), 2, log)
        self.assertNotIn("not an absolute http URL", log)

    def test_a_socks5_client_without_method_00_is_refused(self):
        engine, port = self.engine({"type": "mixed"})
        for methods in (b"\x02", b""):
            with self.subTest(methods=methods):
                method, rest = socks5_connect(port, "example.com", 80, methods)
                self.assertEqual(method, b"\x05\xff")
                self.assertEqual(rest, b"", "the connection is closed")

    def test_user_names_cannot_forge_log_lines(self):
        engine, port = self.engine({"type": "mixed",
                                    "users": [{"username": "u", "password": PASSWORD}]})
        forged = "x\r\nERROR[0000] forged\x1b[2J\x1b]0;t\x07"
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"\x05\x01\x02")
            self.assertEqual(recv_exactly(s, 2), b"\x05\x02")
            name = forged.encode()
            s.sendall(b"\x01" + bytes([len(name)]) + name + b"\x02pw")
            self.assertEqual(recv_exactly(s, 2), b"\x01\x01")
        token = base64.b64encode(("y\nERROR[0000] forged too\x1b[31m:pw").encode()).decode()
        self.assertTrue(http_exchange(
            port, "GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: a\r\n"
                  "Proxy-Authorization: Basic %s\r\n\r\n" % (self.nginx_port, token))
            .startswith("HTTP/1.1 407"))
        log = engine.wait_for("username=y\\nERROR[0000] forged too\\x1b[31m")
        self.assertIn("username=x\\r\\nERROR[0000] forged\\x1b[2J\\x1b]0;t\\x07", log)
        for line in log.splitlines():
            self.assertFalse(line.startswith("ERROR[0000] forged"), line)
        self.assertNotIn("\x1b[2J", log)
        self.assertNotIn("\x1b]0", log)

    def test_an_open_inbound_on_other_addresses_is_warned_about(self):
        engine, _ = self.engine({"type": "mixed"}, listen="0.0.0.0")
        engine.wait_for("mixed inbound listens on all addresses without users")
        quiet, _ = self.engine({"type": "mixed",
                                "users": [{"username": "u", "password": PASSWORD}]},
                               listen="0.0.0.0")
        local, _ = self.engine({"type": "mixed"})
        time.sleep(0.5)
        self.assertNotIn("without users", quiet.text() + local.text())


def loop_probe(binary, work):
    """Runs inside a network namespace of its own: nginx and the engine on loopback, and a
    thousand SOCKS 5 clients that all hold their connections through the engine to nginx at
    once. Prints a JSON summary."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("20000 21099")
    count = 1000
    body = os.urandom(16 * 1024)
    with open(os.path.join(work, "small"), "wb") as f:
        f.write(body)
    nginx_port, engine_port = 18080, 12334
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off; master_process off; worker_processes 1; pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log; worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off; keepalive_timeout 0;
  client_body_temp_path %(d)s; proxy_temp_path %(d)s; fastcgi_temp_path %(d)s;
  uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
  server { listen 127.0.0.1:%(p)d; root %(d)s; }
}
""" % {"d": work, "p": nginx_port})
    nginx = Process(["nginx", "-c", conf, "-p", work])
    config = {"log": {"level": "info"},
              "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": engine_port}],
              "outbounds": [{"type": "direct", "tag": "direct"}]}
    path = os.path.join(work, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    engine = Process([binary, "-c", path], cwd=work)
    try:
        wait_port(nginx_port)
        engine.wait_for("tcp server started at 127.0.0.1:%d" % engine_port)
        state = {"connected": 0, "ports": set()}

        async def transfer(all_connected, counted):
            reader, writer = await asyncio.open_connection("127.0.0.1", engine_port)
            try:
                state["ports"].add(writer.get_extra_info("sockname")[1])
                writer.write(b"\x05\x01\x00")
                if await reader.readexactly(2) != b"\x05\x00":
                    return "method refused"
                writer.write(b"\x05\x01\x00\x01\x7f\x00\x00\x01" +
                             nginx_port.to_bytes(2, "big"))
                if (await reader.readexactly(10))[1] != 0:
                    return "request refused"
                # Every client holds its connection before any sends its request, so that
                # all of them and the engine's sockets to nginx are open at once.
                state["connected"] += 1
                if state["connected"] == count:
                    all_connected.set()
                await asyncio.wait_for(all_connected.wait(), 120)
                await counted.wait()
                writer.write(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer = await asyncio.wait_for(reader.read(), 120)
                head, _, got = answer.partition(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 200") or got != body:
                    return "bad answer: %r" % head[:40]
                return None
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                return repr(e)
            finally:
                writer.close()

        async def run():
            all_connected, counted = asyncio.Event(), asyncio.Event()
            tasks = [asyncio.create_task(transfer(all_connected, counted)) for _ in range(count)]
            try:
                await asyncio.wait_for(all_connected.wait(), 120)
                await asyncio.sleep(0.5)  # the last dials to nginx
            except asyncio.TimeoutError:
                pass
            # The engine's local ports toward nginx, while everything is open.
            out = subprocess.run(["ss", "-tnH", "state", "established",
                                  "( dport = :%d )" % nginx_port],
                                 capture_output=True, text=True).stdout
            engine_ports = {int(line.split()[-2].rsplit(":", 1)[1])
                            for line in out.splitlines() if line.strip()}
            counted.set()
            results = await asyncio.gather(*tasks)
            return results, engine_ports

        results, engine_ports = asyncio.run(run())
        failures = [r for r in results if r is not None]
        log = engine.text()
        print(json.dumps({"count": count, "failures": failures[:20],
                          "failed": len(failures),
                          "refused": log.count("reject loopback connection"),
                          "shared_ports": len(state["ports"] & engine_ports)}))
    finally:
        engine.stop()
        nginx.stop()


class SilentUpstream:
    """A listening socket on 127.0.0.1 that accepts and reads every connection but never
    answers; counts the connections accepted, the bytes received and the connections that
    ended (their reads returned the end or failed)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.received = 0
        self.ended = 0
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            with self.lock:
                self.received += len(data)
        with self.lock:
            self.ended += 1

    def counts(self):
        with self.lock:
            return self.accepted, self.received, self.ended

    def close(self):
        self.sock.close()
        with self.lock:
            for conn in self.conns:
                conn.close()


def wait_until(check, what, timeout=15):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class SilentUpstreamTest(unittest.TestCase):
    """Plain HTTP requests through a mixed inbound to an upstream that never answers."""

    def setUp(self):
        self.upstream = SilentUpstream()
        self.addCleanup(self.upstream.close)
        self.port = free_port()
        self.api = free_port()
        config = {"log": {"level": "info"},
                  "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": self.port}],
                  "outbounds": [{"type": "direct", "tag": "direct"}],
                  "experimental": {"clash_api": {"external_controller":
                                                 "127.0.0.1:%d" % self.api}}}
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        path = os.path.join(self.work, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.engine = Process([BINARY, "-c", path], cwd=self.work)
        self.addCleanup(self.engine.stop)
        self.engine.wait_for("tcp server started at 127.0.0.1:%d" % self.port)
        wait_port(self.api)

    def request(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        target = "127.0.0.1:%d" % self.upstream.port
        client.sendall(("GET http://%s/ HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
                       .encode())
        return client

    def tracked(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/connections" % self.api,
                                    timeout=5) as r:
            return json.load(r)["connections"] or []

    def test_a_client_leaving_ends_its_request(self):
        client = self.request()
        wait_until(lambda: self.upstream.counts()[1] > 0, "the request upstream")
        self.assertEqual(len(self.tracked()), 1)
        client.close()
        wait_until(lambda: self.upstream.counts()[2] == 1, "the upstream connection to end")
        wait_until(lambda: not self.tracked(), "the tracker to drop the connection")

    def test_an_endless_chunk_extension_is_refused(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        target = "127.0.0.1:%d" % self.upstream.port
        client.sendall(("POST http://%s/ HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: "
                        "chunked\r\n\r\n1;e=" % (target, target)).encode())
        sent = 0
        filler = b"a" * 65536
        # A write that blocks for 10 s (the inbound stopped reading but kept the connection)
        # fails the test with a timeout.
        try:
            while sent < 100 << 20:
                client.sendall(filler)
                sent += len(filler)
        except (BrokenPipeError, ConnectionResetError):
            pass
        client.close()
        self.assertLess(sent, 16 << 20)
        wait_until(lambda: self.upstream.counts()[2] == self.upstream.counts()[0],
                   "the upstream connection to end")

    def test_requests_in_flight_at_shutdown_leak_nothing(self):
        clients = [self.request() for _ in range(20)]
        # And a tunnel, which the relay may splice.
        tunnel = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        tunnel.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.upstream.port)
        clients.append(tunnel)
        wait_until(lambda: self.upstream.counts()[0] == 21, "21 upstream connections")
        code = self.engine.stop()
        for client in clients:
            client.close()
        self.assertEqual(code, 0, self.engine.text()[-4000:])
        self.assertNotIn("LeakSanitizer", self.engine.text())


if __name__ == "__main__":
    if sys.argv[1] == "--loop-probe":
        loop_probe(sys.argv[2], sys.argv[3])
        sys.exit(0)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Runs tarvex-run as a process: start, signals, bad configurations, the debug listener.

Usage: tarvex_run_test.py PATH_TO_TARVEX_RUN
"""

import json
import os
import resource
import select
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
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples")



class Engine:
    """One tarvex-run process over a configuration written to a temporary file."""

    def __init__(self, config, open_files=None):
        """`open_files`: (soft, hard) limits of open files to start the engine with."""
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "config.json")
        with open(self.path, "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))
        limit = None
        if open_files is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, open_files)
        self.proc = subprocess.Popen([BINARY, "-c", self.path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.dir.name,
                                     preexec_fn=limit)
        self.err = b""

    def wait_for(self, text, timeout=20):
        """Reads standard error until `text` shows up; fails after `timeout` seconds."""
        deadline = time.time() + timeout
        while text.encode() not in self.err:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no %r in stderr: %r" % (text, self.err))
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    raise AssertionError("exited before %r: %r" % (text, self.err))
                self.err += chunk
        return self.err.decode(errors="replace")

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        self.err += err
        return self.proc.returncode, out.decode(errors="replace"), self.err.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()


def open_file_limits(pid):
    """(soft, hard) of "Max open files" in /proc/PID/limits."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open file limit for %d" % pid)


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.time() > deadline:
                raise AssertionError("nothing listens on %d" % port)
            time.sleep(0.05)


def mixed_config(port):
    return {"log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": port}],
            "outbounds": [{"type": "direct"}]}


class EchoServer:
    """Echoes every connection on 127.0.0.1 until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def socks_request(port):
    """A SOCKS 5 greeting and CONNECT request for 127.0.0.1:PORT."""
    return b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big")


class TarvexRunTest(unittest.TestCase):
    def run_engine(self, config, open_files=None):
        engine = Engine(config, open_files)
        self.addCleanup(engine.close)
        return engine

    def test_starts_without_outbounds_and_stops_on_either_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            engine = self.run_engine({"log": {"level": "info"}})
            err = engine.wait_for("s)")
            self.assertRegex(err, r"Tarvex started \(\d+\.\d\ds\)")
            engine.proc.send_signal(sig)
            code, _, _ = engine.finish()
            self.assertEqual(code, 0, sig)

    def test_bad_configurations_exit_with_their_error(self):
        cases = [
            ({"inbounds": [{"type": "foo"}]}, "inbounds[0]: unknown inbound type: foo"),
            ({"outbounds": [{"type": "direct"}, {"type": "direct"}, {"type": "foo"}]},
             "outbounds[2]: unknown outbound type: foo"),
            ({"route": {"final": "nowhere"}}, "default detour not found: nowhere"),
            ({"outbounds": [{"type": "direct", "tag": "proxy"},
                            {"type": "direct", "tag": "proxy"}]},
             "outbound tag proxy duplicated"),
            ({"experimental": {"v2ray_api": {"listen": "127.0.0.1:1"}}},
             "create v2ray api server: v2ray api is not included in this build, rebuild with "
             "-tags with_v2ray_api"),
            ({"experimental": {"debug": {"listen": "0.0.0.0:6060"}}},
             "debug listener refused: 0.0.0.0:6060 is not a loopback address"),
            ("{not json", "decode config"),
            ('{"log": {}} {"log": {}}', "json: invalid data after the top-level value"),
            ({"outbounds": [{"type": "direct", "tag": "d"},
                            {"type": "urltest", "tag": "u", "outbounds": ["d"],
                             "interval": "-5s"}]},
             'outbounds[1].interval: negative duration "-5s"'),
        ]
        for config, message in cases:
            engine = self.run_engine(config)
            code, out, err = engine.finish()
            self.assertEqual(code, 1, config)
            self.assertIn(message, err, config)

    def test_tun_inbound_fails_at_the_device_step(self):
        tun = {"type": "tun", "tag": "tun-in", "inet4_address": "172.19.0.1/30",
               "auto_route": True, "include_uid_range": ["1000:1999"]}
        engine = self.run_engine({"log": {"level": "trace"}, "inbounds": [tun]})
        code, _, err = engine.finish()
        self.assertEqual(code, 1, err)
        self.assertIn("initialize inbound/tun[tun-in]: configure tun interface: "
                      "Windows TUN unavailable in system-proxy-only build", err)
        self.assertNotIn("creating stack", err)
        cases = [
            (dict(tun, auto_redirect=True, auto_route=False),
             "parse inbound[0]: `auto_route` is required by `auto_redirect`"),
            (dict(tun, auto_redirect=True), "initialize auto-redirect: invalid argument"),
            (dict(tun, include_uid_range=["1000"]),
             "parse include_uid_range: missing ':' in range: 1000"),
        ]
        for config, message in cases:
            engine = self.run_engine({"inbounds": [config]})
            code, _, err = engine.finish()
            self.assertEqual(code, 1, config)
            self.assertIn(message, err, config)

    def test_missing_file_and_usage(self):
        proc = subprocess.run([BINARY, "-c", "/nonexistent/config.json"], capture_output=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"read config /nonexistent/config.json", proc.stderr)
        proc = subprocess.run([BINARY], capture_output=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"usage: tarvex-run -c CONFIG.json", proc.stderr)

    def test_debug_listener_serves_on_loopback(self):
        port = free_port()
        engine = self.run_engine({"log": {"level": "info"},
                                  "experimental": {"debug": {"listen": "127.0.0.1:%d" % port}}})
        engine.wait_for("Tarvex started (")
        with urllib.request.urlopen("http://127.0.0.1:%d/debug/memory" % port, timeout=5) as r:
            memory = json.load(r)
        self.assertEqual(list(memory), ["heap", "stack", "idle", "threads", "rss"])
        self.assertEqual(memory["rss"], -1)
        with urllib.request.urlopen("http://127.0.0.1:%d/debug/gc" % port, timeout=5) as r:
            self.assertEqual(r.status, 204)
        engine.proc.send_signal(signal.SIGINT)
        self.assertEqual(engine.finish()[0], 0)

    def test_endless_document_file(self):
        proc = subprocess.run([BINARY, "-c", "/dev/zero"], capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"read config /dev/zero: file is larger than 64 MiB", proc.stderr)

    def test_idle_example_stops_on_sigterm(self):
        with open(os.path.join(EXAMPLES, "mixed.json")) as f:
            config = json.load(f)
        config["inbounds"][0]["listen_port"] = free_port()
        engine = self.run_engine(config)
        engine.wait_for("Tarvex started (")
        time.sleep(1)
        began = time.monotonic()
        engine.proc.send_signal(signal.SIGTERM)
        code, _, _ = engine.finish()
        self.assertEqual(code, 0)
        sys.stderr.write("idle engine stopped %.3f s after SIGTERM\n" % (time.monotonic() - began))

    def test_debug_listener_refuses_endless_chunk_extension(self):
        port = free_port()
        engine = self.run_engine({"log": {"level": "info"},
                                  "experimental": {"debug": {"listen": "127.0.0.1:%d" % port}}})
        engine.wait_for("Tarvex started (")
        head = (b"GET /debug/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n1;e=")
        answer, sent = send_endless(port, head)
        # The answer depends on the head alone; the body is never held. (A reset that overtakes
        # the answer may discard it.)
        if answer:
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
        self.assertLess(sent, 16 << 20)
        engine.proc.send_signal(signal.SIGINT)
        self.assertEqual(engine.finish()[0], 0)


    def test_soft_open_file_limit_is_raised_to_the_hard_limit(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.assertGreater(hard, 1024, "the test needs a hard limit above 1024")
        port = free_port()
        engine = self.run_engine(mixed_config(port), open_files=(1024, hard))
        wait_port(port)
        self.assertEqual(open_file_limits(engine.proc.pid), (hard, hard))
        self.assertNotIn("open file limit", engine.err.decode())
        engine.proc.send_signal(signal.SIGINT)
        self.assertEqual(engine.finish()[0], 0)

    def test_short_hard_limit_is_warned_of_once(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        port = free_port()
        engine = self.run_engine(mixed_config(port), open_files=(100, 100))
        wait_port(port)
        # The engine works within the limit it has.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(socks_request(echo.port) + b"ping")
            got = b""
            while len(got) < 16:
                chunk = s.recv(16 - len(got))
                if not chunk:
                    break
                got += chunk
            self.assertEqual(got[:2] + got[2:4] + got[12:], b"\x05\x00\x05\x00ping")
        engine.proc.send_signal(signal.SIGINT)
        _, _, err = engine.finish()
        self.assertEqual(err.count("open file limit"), 1, err)
        self.assertIn("open file limit 100 is below the 1088 descriptors", err)

def send_endless(port, head, total=100 << 20):
    """Writes `head` then filler to 127.0.0.1:`port` until the server ends the connection (or
    `total` bytes went); returns what the server answered and how much filler went. A write
    that blocks for 10 s fails the caller's test: the server stopped reading but kept the
    connection."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sent = 0
    try:
        sock.sendall(head)
        filler = b"a" * 65536
        while sent < total:
            sock.sendall(filler)
            sent += len(filler)
    except (BrokenPipeError, ConnectionResetError):
        pass
    answer = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    except ConnectionResetError:
        pass
    sock.close()
    return answer, sent


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

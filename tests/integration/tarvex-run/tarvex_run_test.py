#!/usr/bin/env python3
"""Runs tarvex-run as a process: start, signals, bad configurations, the debug listener.

Usage: tarvex_run_test.py PATH_TO_TARVEX_RUN
"""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BINARY = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Engine:
    """One tarvex-run process over a configuration written to a temporary file."""

    def __init__(self, config):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "config.json")
        with open(self.path, "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))
        self.proc = subprocess.Popen([BINARY, "-c", self.path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.dir.name)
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


class TarvexRunTest(unittest.TestCase):
    def run_engine(self, config):
        engine = Engine(config)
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
        ]
        for config, message in cases:
            engine = self.run_engine(config)
            code, out, err = engine.finish()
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


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

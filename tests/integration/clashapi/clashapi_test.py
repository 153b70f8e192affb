#!/usr/bin/env python3
"""The control API of tarvex-run end to end, with curl and python3-websockets.

Usage: clashapi_test.py PATH_TO_TARVEX_RUN
"""

import asyncio
import hashlib
import http.server
import io
import json
import os
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import websockets

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from free_port import free_port  # noqa: E402

BINARY = None
SECRET = "S"
DOWNLOAD_SIZE = 10 << 20
# The host of the engine's default URL-test probe URL.
DEFAULT_PROBE_HOST = "www.gstatic.com"



def require(program):
    if shutil.which(program) is None:
        raise AssertionError(program + " is missing: run scripts/install-deps.sh")


def dashboard_zip(entries):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        for name, content in entries:
            z.writestr(name, content)
    return data.getvalue()


ARCHIVES = {
    "/ui.zip": dashboard_zip([("dist/index.html", "<html>dash</html>"), ("dist/js/a.js", "a")]),
    "/evil.zip": dashboard_zip([("index.html", "i"), ("../../escaped.txt", "x")]),
}


class Origin(http.server.BaseHTTPRequestHandler):
    """/big answers DOWNLOAD_SIZE bytes, the archives their bytes, /missing 404; else 204."""

    def do_GET(self):
        if self.path in ARCHIVES:
            body = ARCHIVES[self.path]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"s" * 1000)
            self.wfile.flush()
            time.sleep(30)
            return
        if self.path == "/missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(DOWNLOAD_SIZE))
            self.end_headers()
            chunk = b"x" * 65536
            for _ in range(DOWNLOAD_SIZE // len(chunk)):
                self.wfile.write(chunk)
            return
        self.send_response(204)
        self.end_headers()

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


class Engine:
    """One tarvex-run process in its own working folder."""

    def __init__(self, folder, config, env):
        self.folder = folder
        path = os.path.join(folder, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([BINARY, "-c", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, cwd=folder, env=env)
        self.err = b""

    def wait_for(self, text, timeout=30):
        deadline = time.time() + timeout
        while text.encode() not in self.err:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no %r in stderr: %r" % (text, self.err[-4000:]))
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    raise AssertionError("exited before %r: %r" % (text, self.err[-4000:]))
                self.err += chunk

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()


class ControlAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("curl")
        require("openssl")
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:" + DEFAULT_PROBE_HOST], check=True,
                       capture_output=True)
        cls.origin = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin))
        cls.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        cls.https.socket = context.wrap_socket(cls.https.socket, server_side=True)
        serve(cls.https)
        cls.probe = "https://127.0.0.1:%d/generate_204" % cls.https.server_address[1]
        cls.api_port = free_port()
        cls.mixed_port = free_port()
        cls.env = dict(os.environ, SSL_CERT_FILE=cert)
        cls.work = os.path.join(d, "work")
        os.mkdir(cls.work)
        try:
            cls.engine = cls.start_engine()
        except BaseException:
            cls.origin.shutdown()
            cls.https.shutdown()
            cls.dir.cleanup()
            raise

    @classmethod
    def config(cls):
        return {
            "log": {"level": "info"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                          "listen_port": cls.mixed_port}],
            "outbounds": [
                {"type": "selector", "tag": "select", "outbounds": ["direct", "auto"]},
                {"type": "urltest", "tag": "auto", "outbounds": ["direct"], "url": cls.probe},
                {"type": "direct", "tag": "direct"},
                # Every connection goes to the local HTTPS server, whatever it was meant for.
                {"type": "direct", "tag": "to-probe", "override_address": "127.0.0.1",
                 "override_port": cls.https.server_address[1]},
            ],
            "route": {"rules": [{"clash_mode": "Global", "outbound": "direct"}],
                      "final": "select"},
            "experimental": {
                "cache_file": {"enabled": True, "path": "cache.db"},
                "clash_api": {"external_controller": "127.0.0.1:%d" % cls.api_port,
                              "secret": SECRET},
            },
        }

    @classmethod
    def start_engine(cls):
        engine = Engine(cls.work, cls.config(), cls.env)
        engine.wait_for("restful api listening at 127.0.0.1:%d" % cls.api_port)
        engine.wait_for("Tarvex started")
        return engine

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.origin.shutdown()
        cls.https.shutdown()
        cls.dir.cleanup()

    def curl(self, path, *args, auth=True):
        cmd = ["curl", "-s", "-m", "30", "-w", "\n%{http_code}"]
        if auth:
            cmd += ["-H", "Authorization: Bearer " + SECRET]
        cmd += list(args) + ["http://127.0.0.1:%d%s" % (self.api_port, path)]
        out = subprocess.run(cmd, capture_output=True, check=True, text=True).stdout
        body, _, code = out.rpartition("\n")
        return int(code), body

    def ws(self, path, count, token=SECRET):
        async def run():
            uri = "ws://127.0.0.1:%d%s%stoken=%s" % (self.api_port, path,
                                                     "&" if "?" in path else "?", token)
            async with websockets.connect(uri, open_timeout=20) as ws:
                return [json.loads(await asyncio.wait_for(ws.recv(), 20)) for _ in range(count)]
        return asyncio.run(run())

    def test_authentication(self):
        code, body = self.curl("/", auth=False)
        self.assertEqual((code, body), (401, '{"message":"Unauthorized"}'))
        self.assertEqual(self.curl("/"), (200, '{"hello":"clash"}'))
        for header in ["Authorization: bearer S", "Authorization: Bearer  S",
                       "Authorization: Bearer", "Authorization: Bearer T"]:
            self.assertEqual(self.curl("/", "-H", header, auth=False)[0], 401, header)
        code, body = self.curl("/version")
        self.assertEqual(json.loads(body), {"version": "Tarvex unknown", "premium": True,
                                            "meta": True})
        # A WebSocket carrying the token passes without the header; a wrong one does not.
        self.assertEqual(len(self.ws("/traffic", 1)), 1)
        with self.assertRaises(websockets.exceptions.InvalidStatusCode):
            self.ws("/traffic", 1, token="wrong")

    def test_preflight_without_authorization(self):
        out = subprocess.run(
            ["curl", "-s", "-i", "-X", "OPTIONS", "-H", "Origin: http://x",
             "-H", "Access-Control-Request-Method: GET",
             "http://127.0.0.1:%d/proxies" % self.api_port],
            capture_output=True, check=True, text=True).stdout
        self.assertIn("200 OK", out.splitlines()[0])
        self.assertIn("Access-Control-Allow-Origin: *", out)
        self.assertIn("Access-Control-Max-Age: 300", out)

    def test_download_is_counted(self):
        _, before = self.curl("/connections")
        start = json.loads(before)["downloadTotal"]
        subprocess.run(["curl", "-s", "-m", "60", "-o", os.devnull, "-x",
                        "http://127.0.0.1:%d" % self.mixed_port,
                        "http://127.0.0.1:%d/big" % self.origin.server_address[1]], check=True)
        _, after = self.curl("/connections")
        snapshot = json.loads(after)
        grown = snapshot["downloadTotal"] - start
        self.assertGreaterEqual(grown, DOWNLOAD_SIZE)
        self.assertLess(grown, DOWNLOAD_SIZE + 64 * 1024)  # headers and the proxy's answer
        self.assertGreater(snapshot["uploadTotal"], 0)

    def test_streams_deliver_json(self):
        traffic = self.ws("/traffic", 2)
        for report in traffic:
            self.assertEqual(set(report), {"up", "down"})
        snapshots = self.ws("/connections?interval=250", 3)
        for s in snapshots:
            self.assertEqual(set(s), {"connections", "downloadTotal", "uploadTotal", "memory"})
        # The plain HTTP form: newline-separated reports in one endless body.
        out = subprocess.run(["curl", "-s", "-N", "-m", "3", "-H", "Authorization: Bearer S",
                              "http://127.0.0.1:%d/traffic" % self.api_port],
                             capture_output=True, text=True).stdout
        lines = [l for l in out.splitlines() if l]
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(set(json.loads(lines[0])), {"up", "down"})
        self.assertEqual(self.curl("/connections?interval=abc", "-H", "Upgrade: websocket",
                                   "-H", "Connection: Upgrade")[0], 400)

    def test_delay_tests(self):
        code, body = self.curl("/proxies/auto/delay?url=%s&timeout=2000" % self.probe)
        self.assertEqual(code, 200, body)
        self.assertGreater(json.loads(body)["delay"], 0)
        self.assertEqual(self.curl("/proxies/auto/delay?url=%s" % self.probe),
                         (400, '{"message":"Body invalid"}'))
        self.assertEqual(self.curl("/proxies/auto/delay?url=%s&timeout=40000" % self.probe)[0],
                         400)
        # "http://" means the default probe URL. "to-probe" takes it to the local HTTPS server,
        # whose certificate names the default URL's host, so only the default URL answers: the
        # URL as sent would be plain HTTP to a TLS server.
        code, body = self.curl("/proxies/to-probe/delay?url=http://127.0.0.1:1/&timeout=2000")
        self.assertEqual(code, 200, body)
        self.assertGreater(json.loads(body)["delay"], 0)
        self.assertEqual(self.curl("/proxies/nothing/delay?timeout=10")[0], 404)
        code, body = self.curl("/group/select/delay?url=%s&timeout=5000" % self.probe)
        self.assertEqual(code, 200, body)
        self.assertIn("direct", json.loads(body))

    def test_selection_is_kept_across_restarts(self):
        self.assertEqual(self.curl("/proxies/select", "-X", "PUT", "-d", '{"name":"auto"}')[0],
                         204)
        self.assertEqual(json.loads(self.curl("/proxies/select")[1])["now"], "auto")
        self.assertEqual(self.curl("/proxies/select", "-X", "PUT", "-d", '{"name":"c"}'),
                         (400, '{"message":"Selector update error: not found"}'))
        self.assertEqual(self.curl("/proxies/auto", "-X", "PUT", "-d", '{"name":"direct"}'),
                         (400, '{"message":"Must be a Selector"}'))
        self.assertEqual(self.curl("/proxies/select", "-X", "PUT", "-d", "nope")[0], 400)
        type(self).engine.stop()
        type(self).engine = self.start_engine()
        self.assertEqual(json.loads(self.curl("/proxies/select")[1])["now"], "auto")
        self.assertEqual(self.curl("/proxies/select", "-X", "PUT", "-d", '{"name":"direct"}')[0],
                         204)

    def test_configs_and_mode(self):
        code, body = self.curl("/configs")
        config = json.loads(body)
        self.assertEqual(config["mode"], "Rule")
        self.assertEqual(config["mode-list"], ["Rule", "Global"])
        self.assertEqual(config["log-level"], "info")
        self.assertEqual(self.curl("/configs", "-X", "PATCH", "-d", "{")[0], 400)
        self.assertEqual(self.curl("/configs", "-X", "PATCH", "-d", '{"mode":"nothing"}')[0],
                         204)
        self.assertEqual(json.loads(self.curl("/configs")[1])["mode"], "Rule")
        self.assertEqual(self.curl("/configs", "-X", "PATCH", "-d", '{"mode":"global"}')[0], 204)
        self.assertEqual(json.loads(self.curl("/configs")[1])["mode"], "Global")
        self.engine.wait_for("updated mode: Global")
        # The mode is kept in the cache file.
        type(self).engine.stop()
        type(self).engine = self.start_engine()
        self.assertEqual(json.loads(self.curl("/configs")[1])["mode"], "Global")
        self.assertEqual(self.curl("/configs", "-X", "PATCH", "-d", '{"mode":"Rule"}')[0], 204)
        self.assertEqual(self.curl("/providers/proxies"), (200, '{"providers":{}}'))
        self.assertEqual(self.curl("/providers/rules/x/y"),
                         (404, '{"message":"Resource not found"}'))
        rules = json.loads(self.curl("/rules")[1])["rules"]
        self.assertEqual(len(rules), 1)
        self.assertEqual(rules[0]["proxy"], "direct")

    def test_log_stream_filters_by_level(self):
        async def run(level):
            uri = "ws://127.0.0.1:%d/logs?level=%s&token=%s" % (self.api_port, level, SECRET)
            async with websockets.connect(uri, open_timeout=20) as ws:
                await asyncio.sleep(0.5)
                for mode in ("Global", "Rule"):
                    await asyncio.to_thread(self.curl, "/configs", "-X", "PATCH", "-d",
                                            '{"mode":"%s"}' % mode)
                entries = []
                try:
                    while True:
                        entries.append(json.loads(await asyncio.wait_for(ws.recv(), 3)))
                except asyncio.TimeoutError:
                    pass
                return entries
        shown = asyncio.run(run("info"))
        self.assertIn({"type": "info", "payload": "clash-api: updated mode: Global"}, shown)
        self.assertEqual([e for e in asyncio.run(run("warning")) if e["type"] == "info"], [])

    def test_live_connection_is_listed_and_closed(self):
        client = subprocess.Popen(["curl", "-s", "-m", "60", "-o", os.devnull, "-x",
                                   "http://127.0.0.1:%d" % self.mixed_port,
                                   "http://127.0.0.1:%d/slow" % self.origin.server_address[1]])
        try:
            deadline = time.time() + 20
            live = []
            while not live and time.time() < deadline:
                live = [c for c in json.loads(self.curl("/connections")[1])["connections"]
                        if c["metadata"]["destinationPort"] == str(self.origin.server_address[1])]
                time.sleep(0.1)
            self.assertEqual(len(live), 1)
            c = live[0]
            self.assertEqual(c["chains"], ["direct", "select"])
            self.assertEqual(c["rule"], "final")
            self.assertEqual(c["metadata"]["type"], "mixed/mixed-in")
            self.assertEqual(c["metadata"]["network"], "tcp")
            self.assertEqual(c["metadata"]["destinationIP"], "127.0.0.1")
            self.assertEqual(self.curl("/connections/" + c["id"], "-X", "DELETE")[0], 204)
            client.wait(timeout=20)
            left = [x for x in json.loads(self.curl("/connections")[1])["connections"]
                    if x["id"] == c["id"]]
            self.assertEqual(left, [])
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()

    def test_dashboard_download(self):
        origin = "http://127.0.0.1:%d" % self.origin.server_address[1]
        pin = hashlib.sha256(ARCHIVES["/ui.zip"]).hexdigest()
        cases = [
            ("/ui.zip#sha256=" + pin, None),
            ("/ui.zip#sha256=" + "0" * 64, "SHA-256 mismatch"),
            ("/missing", "download external ui failed: 404 Not Found"),
            ("/evil.zip", "outside the dashboard folder"),
        ]
        for location, failure in cases:
            with tempfile.TemporaryDirectory() as folder:
                port = free_port()
                config = {
                    "log": {"level": "info"},
                    "outbounds": [{"type": "direct", "tag": "direct"}],
                    "experimental": {"clash_api": {
                        "external_controller": "127.0.0.1:%d" % port, "secret": SECRET,
                        "external_ui": "ui", "external_ui_download_url": origin + location,
                        "external_ui_download_detour": "direct"}},
                }
                engine = Engine(folder, config, self.env)
                try:
                    engine.wait_for("restful api listening at 127.0.0.1:%d" % port)
                    base = "http://127.0.0.1:%d" % port
                    if failure is None:
                        out = subprocess.run(["curl", "-s", base + "/ui/"], capture_output=True,
                                             text=True).stdout
                        self.assertEqual(out, "<html>dash</html>")
                        self.assertTrue(os.path.exists(os.path.join(folder, "ui/js/a.js")))
                    else:
                        self.assertIn(b"download external ui error: ", engine.err)
                        self.assertIn(failure.encode(), engine.err, location)
                        self.assertEqual(os.listdir(os.path.join(folder, "ui")), [])
                    self.assertFalse(os.path.exists(os.path.join(folder, "escaped.txt")))
                finally:
                    engine.stop()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

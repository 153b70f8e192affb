#!/usr/bin/env python3
"""A stand-in for the WARP account service on loopback, for tests.

    server.py --port PORT [--delay SECONDS] [--status CODE] [--client-id B64] [--no-peers]

POST /reg registers a device (after --delay seconds; with --status every call answers that
code), PUT /reg/<id>/account applies a licence key, DELETE /reg/<id> deletes a device.
GET /stats answers {"registrations", "licences", "deletions", "peak"}: peak is the largest
number of registrations that were in progress at the same time.
"""

import argparse
import base64
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATS = {"registrations": 0, "licences": 0, "deletions": 0, "peak": 0}
ACTIVE = [0]
DEVICES = {}


def make_handler(args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet
            pass

        def reply(self, code, body=None):
            data = json.dumps(body).encode() if body is not None else b""
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            return json.loads(raw) if raw else {}

        def authorised(self, device):
            token = DEVICES.get(device)
            return token is not None and self.headers.get("Authorization") == "Bearer " + token

        def do_GET(self):
            if self.path == "/stats":
                with LOCK:
                    self.reply(200, dict(STATS))
            else:
                self.reply(404, {"error": "not found"})

        def do_POST(self):
            if self.path != "/reg":
                return self.reply(404, {"error": "not found"})
            req = self.body()
            with LOCK:
                ACTIVE[0] += 1
                STATS["peak"] = max(STATS["peak"], ACTIVE[0])
            try:
                if args.delay:
                    time.sleep(args.delay)
                if args.status != 200:
                    return self.reply(args.status, {"error": "failing on purpose"})
                if len(base64.b64decode(req.get("key", ""))) != 32:
                    return self.reply(400, {"error": "bad key"})
                device = "dev-" + os.urandom(6).hex()
                token = os.urandom(12).hex()
                with LOCK:
                    STATS["registrations"] += 1
                    DEVICES[device] = token
                peers = [] if args.no_peers else [{
                    "public_key": base64.b64encode(b"P" * 32).decode(),
                    "endpoint": {"host": "engage.warp.invalid:2408"}}]
                self.reply(200, {
                    "id": device, "token": token,
                    "account": {"account_type": "free", "warp_plus": False},
                    "config": {"client_id": args.client_id, "peers": peers,
                               "interface": {"addresses": {"v4": "172.16.0.2",
                                                           "v6": "2606:4700:110::2"}}}})
            finally:
                with LOCK:
                    ACTIVE[0] -= 1

        def do_PUT(self):
            parts = self.path.split("/")
            if len(parts) != 4 or parts[1] != "reg" or parts[3] != "account":
                return self.reply(404, {"error": "not found"})
            if not self.authorised(parts[2]):
                return self.reply(401, {"error": "unauthorised"})
            if not self.body().get("license"):
                return self.reply(400, {"error": "no licence"})
            with LOCK:
                STATS["licences"] += 1
            self.reply(200, {"account_type": "unlimited", "warp_plus": True})

        def do_DELETE(self):
            parts = self.path.split("/")
            if len(parts) != 3 or parts[1] != "reg":
                return self.reply(404, {"error": "not found"})
            if not self.authorised(parts[2]):
                return self.reply(401, {"error": "unauthorised"})
            with LOCK:
                STATS["deletions"] += 1
                DEVICES.pop(parts[2], None)
            self.reply(204)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--client-id", default="AQID")
    p.add_argument("--no-peers", action="store_true")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()

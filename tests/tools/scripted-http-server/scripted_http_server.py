#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for tests (python3 standard library only).

    scripted_http_server.py --port P --script script.json --log requests.jsonl

The script maps a path to the answers given to its requests in turn (the last one repeats):

    {"/sub": [{"status": 503}, {"status": 200, "headers": {"Content-Type": "text/plain"},
                                "body": "ok"}]}

An answer may also hold "delay" (seconds before the answer is sent), "cut_after" (send only that
many bytes of the body, then close the connection although the declared length is longer) and
"body_base64". A path that is not in the script gets 404. Every request is appended to the log as
one JSON line: method, path, headers (in order, as received) and the body's length.
"""

import argparse
import base64
import json
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length) if length else b""
        with server.lock:
            with open(server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body_length": len(body_in)}) + "\n")
            path = self.path.split("?", 1)[0]
            answers = server.script.get(path)
            if answers:
                index = min(server.counts.get(path, 0), len(answers) - 1)
                server.counts[path] = server.counts.get(path, 0) + 1
                answer = answers[index]
            else:
                answer = {"status": 404, "body": "not found"}
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if "body_base64" in answer:
            body = base64.b64decode(answer["body_base64"])
        else:
            body = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = answer.get("cut_after")
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    do_GET = _answer
    do_POST = _answer
    do_HEAD = _answer


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    server = Server(("127.0.0.1", args.port), Handler)
    server.script = script
    server.counts = {}
    server.lock = threading.Lock()
    server.log_path = args.log
    open(args.log, "a", encoding="utf-8").close()
    server.serve_forever()


if __name__ == "__main__":
    main()

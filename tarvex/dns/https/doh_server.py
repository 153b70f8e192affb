# A small DNS-over-HTTPS origin for the tests: relays POSTed DNS messages to a DNS server over
# UDP and logs one line per request ("POST <path> <content-type> <accept>").
import http.server
import socket
import sys

UPSTREAM = ("127.0.0.1", int(sys.argv[2]))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        ctype = self.headers.get("Content-Type", "")
        accept = self.headers.get("Accept", "")
        print("POST %s %s %s" % (self.path, ctype, accept), flush=True)
        if ctype != "application/dns-message" or accept != "application/dns-message":
            self.send_error(415)
            return
        if self.path == "/garbage":
            self.reply(b"\x01\x02\x03")
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(body, UPSTREAM)
            answer, _ = s.recvfrom(65535)
        self.reply(answer)

    def reply(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()

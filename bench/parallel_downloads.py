#!/usr/bin/env python3
"""Parallel downloads through a SOCKS 5 proxy: first-byte times, fairness, integrity.

    bench/parallel_downloads.py PROXY_PORT N [SIZE_MIB]       (default SIZE_MIB: 64)

Starts nginx on loopback serving one file of SIZE_MIB random MiB, then starts N downloads of it
at once through 127.0.0.1:PROXY_PORT (SOCKS 5 CONNECT, HTTP/1.0 GET), spread over worker
processes; PROXY_PORT 0 downloads from nginx directly, for a baseline. Every body is checked against the file's SHA-256. Prints one line:

    streams=128 ok=128 errors=0 first_byte_max_s=... first_byte_p90_s=...
    share_min=... share_max=... total_s=... MBps=...

first byte: from the start of a stream's connect to the first byte of its body. share:
each stream's bytes at the moment the first stream finished, over the mean of all streams at
that moment (1.00 is an equal share). MBps: all bodies' bytes (10^6) over the whole run.
"""

import hashlib
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

WORKERS = 6
SAMPLE = 0.05  # seconds between samples of a stream's progress


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work):
    """Starts nginx serving the folder `work` on a free loopback port, once it listens."""
    http_port = free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write("""daemon off; master_process on; worker_processes 2; pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log; worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http { access_log off; sendfile on; client_body_temp_path %(w)s; proxy_temp_path %(w)s;
  fastcgi_temp_path %(w)s; uwsgi_temp_path %(w)s; scgi_temp_path %(w)s;
  server { listen 127.0.0.1:%(p)d backlog=4096; root %(w)s; } }
""" % {"w": work, "p": http_port})
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work])
    # curl retries until nginx listens.
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--retry", "100", "--retry-delay", "0",
                    "--retry-connrefused", "--retry-max-time", "10",
                    "http://127.0.0.1:%d/" % http_port], check=False)
    return nginx, http_port


class Stream:
    def __init__(self, proxy_port, http_port):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.start = time.time()
        get = b"GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
        if proxy_port:
            self.sock.connect_ex(("127.0.0.1", proxy_port))
            self.request = (b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" +
                            http_port.to_bytes(2, "big") + get)
            self.reply = b""  # the two SOCKS replies
        else:
            self.sock.connect_ex(("127.0.0.1", http_port))
            self.request = get
            self.reply = b"\x05\x00" * 6
        self.header = b""
        self.body = 0
        self.sha = hashlib.sha256()
        self.first_byte = None
        self.finished = None
        self.error = None
        self.samples = []


def worker(args):
    proxy_port, http_port, count, start_at = args
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    while time.time() < start_at:
        time.sleep(0.001)
    sel = selectors.DefaultSelector()
    streams = [Stream(proxy_port, http_port) for _ in range(count)]
    for s in streams:
        sel.register(s.sock, selectors.EVENT_WRITE, s)
    live = len(streams)
    next_sample = time.time()
    while live:
        for key, events in sel.select(timeout=SAMPLE):
            s = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    s.sock.send(s.request)
                    sel.modify(s.sock, selectors.EVENT_READ, s)
                    continue
                data = s.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError as e:
                s.error = str(e)
                data = None
            now = time.time()
            if not data:
                if s.error is None and not s.header.endswith(b"\r\n\r\n"):
                    s.error = "closed before the body"
                s.finished = now
                sel.unregister(s.sock)
                s.sock.close()
                live -= 1
                continue
            if len(s.reply) < 12:
                need = 12 - len(s.reply)
                s.reply += data[:need]
                data = data[need:]
                if len(s.reply) == 12 and (s.reply[:2] != b"\x05\x00" or
                                           s.reply[2:4] != b"\x05\x00"):
                    s.error = "socks refused"
            if data and not s.header.endswith(b"\r\n\r\n"):
                s.header += data
                end = s.header.find(b"\r\n\r\n")
                if end < 0:
                    continue
                data = s.header[end + 4:]
                s.header = s.header[:end + 4]
            if data:
                if s.first_byte is None:
                    s.first_byte = now - s.start
                s.body += len(data)
                s.sha.update(data)
        now = time.time()
        if now >= next_sample:
            next_sample = now + SAMPLE
            for s in streams:
                s.samples.append((now, s.body))
    return [(s.start, s.first_byte, s.finished, s.body, s.sha.hexdigest(), s.error, s.samples)
            for s in streams]


def bytes_at(samples, finished, body, t):
    if finished is not None and finished <= t:
        return body
    got = 0
    for when, n in samples:
        if when > t:
            break
        got = n
    return got


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    proxy_port, n = int(sys.argv[1]), int(sys.argv[2])
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 64) << 20
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="parallel-downloads-")
    nginx = None
    try:
        blob = os.urandom(size)
        with open(os.path.join(work, "blob"), "wb") as f:
            f.write(blob)
        want = hashlib.sha256(blob).hexdigest()
        del blob
        nginx, http_port = start_nginx(work)
        start_at = time.time() + 0.5
        shares = [n // WORKERS + (1 if i < n % WORKERS else 0) for i in range(WORKERS)]
        with multiprocessing.Pool(WORKERS) as pool:
            results = pool.map(worker, [(proxy_port, http_port, c, start_at)
                                        for c in shares if c > 0])
        streams = [s for r in results for s in r]
        end = max(s[2] or time.time() for s in streams)
        ok = [s for s in streams if s[5] is None and s[3] == size and s[4] == want]
        errors = len(streams) - len(ok)
        firsts = sorted(s[1] if s[1] is not None else float("inf") for s in streams)
        first_done = min(s[2] for s in streams if s[2] is not None)
        at = [bytes_at(s[6], s[2], s[3], first_done) for s in streams]
        mean = sum(at) / len(at) if at else 0
        total = sum(s[3] for s in streams)
        print("streams=%d ok=%d errors=%d first_byte_max_s=%.3f first_byte_p90_s=%.3f "
              "share_min=%.2f share_max=%.2f total_s=%.2f MBps=%.0f" %
              (len(streams), len(ok), errors, firsts[-1], firsts[int(0.9 * (len(firsts) - 1))],
               min(at) / mean if mean else 0, max(at) / mean if mean else 0, end - start_at,
               total / 1e6 / (end - start_at)), flush=True)
        for s in streams:
            if s[5] is not None:
                print("error: %s" % s[5], file=sys.stderr)
    finally:
        if nginx is not None:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

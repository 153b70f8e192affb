#!/usr/bin/env python3
"""Resident memory of the engine at idle, at the peak of a burst of transfers, and after it.

    bench/memory_after_burst.py TARVEX_RUN MODE N PARALLEL SIZE_KIB [SETTLE_S]

Starts TARVEX_RUN (the engine binary) with a mixed inbound on a free loopback port and a direct
outbound, and nginx on loopback serving one file of SIZE_KIB random KiB. Then runs N downloads
of the file, PARALLEL at a time, through the engine: MODE `socks` (SOCKS 5 CONNECT, then an
HTTP/1.0 GET) or `http` (a plain proxy request with an absolute URL, which the engine forwards
itself). Every body is checked against the file's length. SETTLE_S (default 70) is how long
the engine is left idle after the burst. Prints one line:

    mode=http transfers=N parallel=P size_kib=S ok=... rss_idle_mib=... rss_peak_mib=...
    rss_after_1s_mib=... rss_after_settle_mib=...

rss_peak is the engine's VmHWM (its peak resident set since start), the others its VmRSS.
"""

import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from parallel_downloads import free_port, start_nginx


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_listening(port):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on %d" % port)


class Transfer:
    def __init__(self, mode, proxy_port, http_port):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", proxy_port))
        if mode == "socks":
            get = b"GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
            self.request = (b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" +
                            http_port.to_bytes(2, "big") + get)
            self.skip = 12  # the two SOCKS replies (IPv4 bound address)
        else:
            self.request = (b"GET http://127.0.0.1:%d/blob HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                            b"Connection: close\r\n\r\n" % (http_port, http_port))
            self.skip = 0
        self.head = b""
        self.body = 0


def run_burst(mode, proxy_port, http_port, n, parallel, size):
    sel = selectors.DefaultSelector()
    started = done = ok = 0

    def start():
        nonlocal started
        t = Transfer(mode, proxy_port, http_port)
        sel.register(t.sock, selectors.EVENT_WRITE, t)
        started += 1

    def finish(t, good):
        nonlocal done, ok
        sel.unregister(t.sock)
        t.sock.close()
        done += 1
        ok += 1 if good else 0
        if started < n:
            start()

    for _ in range(min(parallel, n)):
        start()
    while done < n:
        for key, events in sel.select(timeout=5):
            t = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    sent = t.sock.send(t.request)
                    t.request = t.request[sent:]
                    if not t.request:
                        sel.modify(t.sock, selectors.EVENT_READ, t)
                    continue
                data = t.sock.recv(1 << 16)
            except OSError:
                finish(t, False)
                continue
            if not data:
                finish(t, t.body == size)
                continue
            if t.skip:
                cut = min(t.skip, len(data))
                t.skip -= cut
                data = data[cut:]
            if t.head is not None:
                t.head += data
                end = t.head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                data = t.head[end + 4:]
                t.head = None
            t.body += len(data)
            if t.body >= size:
                finish(t, t.body == size)
    return ok


def main():
    if len(sys.argv) < 6 or sys.argv[2] not in ("socks", "http"):
        sys.exit(__doc__)
    binary, mode = sys.argv[1], sys.argv[2]
    n, parallel, size = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]) << 10
    settle = float(sys.argv[6]) if len(sys.argv) > 6 else 70.0
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="memory-after-burst-")
    procs = []
    try:
        with open(os.path.join(work, "blob"), "wb") as f:
            f.write(os.urandom(size))
        nginx, http_port = start_nginx(work)
        procs.append(nginx)
        proxy_port = free_port()
        config = {
            "log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                          "listen_port": proxy_port}],
            "outbounds": [{"type": "direct", "tag": "direct"}],
        }
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(config, f)
        engine = subprocess.Popen([binary, "-c", os.path.join(work, "config.json")],
                                  preexec_fn=lambda: resource.setrlimit(
                                      resource.RLIMIT_NOFILE, (hard, hard)))
        procs.append(engine)
        wait_listening(proxy_port)
        time.sleep(1)
        idle = status_kib(engine.pid, "VmRSS")
        ok = run_burst(mode, proxy_port, http_port, n, parallel, size)
        peak = status_kib(engine.pid, "VmHWM")
        time.sleep(1)
        after_1s = status_kib(engine.pid, "VmRSS")
        time.sleep(max(settle - 1, 0))
        after = status_kib(engine.pid, "VmRSS")
        print("mode=%s transfers=%d parallel=%d size_kib=%d ok=%d rss_idle_mib=%.1f "
              "rss_peak_mib=%.1f rss_after_1s_mib=%.1f rss_after_settle_mib=%.1f" %
              (mode, n, parallel, size >> 10, ok, idle / 1024, peak / 1024, after_1s / 1024,
               after / 1024), flush=True)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

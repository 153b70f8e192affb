#!/usr/bin/env python3
"""Cost of held idle tunnels: descriptors and resident memory per tunnel of a proxy process.

    bench/held_tunnels.py PROXY_PORT PROXY_PID [N ...]       (default N: 1000)

Opens N SOCKS 5 tunnels (no authentication, CONNECT) through 127.0.0.1:PROXY_PORT to a silent
server on loopback (a separate process that accepts, reads and never sends), sends 64 bytes on
each so that it has carried data, keeps them idle, then
reads /proc/PROXY_PID/fd and VmRSS of /proc/PROXY_PID/status and prints one line per N:

    tunnels=N fds_per_tunnel=F rss_kib_per_tunnel=K failed=E

Per tunnel means the growth over the proxy's state before the first tunnel, divided by N;
failed counts tunnels whose SOCKS reply did not come or was not a success, or that the proxy
closed by the time of the measurement. The tunnels of one N
are closed before the next N starts. This process and the silent server raise their own soft
limit of open files to the hard limit (9,000 tunnels need more than 9,000 descriptors each).
"""

import os
import resource
import selectors
import socket
import subprocess
import sys
import time

BATCH = 256  # handshakes in flight at once
SETTLE = 1.0
CLIENT_ADDRESS = "127.0.0.3"
PAYLOAD = b"x" * 64  # sent on each tunnel once it is up, so that it has carried data  # seconds the tunnels sit idle before the proxy is measured

SILENT_SERVER = r"""
import os, resource, selectors, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", 0))
ls.listen(4096)
print(ls.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(ls, selectors.EVENT_READ)
sel.register(sys.stdin, selectors.EVENT_READ)
held = {}
while True:
    for key, _ in sel.select():
        if key.fileobj is ls:
            conn, _ = ls.accept()
            conn.setblocking(False)
            held[conn.fileno()] = conn
            sel.register(conn, selectors.EVENT_READ)
        elif key.fileobj is sys.stdin:
            sys.exit(0)
        else:
            conn = key.fileobj
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                held.pop(conn.fileno(), None)
                conn.close()
"""


def raise_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proxy_state(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss_kib = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
    return fds, rss_kib


def socks_request(port):
    return (b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))


def open_tunnels(proxy_port, target_port, n):
    """Returns (open tunnels, failures)."""
    held, failed = [], 0
    request = socks_request(target_port)
    left = n
    while left > 0:
        batch = min(BATCH, left)
        left -= batch
        sel = selectors.DefaultSelector()
        pending = {}
        for _ in range(batch):
            s = socket.socket()
            # A source address of its own: the proxy's outgoing sockets (127.0.0.1) then never
            # share an address and port with a client's.
            s.bind((CLIENT_ADDRESS, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", proxy_port))
            pending[s] = b""
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.time() + 10
        while pending and time.time() < deadline:
            for key, events in sel.select(timeout=0.5):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(request)
                    except OSError:
                        sel.unregister(s)
                        pending.pop(s)
                        s.close()
                        failed += 1
                        continue
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                try:
                    data = s.recv(12 - len(pending[s]))
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    pending.pop(s)
                    s.close()
                    failed += 1
                    continue
                pending[s] += data
                if len(pending[s]) == 12:
                    sel.unregister(s)
                    reply = pending.pop(s)
                    if reply[:2] == b"\x05\x00" and reply[2:4] == b"\x05\x00":
                        s.setblocking(True)
                        s.sendall(PAYLOAD)
                        held.append(s)
                    else:
                        s.close()
                        failed += 1
        for s in pending:
            s.close()
            failed += 1
        sel.close()
    return held, failed


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    proxy_port, pid = int(sys.argv[1]), int(sys.argv[2])
    counts = [int(a) for a in sys.argv[3:]] or [1000]
    raise_open_files()
    server = subprocess.Popen([sys.executable, "-c", SILENT_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        target_port = int(server.stdout.readline())
        for n in counts:
            time.sleep(SETTLE)
            fds0, rss0 = proxy_state(pid)
            held, failed = open_tunnels(proxy_port, target_port, n)
            time.sleep(SETTLE)
            fds1, rss1 = proxy_state(pid)
            # A tunnel the proxy closed after its reply reads as the end of the stream.
            alive = []
            for s in held:
                s.setblocking(False)
                try:
                    ended = s.recv(1) == b""
                except BlockingIOError:
                    ended = False
                except OSError:
                    ended = True
                if ended:
                    s.close()
                    failed += 1
                else:
                    alive.append(s)
            held = alive
            count = max(len(held), 1)
            print("tunnels=%d fds_per_tunnel=%.2f rss_kib_per_tunnel=%.1f failed=%d" %
                  (len(held), (fds1 - fds0) / count, (rss1 - rss0) / count, failed), flush=True)
            for s in held:
                s.close()
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()

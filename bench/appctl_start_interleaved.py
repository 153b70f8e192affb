#!/usr/bin/env python3
"""quarn-appctl parse-remote builds side by side with curl, in interleaved rounds.

    bench/appctl_start_interleaved.py [--rounds N] [--start-only] APPCTL [APPCTL ...]

Starts nginx on loopback serving the subscription of bench/profile_subscription_e2e.sh (a 10 MB
body of 5,000 lines, 50 of them nested URLs of 100 kB bodies), then runs, round after round,
each given quarn-appctl's parse-remote of it and `curl --parallel --parallel-max 4` fetching the
50 nested URLs, so that load on the machine falls on every side alike. Prints per side the
minimum and the median wall time in milliseconds, and each program's median over curl's.

--start-only times the programs' start and exit alone: parse-remote of a text that is no URL
(the program starts, opens its data folder, refuses the URL and exits), beside curl failing its
one connect to a port nothing listens on.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINES = 5000
NESTED = 50
LINK = "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#" + "x" * 2000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_site(root, port):
    os.makedirs(os.path.join(root, "n"))
    nested = "".join(LINK + "\n" for _ in range(50))
    for i in range(1, NESTED + 1):
        with open(os.path.join(root, "n", f"{i}.txt"), "w") as f:
            f.write(nested)
    step = LINES // NESTED
    with open(os.path.join(root, "sub.txt"), "w") as f:
        for line in range(1, LINES + 1):
            if line % step == 0:
                f.write(f"http://127.0.0.1:{port}/n/{line // step}.txt\n")
            else:
                f.write(LINK + "\n")


def start_nginx(work, port):
    conf = os.path.join(work, "nginx.conf")
    user = "user root;" if os.getuid() == 0 else ""
    temp = " ".join(f"{k}_temp_path {work};" for k in
                    ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"daemon off; master_process off; worker_processes 1; {user}\n"
                f"pid {work}/nginx.pid; error_log {work}/nginx.err;\n"
                "events { worker_connections 256; }\n"
                f"http {{ access_log off; sendfile on; {temp}\n"
                f"  server {{ listen 127.0.0.1:{port}; root {work}/www; }} }}\n")
    nginx = subprocess.Popen(["nginx", "-p", work, "-c", conf])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return nginx
        except OSError:
            time.sleep(0.05)
    nginx.kill()
    sys.exit("nginx does not listen")


def wall_ms(command):
    start = time.perf_counter_ns()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter_ns() - start) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--start-only", action="store_true")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    if not shutil.which("nginx") or not shutil.which("curl"):
        sys.exit("needs nginx and curl")

    work = tempfile.mkdtemp(prefix="appctl-start-")
    port = free_port()
    write_site(os.path.join(work, "www"), port)
    os.makedirs(os.path.join(work, "data"))
    nginx = start_nginx(work, port)
    try:
        if args.start_only:
            url = "not a url"
            curl = ["curl", "-s", f"http://127.0.0.1:{free_port()}/sub.txt"]
        else:
            url = f"http://127.0.0.1:{port}/sub.txt"
            curl = ["curl", "-s", "--no-progress-meter", "--fail", "--parallel",
                    "--parallel-max", "4"]
            for i in range(1, NESTED + 1):
                curl += ["-o", "/dev/null", f"http://127.0.0.1:{port}/n/{i}.txt"]
        sides = [(p, [p, "--data-dir", os.path.join(work, "data"), "profile", "parse-remote",
                      url]) for p in args.programs]
        sides.append(("curl", curl))
        for _, command in sides:  # warm the page cache
            wall_ms(command)
        times = {name: [] for name, _ in sides}
        for _ in range(args.rounds):
            for name, command in sides:
                times[name].append(wall_ms(command))
        curl_median = statistics.median(times["curl"])
        for name, _ in sides:
            t = times[name]
            ratio = statistics.median(t) / curl_median
            print(f"{name}: min {min(t):.1f} ms  median {statistics.median(t):.1f} ms"
                  f"  median/curl {ratio:.2f}")
    finally:
        nginx.kill()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

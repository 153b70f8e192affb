#!/usr/bin/env python3
"""Writes the list of the engine program's functions that run while it starts.

Runs tarvex-run under valgrind's callgrind with a configuration until its first inbound
listens, stops it, and writes the (mangled) names of the functions of the program itself that
ran, one a line. The link of an optimised build gives this list to the linker
(--symbol-ordering-file, see quarn_order_start_up in cmake/toolchain.cmake), which lays those
functions out together, so that starting touches a few pages of the program's code rather than
one in every package. Functions missing from the list (new ones, renamed ones) are laid out as
before; run this again after large changes to the start.

  cmake/start_up_order.py build/release/tests/tools/tarvex-run/tarvex-run \\
      examples/mixed.json cmake/start_up_order.txt
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def listen_port(config):
    with open(config, encoding="utf-8") as f:
        for inbound in json.load(f).get("inbounds", []):
            if "listen_port" in inbound:
                return inbound.get("listen", "127.0.0.1"), int(inbound["listen_port"])
    sys.exit(f"{config}: no inbound with a listen_port")


def wait_listening(address, process, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(address, timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def executed_functions(profile, program):
    """Functions of `program` that callgrind saw run, in the order it first lists them."""
    program = os.path.realpath(program)
    objects, functions, names, seen = {}, {}, [], set()
    current = None
    for line in open(profile, encoding="utf-8", errors="replace"):
        m = re.match(r"(c?ob)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3).strip()
            if m.group(1) == "ob":
                current = objects.get(m.group(2))
            continue
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
        if not m:
            continue
        if m.group(3):
            functions[m.group(2)] = re.sub(r"'\d+$", "", m.group(3).strip())
        if m.group(1) == "fn" and current is not None and os.path.realpath(current) == program:
            name = functions[m.group(2)]
            if name not in seen:
                seen.add(name)
                names.append(name)
    return names


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, config, output = sys.argv[1:]
    address = listen_port(config)
    with tempfile.TemporaryDirectory() as work:
        profile = os.path.join(work, "callgrind.out")
        with open(os.path.join(work, "run.log"), "w") as log:
            process = subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--demangle=no",
                 f"--callgrind-out-file={profile}", program, "-c", config],
                stdout=log, stderr=log)
            try:
                if not wait_listening(address, process, 120):
                    sys.exit(f"{program} did not listen on {address[0]}:{address[1]}")
            finally:
                if process.poll() is None:
                    process.send_signal(signal.SIGINT)  # the program closes and callgrind writes
                process.wait(timeout=120)
        names = executed_functions(profile, program)
    if not names:
        sys.exit("no function of the program ran; is it built with symbols?")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(names) + "\n")
    print(f"{output}: {len(names)} functions")


if __name__ == "__main__":
    main()

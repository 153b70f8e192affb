"""A free TCP port for a test's listener, below the kernel's ephemeral range.

A port the kernel picks for "any port" comes from the range it also hands out for every other
process's outgoing connections, so a port found free that way and released is now and then
taken by another test's connection before the listener binds it. Ports 20000-31999 are only
ever taken by explicit binds; the search starts at a random place so parallel tests spread.

Each port given is also claimed with a lock on a file in /tmp/quarn-test-ports, as the C++
tests' FreePort does, so that two test processes checking at the same moment cannot both be
given a port before either listener binds it.
"""

import collections
import fcntl
import os
import random
import socket

_FIRST = 20000
_COUNT = 12000
_CLAIMS = "/tmp/quarn-test-ports"
_held = collections.deque()  # the open, locked claim files; the last 64 are kept


def _claim(port):
    try:
        os.makedirs(_CLAIMS, exist_ok=True)
        fd = os.open(os.path.join(_CLAIMS, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC,
                     0o666)
    except OSError:
        return True  # no shared folder: the bind test alone decides
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held.append(fd)
    if len(_held) > 64:
        os.close(_held.popleft())
    return True


def free_port(address="127.0.0.1"):
    start = random.randrange(_COUNT)
    for i in range(_COUNT):
        port = _FIRST + (start + i) % _COUNT
        with socket.socket() as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
        if _claim(port):
            return port
    # Everything there is taken: let the kernel choose.
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]

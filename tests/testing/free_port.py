"""A free TCP port for a test's listener, below the kernel's ephemeral range.

A port the kernel picks for "any port" comes from the range it also hands out for every other
process's outgoing connections, so a port found free that way and released is now and then
taken by another test's connection before the listener binds it. Ports 20000-31999 are only
ever taken by explicit binds; the search starts at a random place so parallel tests spread.
"""

import random
import socket

_FIRST = 20000
_COUNT = 12000


def free_port(address="127.0.0.1"):
    start = random.randrange(_COUNT)
    for i in range(_COUNT):
        port = _FIRST + (start + i) % _COUNT
        with socket.socket() as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
            return port
    # Everything there is taken: let the kernel choose.
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]

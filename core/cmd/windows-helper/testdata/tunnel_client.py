"""The helper's owner in the tunnel-service acceptance: this script runs as the release's
"QuarnVPN" (a copy of the Python interpreter), so that the helper serves it, and speaks
TunnelService over the helper's socket with hand-made request bytes.

  tunnel_client.py SCENARIO SOCKET BUILD_ID WINTUN_SYS_SHA256 HOLD_FILE

SOCKET may hold "{pid}", replaced by this process's id (the endpoint names its owner).

Prints one "ok: ..." or "FAIL: ..." line per check; exits 1 when a check failed.
"""

import os
import socket
import sys
import threading
import time

import grpc

SCENARIO, SOCK, BUILD, SYS_SHA256, HOLD = sys.argv[1:6]
SOCK = SOCK.replace("{pid}", str(os.getpid()))
FAILED = "Windows TUN helper operation failed"
failures = 0


def check(what, good, detail=""):
    global failures
    if good:
        print("ok: " + what, flush=True)
    else:
        failures += 1
        print("FAIL: %s %s" % (what, detail), flush=True)


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def start_request(port):
    """The policy's one request for `port`, canonically encoded."""
    return b"\x10" + varint(port) + b"\x28\x01\x30\x01\x3a\x06gvisor"


def decode_response(data):
    if data == b"":
        return ""
    assert data[0] == 0x0A and data[1] == len(data) - 2, data
    return data[2:].decode()


METADATA = (("quarn-protocol", "2"), ("quarn-build", BUILD))

for _ in range(400):
    if os.path.exists(SOCK):
        break
    time.sleep(0.05)
channel = grpc.insecure_channel("unix:" + SOCK)


def method(name):
    return channel.unary_unary("/tunnelservice.TunnelService/" + name,
                               request_serializer=lambda b: b,
                               response_deserializer=lambda b: b)


def call(name, request=b"", metadata=METADATA, timeout=15):
    """(message, headers dict of lists) or (grpc code, details)."""
    try:
        response, c = method(name).with_call(request, metadata=metadata, timeout=timeout)
    except grpc.RpcError as e:
        return e.code(), e.details()
    headers = {}
    for k, v in c.initial_metadata():
        headers.setdefault(k, []).append(v)
    return decode_response(response), headers


def effective(headers, port, driver_origin=None):
    want = {"quarn-protocol": ["2"], "quarn-build": [BUILD], "quarn-strict-route": ["true"],
            "quarn-ipv6": ["disabled"], "quarn-stack": ["gvisor"], "quarn-bind": ["127.0.0.1"],
            "quarn-port": [str(port)]}
    if driver_origin:
        want.update({"quarn-driver-origin": [driver_origin], "quarn-driver-version": ["0.14.0.0"],
                     "quarn-driver-sha256": [SYS_SHA256]})
    got = {k: v for k, v in headers.items() if k.startswith("quarn-")}
    return got == want, "%r != %r" % (got, want)


def listen(host, family=socket.AF_INET, port=0):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(8)
    return s


def free_port():
    s = listen("127.0.0.1")
    port = s.getsockname()[1]
    s.close()
    return port


def fails_with(result, code, details):
    return result[0] == code and result[1] == details, repr(result)


def helper_ended(seconds):
    """Whether the helper's socket is gone (the helper removes it as it ends) within `seconds`."""
    until = time.monotonic() + seconds
    while os.path.exists(SOCK) and time.monotonic() < until:
        time.sleep(0.05)
    return not os.path.exists(SOCK)


def wait_state(state, seconds=10):
    """Whether Status reports `state` within `seconds`."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if call("Status", timeout=3)[0] == state:
            return True
        time.sleep(0.05)
    return False


def hold(on):
    if on:
        open(HOLD, "w").close()
    elif os.path.exists(HOLD):
        os.unlink(HOLD)


def protocol():
    """The codec, the version check and the policy, on a fresh helper."""
    msg, headers = call("Status")
    check("Status answers stopped", msg == "stopped", repr(msg))
    check("... with the seven effective headers, port 0 and no driver evidence", *effective(headers, 0))
    mismatch = (grpc.StatusCode.FAILED_PRECONDITION, "Windows helper release mismatch")
    check("no metadata: status 9", *fails_with(call("Status", metadata=()), *mismatch))
    check("quarn-protocol twice: status 9",
          *fails_with(call("Status", metadata=METADATA + (("quarn-protocol", "2"),)), *mismatch))
    check("another build: status 9",
          *fails_with(call("Status", metadata=(("quarn-protocol", "2"), ("quarn-build", "0" * 64))),
                      *mismatch))
    check("protocol 3: status 9",
          *fails_with(call("Status", metadata=(("quarn-protocol", "3"), ("quarn-build", BUILD))),
                      *mismatch))
    port = free_port()
    good = start_request(port)
    for what, data in [("ipv6 false sent explicitly (08 00)", b"\x08\x00" + good),
                       ("fields in descending order", b"\x3a\x06gvisor\x30\x01\x28\x01\x10" + varint(port)),
                       ("an unknown field", good + b"\x48\x01"),
                       ("a Status request that is not empty", b"\x08\x01")]:
        code, details = call("Status" if what.startswith("a Status") else "Start", data)
        check(what + ": status 13", code == grpc.StatusCode.INTERNAL and FAILED in str(details),
              repr((code, details)))
    pad = 4097 - len(good) - 3
    big = good + b"\x42" + varint(pad) + b"x" * pad
    assert len(big) == 4097
    code, _ = call("Start", big)
    check("4097 bytes: refused before decoding", code == grpc.StatusCode.RESOURCE_EXHAUSTED, repr(code))
    policy = (grpc.StatusCode.INVALID_ARGUMENT, "unsupported Windows beta tunnel policy")
    for p in (1023, 65536):
        check("server_port %d: status 3" % p, *fails_with(call("Start", start_request(p)), *policy))
    check("a user name: status 3",
          *fails_with(call("Start", b"\x10" + varint(port) + b"\x1a\x01u\x28\x01\x30\x01\x3a\x06gvisor"),
                      *policy))
    unknown = call("Bogus")
    check("an unknown method: status 12", unknown[0] == grpc.StatusCode.UNIMPLEMENTED, repr(unknown))
    # The port layouts the owner must not use.
    for what, socks in [("0.0.0.0", [("0.0.0.0", socket.AF_INET)]),
                        ("::1", [("::1", socket.AF_INET6)]),
                        ("127.0.0.1 and ::1", [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)])]:
        held = [listen(*socks[0])]
        p = held[0].getsockname()[1]
        held += [listen(h, f, p) for h, f in socks[1:]]
        check("owner on %s: status 2" % what,
              *fails_with(call("Start", start_request(p)), grpc.StatusCode.UNKNOWN, FAILED))
        for s in held:
            s.close()
    msg, _ = call("Status")
    check("still stopped", msg == "stopped", repr(msg))


def release_engine():
    """The release's engine: the start passes the port and driver checks and fails in the engine."""
    mixed = listen("127.0.0.1")
    p = mixed.getsockname()[1]
    result = call("Start", start_request(p))
    check("a start with the release's engine: status 2",
          *fails_with(result, grpc.StatusCode.UNKNOWN, FAILED))
    # The engine's TUN inbound cannot open a device in this build: the engine fails its start
    # and closes itself, the service's close finds it closed, and the helper ends.
    check("the helper then ends", helper_ended(10))
    mixed.close()


def starting_engine():
    """An engine that starts: the driver evidence, the waiting second start, stop and status."""
    mixed = listen("127.0.0.1")
    p = mixed.getsockname()[1]
    hold(True)
    results = {}

    def start(name):
        results[name] = call("Start", start_request(p))
    first = threading.Thread(target=start, args=("first",))
    first.start()
    check("Status during the start action: starting", wait_state("starting"))
    second = threading.Thread(target=start, args=("second",))
    second.start()
    time.sleep(0.5)
    check("a second Start waits for the first", second.is_alive())
    hold(False)
    first.join()
    second.join()
    msg, headers = results["first"]
    check("Start answers running", msg == "running", repr(results["first"]))
    if msg == "running":
        check("... with the port and the driver evidence, installed", *effective(headers, p, "installed"))
    msg, headers = results["second"]
    check("the second Start then sees running", msg == "running", repr(results["second"]))
    msg, headers = call("Status")
    check("Status while running", msg == "running", repr(msg))
    msg, _ = call("Stop")
    check("Stop answers stopped", msg == "stopped", repr(msg))
    msg, headers = call("Status")
    check("a later Status: stopped", msg == "stopped", repr(msg))
    check("... with that start's port and evidence", *effective(headers, p, "installed"))
    msg, headers = call("Start", start_request(p))
    check("the next start finds the package preexisting", msg == "running" and
          effective(headers, p, "preexisting")[0], repr((msg, headers)))
    other = free_port()
    check("a start for another port while running: status 2",
          *fails_with(call("Start", start_request(other)), grpc.StatusCode.UNKNOWN, FAILED))
    msg, _ = call("Exit")
    check("Exit answers stopped", msg == "stopped", repr(msg))
    check("the helper ends after Exit", helper_ended(5))
    mixed.close()


def listener_closed():
    """A running tunnel whose owner closed its mixed listener: Status fails, the helper ends."""
    mixed = listen("127.0.0.1")
    p = mixed.getsockname()[1]
    msg, headers = call("Start", start_request(p))
    check("Start answers running", msg == "running", repr((msg, headers)))
    mixed.close()
    check("Status after the mixed listener closed: status 2",
          *fails_with(call("Status"), grpc.StatusCode.UNKNOWN, FAILED))
    check("... and the helper ends", helper_ended(10))


def start_fails():
    """Every start fails: the driver checks refuse."""
    mixed = listen("127.0.0.1")
    p = mixed.getsockname()[1]
    for i in range(2):
        check("start %d fails with status 2" % (i + 1),
              *fails_with(call("Start", start_request(p)), grpc.StatusCode.UNKNOWN, FAILED))
    msg, headers = call("Status")
    check("the state returns to stopped, no driver evidence", msg == "stopped" and
          effective(headers, p)[0], repr((msg, headers)))
    mixed.close()


def cancelled():
    """A Start its client cancels while the action runs ends the helper."""
    mixed = listen("127.0.0.1")
    p = mixed.getsockname()[1]
    hold(True)
    future = method("Start").future(start_request(p), metadata=METADATA, timeout=15)
    check("the start action runs", wait_state("starting"))
    future.cancel()
    time.sleep(0.3)
    # Let the action end; the helper's shutdown stop waits for it.
    hold(False)
    check("a cancelled start ends the helper", helper_ended(10))
    mixed.close()


{"protocol": protocol, "release-engine": release_engine, "starting-engine": starting_engine,
 "listener-closed": listener_closed, "start-fails": start_fails, "cancelled": cancelled}[SCENARIO]()
sys.exit(1 if failures else 0)

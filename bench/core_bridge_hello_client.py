#!/usr/bin/python3
"""python3-grpcio's client for the core bridge benchmark: SayHello round trips over mutual TLS.

  core_bridge_hello_client.py PY_DIR PORT CA CERT KEY COUNT
      Makes one channel, warms it with 100 calls, then times COUNT calls one after another and
      prints "median_us=<m> p90_us=<p>".
  core_bridge_hello_client.py PY_DIR PORT CA CERT KEY -
      Makes one channel, warms it with 100 calls and prints "ready"; then for every line N read
      from standard input times N calls on that same channel and prints their times in
      microseconds on one line; ends at end of input.
"""
import statistics
import sys
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from v2.hello import hello_pb2  # noqa: E402


def timed(call, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        call(hello_pb2.HelloRequest(name="test"), timeout=5)
        times.append((time.perf_counter() - start) * 1e6)
    return times


def main():
    port = int(sys.argv[2])
    with open(sys.argv[3], "rb") as f:
        ca = f.read()
    with open(sys.argv[4], "rb") as f:
        cert = f.read()
    with open(sys.argv[5], "rb") as f:
        key = f.read()
    creds = grpc.ssl_channel_credentials(root_certificates=ca, private_key=key,
                                         certificate_chain=cert)
    channel = grpc.secure_channel("localhost:%d" % port, creds)
    call = channel.unary_unary("/hello.Hello/SayHello",
                               request_serializer=hello_pb2.HelloRequest.SerializeToString,
                               response_deserializer=hello_pb2.HelloResponse.FromString)
    timed(call, 100)
    if sys.argv[6] == "-":
        print("ready", flush=True)
        for line in sys.stdin:
            print(" ".join("%.1f" % t for t in timed(call, int(line))), flush=True)
        return
    times = sorted(timed(call, int(sys.argv[6])))
    print("median_us=%.1f p90_us=%.1f" % (statistics.median(times), times[int(len(times) * 0.9)]))


if __name__ == "__main__":
    main()

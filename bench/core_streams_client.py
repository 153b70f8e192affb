#!/usr/bin/python3
"""The independent client of the outbound-list benchmark (python3-grpcio, python3-protobuf).

  core_streams_client.py GENERATED_DIR PORT

Opens OutboundsInfo twice: once with the channel's default receive limit (4 MiB), once without a
limit, and decodes the list the second call received. Prints one line of key=value pairs:
  default_ok=0|1 receive_ms=<first list, raw bytes, no limit> decode_ms=<python decoding>
  bytes=<list size> groups=<n> items=<items in all groups>
"""
import sys
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from v2.qcore import qcore_pb2  # noqa: E402

target = "127.0.0.1:" + sys.argv[2]
method = "/qcore.Core/OutboundsInfo"


def first_list(options):
    channel = grpc.insecure_channel(target, options=options)
    call = channel.unary_stream(method, request_serializer=None, response_deserializer=None)
    start = time.perf_counter()
    stream = call(b"", timeout=60)
    try:
        raw = next(stream)
    except grpc.RpcError as error:
        channel.close()
        return None, error.code()
    elapsed = time.perf_counter() - start
    stream.cancel()
    channel.close()
    return (raw, elapsed), None


got, code = first_list([])
default_ok = 1 if got is not None else 0
if got is None and code != grpc.StatusCode.RESOURCE_EXHAUSTED:
    print("unexpected status", code)
    sys.exit(1)
got, code = first_list([("grpc.max_receive_message_length", -1)])
if got is None:
    print("unexpected status", code)
    sys.exit(1)
raw, receive = got
start = time.perf_counter()
decoded = qcore_pb2.OutboundGroupList.FromString(raw)
decode = time.perf_counter() - start
items = sum(len(group.items) for group in decoded.items)
print("default_ok=%d receive_ms=%.3f decode_ms=%.3f bytes=%d groups=%d items=%d" %
      (default_ok, receive * 1000, decode * 1000, len(raw), len(decoded.items), items))

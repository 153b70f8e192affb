#!/usr/bin/python3
"""python3-grpcio reading the core's log stream, for the core facade's log benchmark.

  core_service_logs_client.py PY_DIR PORT CA CERT KEY COUNT
      Reads COUNT LogListener messages over mutual TLS and prints "cpu_s=<s> wall_s=<s>" for
      the reading (the process's CPU time, decoding included).
"""
import sys
import time

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from v2.qcommon import common_pb2  # noqa: E402
from v2.qcore import qcore_pb2  # noqa: E402


def main():
    port, count = int(sys.argv[2]), int(sys.argv[6])
    with open(sys.argv[3], "rb") as f:
        ca = f.read()
    with open(sys.argv[4], "rb") as f:
        cert = f.read()
    with open(sys.argv[5], "rb") as f:
        key = f.read()
    creds = grpc.ssl_channel_credentials(root_certificates=ca, private_key=key,
                                         certificate_chain=cert)
    channel = grpc.secure_channel("localhost:%d" % port, creds)
    call = channel.unary_stream("/qcore.Core/LogListener",
                                request_serializer=common_pb2.Empty.SerializeToString,
                                response_deserializer=qcore_pb2.LogMessage.FromString)
    stream = call(common_pb2.Empty())
    first = next(stream)
    cpu, wall = time.process_time(), time.perf_counter()
    seen = 1
    for message in stream:
        if not message.message:
            break
        seen += 1
        if seen >= count:
            break
    print("cpu_s=%.4f wall_s=%.4f" % (time.process_time() - cpu, time.perf_counter() - wall))
    stream.cancel()


if __name__ == "__main__":
    main()

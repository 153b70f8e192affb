#!/usr/bin/python3
"""An independent gRPC peer for the tunnel transports, on python3-grpcio.

The service has one stream-stream method "/NAME/Tun" whose messages are a proto3 message
with one field, 1 `data` (bytes), built here from a descriptor so that its encoding is the
protobuf library's own.

  grpc_peer.py server PORT NAME [CERT KEY]
      Echoes every message back. Prints "listening" once serving, and for every call
      "call xff=<x-forwarded-for or ->" and, when it ends, "end bytes=<n> sha256=<hex>".
  grpc_peer.py client PORT NAME SIZE [CA SERVER_NAME] [XFF]
      Sends SIZE pseudo-random bytes in messages of varying size (an empty message after
      the first one), half-closes, reads the echo and prints
      "sent=<sha256> received=<sha256> bytes=<n> status=<code name>".
"""

import hashlib
import random
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def hunk_class():
    fdp = descriptor_pb2.FileDescriptorProto(
        name="transport/v2raygrpc/stream.proto", package="transport.v2raygrpc", syntax="proto3")
    msg = fdp.message_type.add(name="Hunk")
    msg.field.add(name="data", number=1, json_name="data",
                  type=descriptor_pb2.FieldDescriptorProto.TYPE_BYTES,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    desc = pool.FindMessageTypeByName("transport.v2raygrpc.Hunk")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


Hunk = hunk_class()


def serve(port, name, cert=None, key=None):
    def tun(requests, context):
        xff = dict(context.invocation_metadata()).get("x-forwarded-for", "-")
        print("call xff=%s" % xff, flush=True)
        digest = hashlib.sha256()
        total = 0
        for hunk in requests:
            digest.update(hunk.data)
            total += len(hunk.data)
            yield Hunk(data=hunk.data)
        print("end bytes=%d sha256=%s" % (total, digest.hexdigest()), flush=True)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    handler = grpc.method_handlers_generic_handler(name, {
        "Tun": grpc.stream_stream_rpc_method_handler(
            tun, request_deserializer=Hunk.FromString,
            response_serializer=Hunk.SerializeToString)})
    server.add_generic_rpc_handlers((handler,))
    address = "127.0.0.1:%d" % port
    if cert:
        with open(cert, "rb") as f:
            chain = f.read()
        with open(key, "rb") as f:
            private = f.read()
        server.add_secure_port(address, grpc.ssl_server_credentials([(private, chain)]))
    else:
        server.add_insecure_port(address)
    server.start()
    print("listening", flush=True)
    server.wait_for_termination()


def client(port, name, size, ca=None, server_name=None, xff=None):
    rng = random.Random(size)
    data = rng.randbytes(size)
    target = "127.0.0.1:%d" % port
    if ca:
        with open(ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        channel = grpc.secure_channel(
            target, creds, options=[("grpc.ssl_target_name_override", server_name)])
    else:
        channel = grpc.insecure_channel(target)
    call = channel.stream_stream("/%s/Tun" % name, request_serializer=Hunk.SerializeToString,
                                 response_deserializer=Hunk.FromString)

    def requests():
        pos = 0
        first = True
        while pos < len(data):
            n = rng.choice([1, 100, 4096, 16384, 65536, 200000])
            yield Hunk(data=data[pos:pos + n])
            pos += n
            if first:
                yield Hunk(data=b"")  # encodes as a message of no bytes
                first = False

    metadata = [("x-forwarded-for", xff)] if xff else None
    digest = hashlib.sha256()
    total = 0
    status = "OK"
    try:
        for hunk in call(requests(), metadata=metadata, timeout=60):
            digest.update(hunk.data)
            total += len(hunk.data)
    except grpc.RpcError as e:
        status = e.code().name
        print("details=%s" % (e.details() or "").replace(" ", "_"), flush=True)
    print("sent=%s received=%s bytes=%d status=%s" % (
        hashlib.sha256(data).hexdigest(), digest.hexdigest(), total, status), flush=True)


def main():
    if sys.argv[1] == "server":
        serve(int(sys.argv[2]), sys.argv[3], *sys.argv[4:6])
    else:
        args = sys.argv[5:]
        ca, server_name, xff = None, None, None
        if len(args) >= 2:
            ca, server_name = args[0], args[1]
            args = args[2:]
        if args:
            xff = args[0]
        client(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), ca, server_name, xff)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scripted stand-in for the core's gRPC server, on python3-grpcio with generic handlers.

  core_peer.py PY_DIR PORT CA CERT KEY RECORD SCRIPT

Serves "qcore.Core" and "hello.Hello" over TLS on 127.0.0.1:PORT, asking every client for a
certificate of CA. Every call appends one JSON line to RECORD:
  {"method": name, "fields": [numbers of the request's set fields], "request": {field: value},
   "deadline": seconds left or null, "metadata": [keys]}
SCRIPT (a JSON object, read again at every call; missing means no script) maps a method name to
  {"delay": s, "error": [code number, details], "raw": "hex bytes sent as the response",
   "response": {fields}, "responses": [{fields}, ...] (streams), "hold": true (a stream stays
   open until cancelled), "end_error": [code, details] (a stream ends with it)}
Without a script entry a method answers its response message's defaults; SayHello answers
"Hello, " + name and a fixed build; Parse with a config_path copies temp_path (or config_path
itself) onto config_path (mode 0600, through a rename) and answers OK with the text. Prints "listening" once serving.
"""

import json
import os
import sys
import threading
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from v2.hello import hello_pb2  # noqa: E402
from v2.qcommon import common_pb2  # noqa: E402
from v2.qcore import qcore_pb2  # noqa: E402

BUILD = "0123456789abcdef" * 4

UNARY = {
    "Start": (qcore_pb2.StartRequest, qcore_pb2.CoreInfoResponse),
    "Restart": (qcore_pb2.StartRequest, qcore_pb2.CoreInfoResponse),
    "Stop": (common_pb2.Empty, qcore_pb2.CoreInfoResponse),
    "ChangeQuarnVPNSettings": (qcore_pb2.ChangeQuarnVPNSettingsRequest,
                               qcore_pb2.CoreInfoResponse),
    "Parse": (qcore_pb2.ParseRequest, qcore_pb2.ParseResponse),
    "SelectOutbound": (qcore_pb2.SelectOutboundRequest, common_pb2.Response),
    "UrlTest": (qcore_pb2.UrlTestRequest, common_pb2.Response),
    "GenerateWarpConfig": (qcore_pb2.GenerateWarpConfigRequest, qcore_pb2.WarpGenerationResponse),
}
STREAMS = {
    "CoreInfoListener": qcore_pb2.CoreInfoResponse,
    "LogListener": qcore_pb2.LogMessage,
    "GetSystemInfo": qcore_pb2.SystemInfo,
    "OutboundsInfo": qcore_pb2.OutboundGroupList,
    "MainOutboundsInfo": qcore_pb2.OutboundGroupList,
}

record_lock = threading.Lock()
# Calls so far per method and sequence, for scripts with a "sequence": the n-th call answers as
# its n-th entry, the last entry answering every later call; a new sequence starts from its first.
call_counts = {}


def script_for(name):
    try:
        with open(sys.argv[7]) as f:
            return json.load(f).get(name, {})
    except (OSError, ValueError):
        return {}


def record(name, request, context):
    left = context.time_remaining()
    line = {
        "method": name,
        "fields": sorted(f.number for f, _ in request.ListFields()),
        "request": json_format.MessageToDict(request, preserving_proto_field_name=True),
        "deadline": left if left is not None and left < 1e6 else None,
        "metadata": sorted(k for k, _ in context.invocation_metadata()),
    }
    with record_lock, open(sys.argv[6], "a") as f:
        f.write(json.dumps(line) + "\n")


def fail(context, error):
    context.abort(grpc.StatusCode(next(c for c in grpc.StatusCode if c.value[0] == error[0])),
                  error[1])


def serialize(message):
    return message if isinstance(message, bytes) else message.SerializeToString()


def unary(name, response_class):
    def handle(request, context):
        record(name, request, context)
        s = script_for(name)
        if "sequence" in s:
            counted = (name, json.dumps(s["sequence"], sort_keys=True))
            with record_lock:
                n = call_counts.get(counted, 0)
                call_counts[counted] = n + 1
            s = s["sequence"][min(n, len(s["sequence"]) - 1)]
        if s.get("delay"):
            time.sleep(s["delay"])
        if "error" in s:
            fail(context, s["error"])
        if "raw" in s:
            return bytes.fromhex(s["raw"])
        if name == "SayHello" and "response" not in s:
            return hello_pb2.HelloResponse(message="Hello, " + request.name, core_lib_build=BUILD)
        if name == "Parse" and "response" not in s and request.config_path:
            return parse(request)
        return json_format.ParseDict(s.get("response", {}), response_class())
    return handle


def parse(request):
    """Converts as the core does, the conversion being a copy: reads temp_path (config_path when
    it is empty) and writes config_path with mode 0600 through a rename."""
    try:
        with open(request.temp_path or request.config_path, encoding="utf-8") as f:
            text = f.read()
        work = request.config_path + ".peer"
        fd = os.open(work, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(work, request.config_path)
    except OSError as error:
        return qcore_pb2.ParseResponse(response_code=common_pb2.FAILED, message=str(error))
    return qcore_pb2.ParseResponse(response_code=common_pb2.OK, content=text)


def stream(name, response_class):
    def handle(request, context):
        record(name, request, context)
        s = script_for(name)
        if "error" in s:
            fail(context, s["error"])
        for item in s.get("responses", []):
            if isinstance(item, dict) and "delay" in item:
                time.sleep(item["delay"])
                continue
            if isinstance(item, str):
                yield bytes.fromhex(item)
            else:
                yield json_format.ParseDict(item, response_class())
        if s.get("hold"):
            done = threading.Event()
            context.add_callback(done.set)
            done.wait()
            return
        if "end_error" in s:
            fail(context, s["end_error"])
    return handle


def main():
    core = {}
    for name, (req, resp) in UNARY.items():
        core[name] = grpc.unary_unary_rpc_method_handler(
            unary(name, resp), request_deserializer=req.FromString,
            response_serializer=serialize)
    for name, resp in STREAMS.items():
        core[name] = grpc.unary_stream_rpc_method_handler(
            stream(name, resp), request_deserializer=common_pb2.Empty.FromString,
            response_serializer=serialize)
    hello = {"SayHello": grpc.unary_unary_rpc_method_handler(
        unary("SayHello", hello_pb2.HelloResponse),
        request_deserializer=hello_pb2.HelloRequest.FromString, response_serializer=serialize)}

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("qcore.Core", core),
                                     grpc.method_handlers_generic_handler("hello.Hello", hello)))
    with open(sys.argv[3], "rb") as f:
        ca = f.read()
    with open(sys.argv[4], "rb") as f:
        chain = f.read()
    with open(sys.argv[5], "rb") as f:
        key = f.read()
    creds = grpc.ssl_server_credentials([(key, chain)], root_certificates=ca,
                                        require_client_auth=True)
    server.add_secure_port("127.0.0.1:%d" % int(sys.argv[2]), creds)
    server.start()
    print("listening", flush=True)
    # The process that loaded the fake core owns this peer: it ends with it, even when that
    # process is killed before it can stop the peer.
    owner = os.getppid()
    while os.getppid() == owner:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()

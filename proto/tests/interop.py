#!/usr/bin/python3
"""Reads what the C++ side encoded with python3-protobuf's own code for the same schemas.

  interop.py GENERATED_DIR OUTBOUND_INFO_FILE  -> prints facts about the decoded message and the
                                                  JSON form of a WarpWireguardConfig
"""
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
from v2.qcore import qcore_pb2  # noqa: E402

info = qcore_pb2.OutboundInfo()
with open(sys.argv[2], "rb") as f:
    info.ParseFromString(f.read())
print("ipinfo", info.HasField("ipinfo"))
print("group_selected_outbound", info.HasField("group_selected_outbound"))
print("nested_ipinfo", info.group_selected_outbound.HasField("ipinfo"))
print("nested_tag", info.group_selected_outbound.tag)
print("is_secure", info.is_secure)

config = qcore_pb2.WarpWireguardConfig(private_key="k", local_address_ipv4="172.16.0.2/32",
                                       local_address_ipv6="", peer_public_key="p", client_id="c")
print("json", json_format.MessageToJson(config, indent=None, sort_keys=True))

#!/usr/bin/python3
"""The python side of the proxies-list benchmark (python3-protobuf, as python3-grpcio uses it).

  proxy_list_decode.py PY_DIR LIST_A LIST_B COUNT

Decodes the two serialised OutboundGroupList files alternately COUNT times and prints the mean
time per list: us_per_list=<microseconds> items=<members of the first group>
"""
import sys
import time

sys.path.insert(0, sys.argv[1])
from v2.qcore import qcore_pb2  # noqa: E402

lists = [open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()]
count = int(sys.argv[4])
items = 0
start = time.perf_counter()
for i in range(count):
    message = qcore_pb2.OutboundGroupList()
    message.ParseFromString(lists[i % 2])
    items = len(message.items[0].items)
elapsed = time.perf_counter() - start
print("us_per_list=%.1f items=%d" % (elapsed / count * 1e6, items))

#!/usr/bin/env bash
# The import of 1,000 and 5,000 share links beside `v2ray -test -config` on 5,000 vmess outbounds.
#   bench/profile_import_v2ray.sh build/release/bench/profile_import_bench
# Each size runs in a process of its own, so its peak resident memory is its own. Both sides
# report the best of three runs.
set -euo pipefail
bench=${1:?usage: profile_import_v2ray.sh <profile_import_bench binary>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in 1000 5000; do
  QUARN_PROFILE_IMPORT_DOCS=$tmp /usr/bin/time -f "%M" -o "$tmp/rss-$n" "$bench" \
    --benchmark_filter="BM_ImportSubscription/$n\$" --benchmark_format=json \
    --benchmark_repetitions=3 > "$tmp/bench-$n.json"
  ms=$(jq '[.benchmarks[]|select(.run_type=="iteration")|.real_time]|min|.*10|round/10' "$tmp/bench-$n.json")
  echo "import of $n share links: ${ms} ms (best of 3), peak resident memory $(( $(cat "$tmp/rss-$n") / 1024 )) MiB"
done
# The same 5,000 servers as a v2ray configuration.
python3 - "$tmp/v2ray.json" <<'PY'
import json, sys
outbounds = [{"tag": "vmess %d" % i, "protocol": "vmess",
              "settings": {"vnext": [{"address": "s%d.example.net" % i, "port": 10000 + i % 50000,
                                      "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811",
                                                 "alterId": 0, "security": "auto"}]}]},
              "streamSettings": {"network": "ws",
                                 "wsSettings": {"path": "/ws", "headers": {"Host": "s.example.net"}}}}
             for i in range(5000)]
json.dump({"log": {"loglevel": "warning"}, "outbounds": outbounds}, open(sys.argv[1], "w"))
PY
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$tmp/rss-v2ray" v2ray -test -config "$tmp/v2ray.json" > /dev/null
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
echo "v2ray -test -config, 5000 vmess outbounds: ${best} ms (best of 3), peak resident memory $(( $(cat "$tmp/rss-v2ray") / 1024 )) MiB"

#!/usr/bin/env bash
# BuildConfigJson on 5,000 profile outbounds beside `jq .` on the same documents.
#   bench/config_build_jq.sh build/release/bench/config_build_bench
# Prints the builder's time per build (from config_build_bench), jq's time on the profile and on
# the built configuration, and the builder process's peak resident memory.
set -euo pipefail
bench=${1:?usage: config_build_jq.sh <config_build_bench binary>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
QUARN_CONFIG_BUILD_DOCS=$tmp /usr/bin/time -f "%M" -o "$tmp/rss" "$bench" \
  --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  > "$tmp/bench.json"
build_ms=$(jq '[.benchmarks[]|select(.aggregate_name=="median")][0].real_time' "$tmp/bench.json")
time_jq() {
  local best=""
  for _ in 1 2 3 4 5; do
    local start end ms
    start=$(date +%s%N)
    jq . "$1" > /dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "scale=1; $best / 1000" | bc
}
echo "BuildConfigJson, 5000 outbounds: ${build_ms} ms (median of 5)"
echo "jq . on the profile ($(stat -c %s "$tmp/profile.json") bytes): $(time_jq "$tmp/profile.json") ms (best of 5)"
echo "jq . on the built configuration ($(stat -c %s "$tmp/built.json") bytes): $(time_jq "$tmp/built.json") ms (best of 5)"
echo "peak resident memory of the bench process: $(( $(cat "$tmp/rss") / 1024 )) MiB"

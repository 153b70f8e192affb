#!/usr/bin/env bash
# The JSON editor's benchmark beside `jq .` on the same 5,000-outbound document.
#   bench/json_editor_jq.sh build/release/bench/json_editor_bench
set -euo pipefail
bench=${1:?usage: json_editor_jq.sh <json_editor_bench binary>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
QUARN_JSON_EDITOR_DOC=$tmp/doc.json "$bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json > "$tmp/bench.json"
jq -r '.benchmarks[]|select(.aggregate_name=="median")|"\(.run_name): \(.real_time) ms (median of 5)"' \
  "$tmp/bench.json"
best=""
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  jq . "$tmp/doc.json" > /dev/null
  end=$(date +%s%N)
  us=$(( (end - start) / 1000 ))
  if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
done
echo "jq . on the document ($(stat -c %s "$tmp/doc.json") bytes): $(echo "scale=1; $best / 1000" | bc) ms (best of 5)"

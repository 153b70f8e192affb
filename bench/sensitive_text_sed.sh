#!/usr/bin/env bash
# The same 200-byte log lines as sensitive_text_bench, through
#   sed -E 's#https?://[^ ]+#[REDACTED URL]#g'
# Prints lines a second, for the ratio to the filter's BM_LogLines.
set -euo pipefail
lines=${1:-1000000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$lines" > "$tmp/in" <<'PY'
import sys
n = int(sys.argv[1])
for i in range(n):
    j = i % 1000
    line = "[%d 12ms] outbound/direct[direct]: " % (1000 + j)
    if j % 2 == 0:
        line += "GET https://cdn%d.example.net/assets/app.js?v=%d status 200 " % (j, j * 7919)
    else:
        line += "inbound connection from 127.0.0.1:%d to www.example.com:443 routed by rule domain_suffix " % (40000 + j)
    print((line + "x" * 200)[:200])
PY
start=$(date +%s.%N)
sed -E 's#https?://[^ ]+#[REDACTED URL]#g' "$tmp/in" > /dev/null
end=$(date +%s.%N)
python3 -c "import sys; n=$lines; t=$end-$start; print('sed: %d lines in %.3f s = %.0f lines/s' % (n, t, n/t))"

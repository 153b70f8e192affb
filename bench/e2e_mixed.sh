#!/usr/bin/env bash
# End-to-end throughput of the mixed inbound: curl downloads a 1 GiB file from nginx on
# loopback, directly and through tarvex-run (mixed inbound -> direct outbound) over SOCKS 5,
# plain HTTP proxying and HTTP CONNECT. Prints MB/s (10^6 bytes per second) per road, the best
# of RUNS runs each, and the ratio to the direct download.
#
#   bench/e2e_mixed.sh [PATH_TO_TARVEX_RUN]    (default: the release preset's build)
#   RUNS=5 SIZE=1G bench/e2e_mixed.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BINARY=${1:-build/release/tests/tools/tarvex-run/tarvex-run}
RUNS=${RUNS:-3}
SIZE=${SIZE:-1G}
[ -x "$BINARY" ] || { echo "no tarvex-run at $BINARY (build the release preset first)" >&2; exit 1; }

. bench/e2e_common.sh

truncate -s "$SIZE" "$work/blob"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

proxy_port=$(free_port)
cat >"$work/config.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $proxy_port}],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
EOF
"$BINARY" -c "$work/config.json" 2>"$work/engine.log" &
pids+=($!)
wait_port "$nginx_port"
wait_port "$proxy_port"

url="http://127.0.0.1:$nginx_port/blob"
best() {
  local top=0
  for _ in $(seq "$RUNS"); do
    local speed
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
    top=$(python3 -c "print(max($top, $speed))")
  done
  echo "$top"
}

direct=$(best)
printf '%-14s %10s %8s\n' road MB/s ratio
report() {
  python3 -c "print('%-14s %10.1f %8.2f' % ('$1', $2 / 1e6, $2 / $direct))"
}
report direct "$direct"
report socks5 "$(best -x "socks5h://127.0.0.1:$proxy_port")"
report http "$(best -x "http://127.0.0.1:$proxy_port")"
report http-connect "$(best -p -x "http://127.0.0.1:$proxy_port")"

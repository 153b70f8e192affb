#!/usr/bin/env bash
# End-to-end Shadowsocks client benchmark on loopback, in one run:
#   curl -> tarvex-run (mixed inbound -> shadowsocks outbound) -> ss-server -> nginx
#   curl -> ss-local                                            -> ss-server -> nginx
#   curl -> v2ray (socks inbound -> shadowsocks outbound)       -> ss-server -> nginx
# for aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305, with 1 and 8 parallel downloads.
# Prints MB/s and the client process's CPU seconds per GB (utime + stime from /proc/PID/stat),
# and the ratios of tarvex-run to ss-local and to v2ray. ss-server is single-threaded and
# bounds every row.
#
# usage: bench/shadowsocks_e2e.sh PATH/TO/tarvex-run [MEGABYTES_PER_ROW]
# The environment may narrow a run: METHODS, CLIENTS and STREAMS (space-separated lists, e.g.
# CLIENTS=tarvex STREAMS=1); rows of a client left out print 0 and no ratio.
# Build tarvex-run in a Release tree first (cmake -DCMAKE_BUILD_TYPE=Release; target
# tarvex-run). Needs nginx, ss-server, ss-local, v2ray and curl (scripts/install-deps.sh).
set -euo pipefail

TVX=${1:?usage: $0 PATH/TO/tarvex-run [MEGABYTES_PER_ROW]}
SIZE_MB=${2:-2048}
read -ra METHODS <<<"${METHODS:-aes-128-gcm aes-256-gcm chacha20-ietf-poly1305}"
read -ra CLIENTS <<<"${CLIENTS:-tarvex ss-local v2ray}"
read -ra STREAM_COUNTS <<<"${STREAMS:-1 8}"
PASSWORD=bench-password
TICKS=$(getconf CLK_TCK)

. "$(dirname "$0")/e2e_common.sh"

# nginx with one file per stream count: 8 streams share the row's bytes.
nginx_port=$(free_port)
truncate -s "${SIZE_MB}M" "$work/s1.bin"
truncate -s "$((SIZE_MB / 8))M" "$work/s8.bin"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 256; }
http { access_log off; sendfile on; client_body_temp_path $work; proxy_temp_path $work;
  fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

start_client() {  # client method ss_port listen_port -> pid on stdout
  local client=$1 method=$2 ss_port=$3 port=$4
  case $client in
    tarvex)
      cat >"$work/tarvex.json" <<CONF
{"log":{"level":"warn"},
 "inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":$port}],
 "outbounds":[{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":$ss_port,
   "method":"$method","password":"$PASSWORD"}],
 "route":{"final":"ss"}}
CONF
      "$TVX" -c "$work/tarvex.json" >"$work/tarvex.log" 2>&1 &
      ;;
    ss-local)
      ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$port" -k "$PASSWORD" -m "$method" \
        >"$work/ss-local.log" 2>&1 &
      ;;
    v2ray)
      cat >"$work/v2ray.json" <<CONF
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":$port,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
   "port":$ss_port,"method":"$method","password":"$PASSWORD"}]}}]}
CONF
      v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
      ;;
  esac
  echo $!
}

# One row: prints "MB/s cpu_s_per_GB user_s_per_GB".
measure() {  # pid port streams
  local pid=$1 port=$2 streams=$3 file bytes
  if [ "$streams" = 1 ]; then file=s1.bin; else file=s8.bin; fi
  bytes=$(( $(stat -c %s "$work/$file") * streams ))
  local cpu0 user0 t0 t1 cpu1 user1
  cpu0=$(cpu_ticks "$pid")
  user0=$(user_ticks "$pid")
  t0=$(date +%s.%N)
  fetch_parallel "$port" "$streams" "$file"
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "$pid")
  user1=$(user_ticks "$pid")
  awk -v b="$bytes" -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" -v u0="$user0" \
    -v u1="$user1" -v hz="$TICKS" 'BEGIN { printf "%.1f %.3f %.3f\n", b / 1e6 / (t1 - t0),
      (c1 - c0) / hz / (b / 1e9), (u1 - u0) / hz / (b / 1e9) }'
}

declare -A result
for method in "${METHODS[@]}"; do
  ss_port=$(free_port)
  ss-server -s 127.0.0.1 -p "$ss_port" -k "$PASSWORD" -m "$method" >"$work/ss-server.log" 2>&1 &
  ss_pid=$!
  pids+=("$ss_pid")
  wait_port "$ss_port"
  for client in "${CLIENTS[@]}"; do
    port=$(free_port)
    pid=$(start_client "$client" "$method" "$ss_port" "$port")
    pids+=("$pid")
    wait_port "$port"
    for streams in "${STREAM_COUNTS[@]}"; do
      result[$method,$client,$streams]=$(measure "$pid" "$port" "$streams")
    done
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
  kill "$ss_pid"
  wait "$ss_pid" 2>/dev/null || true
done

# tvx: tarvex-run, ssl: ss-local, v2: v2ray; MB/s of the row, CPU s/GB of the client process
# (and of tarvex-run the user-space part), and tarvex-run's CPU per GB as a fraction of the
# other two's.
printf '%-24s %7s | %9s %9s %9s | %8s %8s %8s %8s | %7s %7s\n' method streams \
  "tvx MB/s" "ssl MB/s" "v2 MB/s" "tvx s/GB" "tvx usr" "ssl s/GB" "v2 s/GB" "cpu/ssl" "cpu/v2"
for method in "${METHODS[@]}"; do
  for streams in "${STREAM_COUNTS[@]}"; do
    read -r tm tc tu <<<"${result[$method,tarvex,$streams]:-0 0 0}"
    read -r lm lc _ <<<"${result[$method,ss-local,$streams]:-0 0 0}"
    read -r vm vc _ <<<"${result[$method,v2ray,$streams]:-0 0 0}"
    awk -v m="$method" -v s="$streams" -v tm="$tm" -v tc="$tc" -v tu="$tu" -v lm="$lm" \
      -v lc="$lc" -v vm="$vm" -v vc="$vc" 'BEGIN {
        printf "%-24s %7s | %9.1f %9.1f %9.1f | %8.3f %8.3f %8.3f %8.3f | %7.2f %7.2f\n",
          m, s, tm, lm, vm, tc, tu, lc, vc, (lc > 0 ? tc / lc : 0), (vc > 0 ? tc / vc : 0) }'
  done
done

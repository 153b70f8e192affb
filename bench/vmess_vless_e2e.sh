#!/usr/bin/env bash
# End-to-end VMess and VLESS client benchmark on loopback, in one run:
#   curl -> tarvex-run (mixed inbound -> vmess/vless outbound) -> v2ray server -> nginx
#   curl -> v2ray      (socks inbound -> vmess/vless outbound) -> v2ray server -> nginx
# VMess with aes-128-gcm, VLESS without flow; each over plain TCP, over WebSocket (path /ws)
# and over TLS. Per row: MB/s of one download and of 8 parallel downloads, connections per
# second (small requests, one connection each, 8 at a time), the client process's CPU seconds
# per GB over both downloads (utime + stime from /proc/PID/stat), the v2ray server's CPU use
# during the 8-stream download (100 = one core busy), and the ratios of tarvex-run to v2ray.
#
# usage: bench/vmess_vless_e2e.sh PATH/TO/tarvex-run [MEGABYTES_PER_ROW] [CONNECTIONS]
# Build tarvex-run in a Release tree first (cmake -DCMAKE_BUILD_TYPE=Release; target
# tarvex-run). Needs nginx, v2ray, openssl and curl (scripts/install-deps.sh).
set -euo pipefail

TVX=${1:?usage: $0 PATH/TO/tarvex-run [MEGABYTES_PER_ROW] [CONNECTIONS]}
SIZE_MB=${2:-1024}
CONNS=${3:-400}
PROTOCOLS=(vmess vless)
TRANSPORTS=(tcp ws tls)
CLIENTS=(tarvex v2ray)
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
TICKS=$(getconf CLK_TCK)

. "$(dirname "$0")/e2e_common.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=example.test \
  -addext subjectAltName=DNS:example.test >/dev/null 2>&1

nginx_port=$(free_port)
truncate -s "${SIZE_MB}M" "$work/s1.bin"
truncate -s "$((SIZE_MB / 8))M" "$work/s8.bin"
echo x >"$work/c.bin"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_timeout 0; client_body_temp_path $work;
  proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

# v2ray's stream settings for a transport, on the server or the client side.
stream_settings() {  # transport side
  case $1 in
    tcp) echo '{"network":"tcp"}' ;;
    ws) echo '{"network":"ws","wsSettings":{"path":"/ws"}}' ;;
    tls)
      if [ "$2" = server ]; then
        echo "{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$work/cert.pem\",\"keyFile\":\"$work/key.pem\"}]}}"
      else
        echo '{"network":"tcp","security":"tls","tlsSettings":{"serverName":"example.test","allowInsecure":true}}'
      fi
      ;;
  esac
}

start_server() {  # protocol transport port -> pid
  local protocol=$1 transport=$2 port=$3 settings
  if [ "$protocol" = vmess ]; then
    settings="{\"clients\":[{\"id\":\"$UUID\",\"alterId\":0}]}"
  else
    settings="{\"clients\":[{\"id\":\"$UUID\"}],\"decryption\":\"none\"}"
  fi
  cat >"$work/server.json" <<CONF
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":$port,"protocol":"$protocol","settings":$settings,
   "streamSettings":$(stream_settings "$transport" server)}],
 "outbounds":[{"protocol":"freedom"}]}
CONF
  v2ray -config "$work/server.json" >"$work/server.log" 2>&1 &
  echo $!
}

start_client() {  # client protocol transport server_port listen_port -> pid
  local client=$1 protocol=$2 transport=$3 server_port=$4 port=$5
  case $client in
    tarvex)
      local extra=""
      [ "$protocol" = vmess ] && extra=",\"security\":\"aes-128-gcm\""
      [ "$protocol" = vless ] && extra=",\"packet_encoding\":\"\""
      [ "$transport" = ws ] && extra="$extra,\"transport\":{\"type\":\"ws\",\"path\":\"/ws\"}"
      [ "$transport" = tls ] &&
        extra="$extra,\"tls\":{\"enabled\":true,\"server_name\":\"example.test\",\"insecure\":true}"
      cat >"$work/tarvex.json" <<CONF
{"log":{"level":"warn"},
 "inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":$port}],
 "outbounds":[{"type":"$protocol","tag":"p","server":"127.0.0.1","server_port":$server_port,
   "uuid":"$UUID"$extra}],
 "route":{"final":"p"}}
CONF
      "$TVX" -c "$work/tarvex.json" >"$work/tarvex.log" 2>&1 &
      ;;
    v2ray)
      local user
      if [ "$protocol" = vmess ]; then
        user="{\"id\":\"$UUID\",\"alterId\":0,\"security\":\"aes-128-gcm\"}"
      else
        user="{\"id\":\"$UUID\",\"encryption\":\"none\"}"
      fi
      cat >"$work/v2ray.json" <<CONF
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":$port,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"$protocol","settings":{"vnext":[{"address":"127.0.0.1",
   "port":$server_port,"users":[$user]}]},"streamSettings":$(stream_settings "$transport" client)}]}
CONF
      v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
      ;;
  esac
  echo $!
}

# One download run: prints "MB/s bytes cpu_ticks server_percent".
download() {  # pid server_pid port streams
  local pid=$1 server_pid=$2 port=$3 streams=$4 file bytes
  if [ "$streams" = 1 ]; then file=s1.bin; else file=s8.bin; fi
  bytes=$(($(stat -c %s "$work/$file") * streams))
  local cpu0 scpu0 t0 t1 cpu1 scpu1
  cpu0=$(cpu_ticks "$pid")
  scpu0=$(cpu_ticks "$server_pid")
  t0=$(date +%s.%N)
  fetch_parallel "$port" "$streams" "$file"
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "$pid")
  scpu1=$(cpu_ticks "$server_pid")
  awk -v b="$bytes" -v t0="$t0" -v t1="$t1" -v c="$((cpu1 - cpu0))" -v s="$((scpu1 - scpu0))" \
    -v hz="$TICKS" 'BEGIN { printf "%.1f %d %d %.0f\n", b / 1e6 / (t1 - t0), b, c,
      100 * s / hz / (t1 - t0) }'
}

# Connections per second: CONNS small requests in 8 curl processes, one connection each.
connections() {  # port
  local port=$1 per=$((CONNS / 8)) t0 t1 urls=()
  for _ in $(seq "$per"); do urls+=("http://127.0.0.1:$nginx_port/c.bin"); done
  t0=$(date +%s.%N)
  local curls=()
  for _ in $(seq 8); do
    curl -s --fail -x "socks5h://127.0.0.1:$port" -H 'Connection: close' \
      "${urls[@]}" >/dev/null &
    curls+=($!)
  done
  for c in "${curls[@]}"; do wait "$c"; done
  t1=$(date +%s.%N)
  awk -v n="$((per * 8))" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f\n", n / (t1 - t0) }'
}

declare -A result
for protocol in "${PROTOCOLS[@]}"; do
  for transport in "${TRANSPORTS[@]}"; do
    server_port=$(free_port)
    server_pid=$(start_server "$protocol" "$transport" "$server_port")
    pids+=("$server_pid")
    wait_port "$server_port"
    for client in "${CLIENTS[@]}"; do
      port=$(free_port)
      pid=$(start_client "$client" "$protocol" "$transport" "$server_port" "$port")
      pids+=("$pid")
      wait_port "$port"
      read -r m1 b1 c1 _ <<<"$(download "$pid" "$server_pid" "$port" 1)"
      read -r m8 b8 c8 s8 <<<"$(download "$pid" "$server_pid" "$port" 8)"
      cps=$(connections "$port")
      cpu=$(awk -v c="$((c1 + c8))" -v b="$((b1 + b8))" -v hz="$TICKS" \
        'BEGIN { printf "%.3f", c / hz / (b / 1e9) }')
      result[$protocol,$transport,$client]="$m1 $m8 $cps $cpu $s8"
      kill "$pid"
      wait "$pid" 2>/dev/null || true
    done
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  done
done

# tvx: tarvex-run, v2: v2ray as the client. srv%: the server's CPU during tarvex's 8-stream run.
printf '%-12s | %8s %8s %5s | %8s %8s %5s | %6s %6s %5s | %7s %7s %5s | %5s\n' row \
  "tvx 1x" "v2 1x" ratio "tvx 8x" "v2 8x" ratio "tvx c/s" "v2 c/s" ratio \
  "tvx s/GB" "v2 s/GB" ratio "srv%"
for protocol in "${PROTOCOLS[@]}"; do
  for transport in "${TRANSPORTS[@]}"; do
    read -r t1 t8 tc tcpu ts <<<"${result[$protocol,$transport,tarvex]}"
    read -r v1 v8 vc vcpu _ <<<"${result[$protocol,$transport,v2ray]}"
    awk -v row="$protocol/$transport" -v t1="$t1" -v t8="$t8" -v tc="$tc" -v tcpu="$tcpu" \
      -v ts="$ts" -v v1="$v1" -v v8="$v8" -v vc="$vc" -v vcpu="$vcpu" 'BEGIN {
        printf "%-12s | %8.1f %8.1f %5.2f | %8.1f %8.1f %5.2f | %6d %6d %5.2f | %7.3f %7.3f %5.2f | %5d\n",
          row, t1, v1, t1 / v1, t8, v8, t8 / v8, tc, vc, tc / vc, tcpu, vcpu,
          (vcpu > 0 ? tcpu / vcpu : 0), ts }'
  done
done

#!/usr/bin/env bash
# Side-by-side benchmark of the mixed inbound (-> direct outbound) against v2ray (socks ->
# freedom) and microsocks, all on loopback in front of one nginx. Every road is the same: curl
# (or a storm of short requests) <- nginx through SOCKS 5.
#
# It first prints the throughput of tarvex-run alone, directly and over SOCKS 5, plain HTTP
# proxying and HTTP CONNECT (MB/s, the best of RUNS runs, with the ratio to the direct
# download). Then one table, a row per measure, each with the three proxies, our ratio to each
# peer and the goal:
#   - time to listen (ms from the fork to an accepted connect) and idle RSS 1 s after it, with
#     the idle RSS split into the program file, the libraries and anonymous memory;
#   - new connections per second (STORM_CLIENTS clients doing short requests for
#     STORM_SECONDS, the median of RUNS rounds) and the proxy's CPU per connection; ours also
#     with 4 and 8 event loops (TARVEX_IO_LOOPS) beside one per processor, and a few lines
#     against the floor, bench/bare_relay.c on one thread and on one per processor;
#   - MB/s and the proxy's CPU seconds per GB with 1, 8, 32 and 128 streams at once;
#   - descriptors and RSS per held idle tunnel at 1,000 and 9,000 tunnels (bench/held_tunnels.py;
#     HELD_TUNNELS names another copy of it).
# When qcore-dev is built (QCORE_DEV), the core's default built configuration runs beside them
# ("built": the builder's mixed-in with sniffing and destination override, its rules, DNS and
# groups, one direct profile outbound) in the connection and stream rounds, and a last table
# sets it against the mixed -> direct road (goals: >= 0.8x its conn/s, >= 0.9x its single-stream
# MB/s).
# BASELINE names another tarvex-run (an earlier build, say): it runs the same configuration
# beside ours in the listen, connection and stream rounds, and a last table sets this build
# against it, row by row.
# The whole run is bounded by LIMIT seconds; every process it starts is ended by its PID.
#
#   bench/e2e_mixed.sh [PATH_TO_TARVEX_RUN]    (default: the release preset's build)
#   QCORE_DEV=build/release/tests/tools/qcore-dev/qcore-dev bench/e2e_mixed.sh
#   RUNS=5 SIZE=1G STREAM_TOTAL=2G STORM_SECONDS=3 STORM_CLIENTS=16 bench/e2e_mixed.sh
#   BASELINE=/tmp/before/tarvex-run bench/e2e_mixed.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BINARY=${1:-build/release/tests/tools/tarvex-run/tarvex-run}
RUNS=${RUNS:-3}
SIZE=${SIZE:-1G}
STREAM_TOTAL=${STREAM_TOTAL:-2G}
STREAMS=${STREAMS:-"1 8 32 128"}
STORM_SECONDS=${STORM_SECONDS:-3}
STORM_CLIENTS=${STORM_CLIENTS:-16}
HELD=${HELD:-"1000 9000"}
HELD_TUNNELS=${HELD_TUNNELS:-bench/held_tunnels.py}
LIMIT=${LIMIT:-900}
QCORE_DEV=${QCORE_DEV:-build/release/tests/tools/qcore-dev/qcore-dev}
BASELINE=${BASELINE:-}
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "no tarvex-run at $BASELINE" >&2; exit 1; }
[ -x "$BINARY" ] || { echo "no tarvex-run at $BINARY (build the release preset first)" >&2; exit 1; }
for peer in nginx v2ray microsocks curl cc; do
  command -v "$peer" >/dev/null || { echo "missing $peer (scripts/install-deps.sh)" >&2; exit 1; }
done

# The run ends after LIMIT seconds whatever it is doing; the exit trap then ends the peers.
if [ -z "${E2E_MIXED_BOUNDED:-}" ]; then
  E2E_MIXED_BOUNDED=1 exec timeout --kill-after=20 "$LIMIT" "$0" "$@"
fi
trap 'exit 143' TERM INT

. bench/e2e_common.sh

# 9,000 held tunnels need about 18,000 descriptors in the proxy.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
hz=$(getconf CLK_TCK)
cc -O2 -pthread -o "$work/storm" bench/connection_storm.c
cc -O2 -o "$work/time_to_listen" bench/time_to_listen.c
cc -O2 -pthread -o "$work/bare_relay" bench/bare_relay.c

truncate -s "$SIZE" "$work/blob"
echo small >"$work/small"
start_nginx

# start NAME PORT COMMAND...: starts a proxy, sets ${NAME}_pid and records its time to listen
# and idle RSS.
declare -A value
start() {
  local name=$1 port=$2
  shift 2
  local out
  out=$("$work/time_to_listen" "$work/$name.log" "$port" "$@")
  local pid=${out% *}
  pids+=("$pid")
  printf -v "${name}_pid" '%s' "$pid"
  value[listen_ms,$name]=${out#* }
  sleep 1
  value[idle_rss_mb,$name]=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  idle_rss_split "$pid" >"$work/$name.idle_rss"
}
# idle_rss_split PID: the process's resident memory by kind of mapping (MB): its program file,
# the libraries (and how many are mapped), anonymous memory (heap, stacks, allocator arenas).
idle_rss_split() {
  awk -v exe="$(readlink "/proc/$1/exe")" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      file = $6
      kind = file == exe ? "program" : (file ~ /^\// ? "libraries" : "anonymous")
      if (kind == "libraries" && file ~ /\.so/) seen[file] = 1
    }
    /^Rss:/ { kb[kind] += $2 }
    END {
      n = 0
      for (f in seen) n++
      printf "program %.1f, libraries %.1f (%d mapped), anonymous %.1f\n",
             kb["program"] / 1024, kb["libraries"] / 1024, n, kb["anonymous"] / 1024
    }' "/proc/$1/smaps"
}
stop() {  # PID
  kill "$1" 2>/dev/null || true
  while kill -0 "$1" 2>/dev/null; do sleep 0.05; done
}

tarvex_port=$(free_port)
tarvex_config "$tarvex_port" >"$work/tarvex.json"
v2ray_port=$(free_port)
cat >"$work/v2ray.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $v2ray_port, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
microsocks_port=$(free_port)

start tarvex "$tarvex_port" "$BINARY" -c "$work/tarvex.json"
start v2ray "$v2ray_port" v2ray -config "$work/v2ray.json"
start microsocks "$microsocks_port" microsocks -i 127.0.0.1 -p "$microsocks_port"
proxies=(tarvex v2ray microsocks)
declare -A port=([tarvex]=$tarvex_port [v2ray]=$v2ray_port [microsocks]=$microsocks_port)
declare -A pid=([tarvex]=$tarvex_pid [v2ray]=$v2ray_pid [microsocks]=$microsocks_pid)

# The core's default built configuration, when qcore-dev is there: measured in the connection
# and stream rounds as "built".
extra=()
if [ -x "$QCORE_DEV" ]; then
  port[built]=$(free_port)
  echo '{"outbounds":[{"type":"direct","tag":"A"}]}' >"$work/profile.json"
  "$QCORE_DEV" build --profile "$work/profile.json" --settings \
    "{\"mixed-port\":${port[built]},\"local-dns-port\":$(free_port),\"clash-api-port\":$(free_port)}" \
    >"$work/built.json"
  # Its log and cache files are relative ("data/..."), as in the core's working folder.
  mkdir -p "$work/built/data"
  start built "${port[built]}" sh -c "cd '$work/built' && exec '$(realpath "$BINARY")' -c '$work/built.json'"
  pid[built]=$built_pid
  extra=(built)
fi
# The baseline build, on the same configuration as ours.
if [ -n "$BASELINE" ]; then
  port[baseline]=$(free_port)
  tarvex_config "${port[baseline]}" >"$work/baseline.json"
  start baseline "${port[baseline]}" "$BASELINE" -c "$work/baseline.json"
  pid[baseline]=$baseline_pid
  extra+=(baseline)
fi

# --- Throughput of our roads, as before.
url="http://127.0.0.1:$nginx_port/blob"
best() {
  local top=0
  for _ in $(seq "$RUNS"); do
    local speed
    speed=$(timeout 120 curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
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
report socks5 "$(best -x "socks5h://127.0.0.1:$tarvex_port")"
report http "$(best -x "http://127.0.0.1:$tarvex_port")"
report http-connect "$(best -p -x "http://127.0.0.1:$tarvex_port")"
echo

# --- New connections: rate and CPU per connection, RUNS rounds over the proxies in turn
# (so that a change in the machine's load touches all of them alike), medians reported. Ours
# also with 4 and 8 event loops, each a fresh instance as the one above.
declare -A rates cpus
storm() {  # NAME PORT PID: one round
  local before after out rate done failed
  before=$(cpu_ticks "$3")
  out=$(timeout $((STORM_SECONDS + 30)) "$work/storm" "$2" "$nginx_port" "$STORM_CLIENTS" \
    "$STORM_SECONDS" /small)
  after=$(cpu_ticks "$3")
  read -r rate done failed <<<"$out"
  rates[$1]+=" $rate"
  cpus[$1]+=" $(python3 -c "print(($after - $before) * 1e3 / $hz / max($done, 1))")"
  [ "$failed" = 0 ] || echo "$1: $failed of $((done + failed)) short requests failed" >&2
}
median() { python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "$@"; }
for loops in 4 8; do
  port[tarvex_$loops]=$(free_port)
  tarvex_config "${port[tarvex_$loops]}" >"$work/tarvex-$loops.json"
  out=$(TARVEX_IO_LOOPS=$loops "$work/time_to_listen" "$work/tarvex-$loops.log" \
    "${port[tarvex_$loops]}" "$BINARY" -c "$work/tarvex-$loops.json")
  pid[tarvex_$loops]=${out% *}
  pids+=("${pid[tarvex_$loops]}")
done
# The floor: the least a SOCKS 5 relay does per connection (bench/bare_relay.c), on one thread
# and with a thread per processor.
for threads in 1 "$(nproc)"; do
  port[bare_$threads]=$(free_port)
  "$work/bare_relay" "${port[bare_$threads]}" "$threads" &
  pid[bare_$threads]=$!
  pids+=("$!")
  wait_port "${port[bare_$threads]}"
done
bare=(bare_1 "bare_$(nproc)")
for _ in $(seq "$RUNS"); do
  for p in tarvex tarvex_4 tarvex_8 v2ray microsocks "${bare[@]}" "${extra[@]}"; do
    storm "$p" "${port[$p]}" "${pid[$p]}"
  done
done
for p in tarvex tarvex_4 tarvex_8 v2ray microsocks "${bare[@]}" "${extra[@]}"; do
  # shellcheck disable=SC2086
  value[conn_rate,$p]=$(printf '%.0f' "$(median ${rates[$p]})")
  # shellcheck disable=SC2086
  value[conn_cpu_ms,$p]=$(printf '%.3f' "$(median ${cpus[$p]})")
done
stop "${pid[tarvex_4]}"
stop "${pid[tarvex_8]}"
for p in "${bare[@]}"; do stop "${pid[$p]}"; done

# --- Streams: MB/s and CPU per GB.
total_bytes=$(numfmt --from=iec "$STREAM_TOTAL")
for n in $STREAMS; do
  truncate -s $((total_bytes / n)) "$work/part-$n"
  # Read once before the rounds: the first read of the sparse file fills the page cache, and
  # the proxy measured first would pay for it (about half its rate with one stream).
  cat "$work/part-$n" >/dev/null
  for p in "${proxies[@]}" "${extra[@]}"; do
    before=$(cpu_ticks "${pid[$p]}")
    start_ns=$(date +%s%N)
    fetch_parallel "${port[$p]}" "$n" "part-$n"
    end_ns=$(date +%s%N)
    after=$(cpu_ticks "${pid[$p]}")
    bytes=$((total_bytes / n * n))
    value[mbps_$n,$p]=$(python3 -c "print('%.0f' % ($bytes / (($end_ns - $start_ns) / 1e9) / 1e6))")
    value[cpu_s_gb_$n,$p]=$(python3 -c "print('%.3f' % (($after - $before) / $hz / ($bytes / 1e9)))")
  done
done

# --- Held idle tunnels.
for p in "${proxies[@]}"; do
  if [ ! -f "$HELD_TUNNELS" ]; then
    # HELD TUNNELS: bench/held_tunnels.py is not in this tree yet; these rows stay empty.
    continue
  fi
  # One line per count asked for, in order: "tunnels=N fds_per_tunnel=F rss_kib_per_tunnel=K
  # failed=E" (N: the tunnels that stood).
  read -ra counts <<<"$HELD"
  i=0
  while read -r line; do
    declare -A f=()
    for kv in $line; do f[${kv%%=*}]=${kv#*=}; done
    n=${counts[$i]}
    i=$((i + 1))
    if [ "${f[failed]:-$n}" = 0 ]; then
      value[held_fds_$n,$p]=${f[fds_per_tunnel]}
      value[held_kib_$n,$p]=${f[rss_kib_per_tunnel]}
    else
      echo "$p: ${f[failed]:-all} of $n held tunnels failed" >&2
    fi
  done < <(timeout 300 python3 "$HELD_TUNNELS" "${port[$p]}" "${pid[$p]}" $HELD)
done
[ -f "$HELD_TUNNELS" ] || echo "held tunnels: $HELD_TUNNELS not found, rows left empty" >&2

# --- The table: measure, goal kind, goal text.
rows="$work/rows"
: >"$rows"
row() {  # KEY LABEL GOAL_KIND GOAL_TEXT [OUR_NAME]
  local line="$2"
  for p in "${5:-tarvex}" v2ray microsocks; do line+=$'\t'"${value[$1,$p]:--}"; done
  printf '%s\t%s\t%s\n' "$line" "$3" "$4" >>"$rows"
}
row listen_ms "time to listen (ms)" max:10 "<= 10"
row idle_rss_mb "idle RSS (MB)" max:8 "<= 8"
row conn_rate "conn/s, a loop per processor" rate ">= 1.5x v2ray, > microsocks"
row conn_rate "conn/s, 4 loops" rate ">= 1.5x v2ray, > microsocks" tarvex_4
row conn_rate "conn/s, 8 loops" rate ">= 1.5x v2ray, > microsocks" tarvex_8
row conn_cpu_ms "CPU per connection (ms)" max:0.15 "<= 0.15"
row conn_cpu_ms "CPU per connection, 4 loops" max:0.15 "<= 0.15" tarvex_4
row conn_cpu_ms "CPU per connection, 8 loops" max:0.15 "<= 0.15" tarvex_8
for n in $STREAMS; do
  row "mbps_$n" "MB/s, $n streams" min:peers ">= peers"
  row "cpu_s_gb_$n" "CPU s/GB, $n streams" max:peers "<= peers"
done
for n in $HELD; do
  row "held_fds_$n" "fds per tunnel, $n held" max:2 "<= 2"
  row "held_kib_$n" "RSS KiB per tunnel, $n held" max:10 "<= 10"
done
python3 - "$rows" <<'EOF'
import sys

def num(text):
    try:
        return float(text)
    except ValueError:
        return None

print("%-30s %10s %10s %10s %9s %9s  %-28s %s" % (
    "measure", "tarvex", "v2ray", "microsocks", "/v2ray", "/msocks", "goal", "met"))
for line in open(sys.argv[1]):
    label, ours, v2ray, msocks, kind, goal = line.rstrip("\n").split("\t")
    o, v, m = num(ours), num(v2ray), num(msocks)
    ratio = lambda peer: "%.2f" % (o / peer) if o is not None and peer else "-"
    met = "-"
    if o is not None:
        if kind == "rate" and v and m:
            met = "yes" if o >= 1.5 * v and o > m else "no"
        elif kind.startswith("max:peers") and v and m:
            met = "yes" if o <= min(v, m) else "no"
        elif kind.startswith("min:peers") and v and m:
            met = "yes" if o >= max(v, m) else "no"
        elif kind.startswith("max:"):
            met = "yes" if o <= float(kind[4:]) else "no"
    print("%-30s %10s %10s %10s %9s %9s  %-28s %s" % (
        label, ours, v2ray, msocks, ratio(v), ratio(m), goal, met))
EOF
# The connection rows against the bare relay: what no change of ours can go below on this
# machine (its CPU is nearly all the kernel's: the loopback handshakes and waking the peers).
printf '%-34s %10s %12s %12s %9s\n' "connections against the floor" tarvex "bare, 1" \
  "bare, $(nproc)" "/bare $(nproc)"
for key in conn_rate conn_cpu_ms; do
  label="conn/s"
  [ "$key" = conn_rate ] || label="CPU per connection (ms)"
  ours=${value[$key,tarvex]:--}
  floor=${value[$key,bare_$(nproc)]:--}
  printf '%-34s %10s %12s %12s %9s\n' "$label" "$ours" "${value[$key,bare_1]:--}" "$floor" \
    "$(python3 -c "print('%.2f' % ($ours / $floor))" 2>/dev/null || echo -)"
done
echo "idle RSS by mapping (MB):"
for p in tarvex v2ray microsocks; do
  printf '  %-12s %s\n' "$p" "$(cat "$work/$p.idle_rss" 2>/dev/null || echo -)"
done

# --- The built configuration against the mixed -> direct road.
if [ -n "${pid[built]:-}" ]; then
  echo
  python3 - <<EOF
rows = [
    ("time to listen (ms)", "${value[listen_ms,built]:-}", "${value[listen_ms,tarvex]:-}",
     "${value[listen_ms,microsocks]:-}", None),
    ("idle RSS (MB)", "${value[idle_rss_mb,built]:-}", "${value[idle_rss_mb,tarvex]:-}",
     "${value[idle_rss_mb,microsocks]:-}", None),
    ("conn/s, $STORM_CLIENTS clients", "${value[conn_rate,built]:-}",
     "${value[conn_rate,tarvex]:-}", "${value[conn_rate,microsocks]:-}", 0.8),
    ("MB/s, 1 stream", "${value[mbps_1,built]:-}", "${value[mbps_1,tarvex]:-}",
     "${value[mbps_1,microsocks]:-}", 0.9),
    # The proxy's own CPU, less moved by the machine's other load than the rates above.
    ("CPU per connection (ms)", "${value[conn_cpu_ms,built]:-}", "${value[conn_cpu_ms,tarvex]:-}",
     "${value[conn_cpu_ms,microsocks]:-}", None),
    ("CPU s/GB, 1 stream", "${value[cpu_s_gb_1,built]:-}", "${value[cpu_s_gb_1,tarvex]:-}",
     "${value[cpu_s_gb_1,microsocks]:-}", None),
]
print("%-24s %10s %14s %10s %9s  %s" % ("built configuration", "built", "mixed->direct",
                                         "microsocks", "/direct", "goal met"))
for label, built, ours, msocks, goal in rows:
    try:
        ratio = float(built) / float(ours)
        text = "%.2f" % ratio
    except ValueError:
        ratio, text = None, "-"
    met = "-"
    if goal is not None and ratio is not None:
        met = ("yes" if ratio >= goal else "no") + " (>= %.1fx)" % goal
    print("%-24s %10s %14s %10s %9s  %s" % (label, built or "-", ours or "-", msocks or "-",
                                              text, met))
EOF
fi

# --- This build against the baseline.
if [ -n "$BASELINE" ]; then
  echo
  rows="$work/baseline-rows"
  : >"$rows"
  for key in listen_ms idle_rss_mb conn_rate conn_cpu_ms; do
    printf '%s\t%s\t%s\n' "$key" "${value[$key,tarvex]:--}" "${value[$key,baseline]:--}" >>"$rows"
  done
  for n in $STREAMS; do
    for key in "mbps_$n" "cpu_s_gb_$n"; do
      printf '%s\t%s\t%s\n' "$key" "${value[$key,tarvex]:--}" "${value[$key,baseline]:--}" >>"$rows"
    done
  done
  python3 - "$rows" "$BINARY" "$BASELINE" <<'EOF'
import sys

labels = {"listen_ms": "time to listen (ms)", "idle_rss_mb": "idle RSS (MB)",
          "conn_rate": "conn/s", "conn_cpu_ms": "CPU per connection (ms)"}
print("%-26s %10s %10s %8s" % ("this build / baseline", "this", "baseline", "ratio"))
for line in open(sys.argv[1]):
    key, ours, base = line.rstrip("\n").split("\t")
    if key.startswith("mbps_"):
        label = "MB/s, %s streams" % key[5:]
    elif key.startswith("cpu_s_gb_"):
        label = "CPU s/GB, %s streams" % key[9:]
    else:
        label = labels[key]
    try:
        ratio = "%.2f" % (float(ours) / float(base))
    except (ValueError, ZeroDivisionError):
        ratio = "-"
    print("%-26s %10s %10s %8s" % (label, ours, base, ratio))
print("this: %s\nbaseline: %s" % (sys.argv[2], sys.argv[3]))
EOF
fi

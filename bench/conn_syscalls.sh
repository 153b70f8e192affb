#!/usr/bin/env bash
# System calls per proxied connection, by call, for one or more builds of tarvex-run side by
# side: each runs examples/mixed.json (warnings only) in front of one nginx, a storm of short
# SOCKS 5 requests (bench/connection_storm.c, STORM_CLIENTS clients for STORM_SECONDS) runs
# through it under `strace -c -f`, and the calls the engine made are divided by the requests
# the storm completed. One column per build, in the order given; a last row sums them.
#
#   bench/conn_syscalls.sh [TARVEX_RUN...]    (default: the release preset's build)
#   bench/conn_syscalls.sh /tmp/before/tarvex-run build/release/tests/tools/tarvex-run/tarvex-run
#   bench/conn_syscalls.sh bare build/release/tests/tools/tarvex-run/tarvex-run
# "bare" in place of a build is the floor, bench/bare_relay.c on one thread.
#
# strace slows every call down, so the storm's rate here says nothing; the counts do. Bounded
# by LIMIT seconds; every process it starts is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then set -- build/release/tests/tools/tarvex-run/tarvex-run; fi
STORM_SECONDS=${STORM_SECONDS:-3}
STORM_CLIENTS=${STORM_CLIENTS:-16}
LIMIT=${LIMIT:-120}
missing=()
for binary in "$@"; do
  [ "$binary" = bare ] || [ -x "$binary" ] || missing+=("no tarvex-run at $binary")
done
for peer in nginx strace cc; do command -v "$peer" >/dev/null || missing+=("missing $peer"); done
if [ ${#missing[@]} -gt 0 ]; then
  printf '%s (scripts/install-deps.sh)\n' "${missing[@]}" >&2
  exit 1
fi

# Bounded: the exit trap of bench/e2e_common.sh ends what was started.
[ -n "${CONN_SYSCALLS_BOUNDED:-}" ] ||
  CONN_SYSCALLS_BOUNDED=1 exec timeout --kill-after=10 "$LIMIT" "$0" "$@"
trap 'exit 143' TERM INT

. bench/e2e_common.sh

cc -O2 -pthread -o "$work/storm" bench/connection_storm.c
cc -O2 -pthread -o "$work/bare" bench/bare_relay.c
echo small >"$work/small"
start_nginx

column=0
for binary in "$@"; do
  column=$((column + 1))
  port=$(free_port)
  if [ "$binary" = bare ]; then
    "$work/bare" "$port" >"$work/tarvex-$column.log" 2>&1 &
  else
    tarvex_config "$port" >"$work/tarvex.json"
    "$binary" -c "$work/tarvex.json" >"$work/tarvex-$column.log" 2>&1 &
  fi
  tarvex_pid=$!
  pids+=("$tarvex_pid")
  wait_port "$port"
  # A first storm starts the loops' threads, which strace then finds.
  "$work/storm" "$port" "$nginx_port" "$STORM_CLIENTS" 1 /small >/dev/null
  strace -c -f -o "$work/counts-$column" -p "$tarvex_pid" 2>/dev/null &
  strace_pid=$!
  pids+=("$strace_pid")
  sleep 0.5
  read -r _ done failed < <("$work/storm" "$port" "$nginx_port" "$STORM_CLIENTS" \
    "$STORM_SECONDS" /small)
  sleep 0.3
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  [ "$failed" = 0 ] || echo "$binary: $failed short requests failed" >&2
  echo "$done" >"$work/done-$column"
  kill "$tarvex_pid" 2>/dev/null || true
  wait "$tarvex_pid" 2>/dev/null || true
done

python3 - "$work" "$@" <<'EOF'
import sys

work, binaries = sys.argv[1], sys.argv[2:]
columns = []
for i in range(1, len(binaries) + 1):
    done = max(int(open(f"{work}/done-{i}").read()), 1)
    calls = {}
    for line in open(f"{work}/counts-{i}"):
        fields = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3]) / done
    columns.append((done, calls))
names = sorted({n for _, c in columns for n in c}, key=lambda n: -columns[-1][1].get(n, 0))
names = [n for n in names if max(c.get(n, 0) for _, c in columns) >= 0.01]
print("%-18s" % "per connection" + "".join(" %12s" % ("build %d" % (i + 1))
                                          for i in range(len(columns))))
for name in names:
    print("%-18s" % name + "".join(" %12.2f" % c.get(name, 0) for _, c in columns))
print("%-18s" % "total" + "".join(" %12.2f" % sum(c.values()) for _, c in columns))
print("%-18s" % "connections" + "".join(" %12d" % d for d, _ in columns))
for i, b in enumerate(binaries):
    print("build %d: %s" % (i + 1, b))
EOF

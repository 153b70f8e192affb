#!/usr/bin/env bash
# Subscription download with nested subscription lines, on loopback:
#   quarn-appctl profile parse-remote  (the add path's download, the four-worker expansion of the
#                                       nested lines, header collection and the name chain)
#   curl --parallel --parallel-max 4    (the same nested URLs only)
# nginx serves a 10 MB body of 5,000 lines, 50 of them nested subscription URLs, each nested
# body 100 kB. Prints both wall times with their ratio, and the parser's peak heap (heaptrack) and
# peak resident memory beside the body's size. Further curl lines fetch the body too, as the parser
# does, the last one into files (the body and each nested body a file of its own); the parser's
# time without the program's start is printed beside them.
#
# What each side does. parse-remote: the program's start and end (Qt's core and network
# libraries, the option set read from the data folder), the 10 MB body downloaded into memory, the
# 50 nested bodies downloaded into memory (four at a time, started while the body still arrives,
# on kept connections), the expanded 15 MB text written once into the temporary file (while the
# body and the nested bodies arrive, each nested body once the lines before it are out), header
# collection and the name chain, and the removal of that file. curl (nested only): its start and
# the 50 nested bodies, four at a time, thrown away.
#
# usage: bench/profile_subscription_e2e.sh PATH/TO/quarn-appctl [RUNS]
# Build quarn-appctl in a Release tree first (cmake --preset release; target quarn-appctl).
# Needs nginx, curl, heaptrack and GNU time.
set -euo pipefail

APPCTL=${1:?usage: $0 PATH/TO/quarn-appctl [RUNS]}
RUNS=${2:-5}
LINES=5000
NESTED=50

. "$(dirname "$0")/e2e_common.sh"

nginx_port=$(free_port)
mkdir -p "$work/www/n" "$work/data"
# A share link of about 2 kB (its fragment padded), and nested bodies of 50 such links.
link="ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#$(head -c 2000 /dev/zero | tr '\0' 'x')"
for i in $(seq "$NESTED"); do
  for _ in $(seq 50); do echo "$link"; done >"$work/www/n/$i.txt"
done
step=$((LINES / NESTED))
for l in $(seq "$LINES"); do
  if ((l % step == 0)); then
    echo "http://127.0.0.1:$nginx_port/n/$((l / step)).txt"
  else
    echo "$link"
  fi
done >"$work/www/sub.txt"
body_bytes=$(stat -c %s "$work/www/sub.txt")

cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
$([ "$(id -u)" = 0 ] && echo "user root;")
pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 256; }
http { access_log off; sendfile on; client_body_temp_path $work; proxy_temp_path $work;
  fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

curl_args=()
for i in $(seq "$NESTED"); do curl_args+=(-o /dev/null "http://127.0.0.1:$nginx_port/n/$i.txt"); done

# The best of RUNS wall times of a command, in seconds.
best() {
  local best_ns=""
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ -z "$best_ns" ] || ((ns < best_ns)); then best_ns=$ns; fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

parser_s=$(best "$APPCTL" --data-dir "$work/data" profile parse-remote \
  "http://127.0.0.1:$nginx_port/sub.txt")
# The download and parse alone, as the running application does them for an add (the program's
# own start, with its libraries, left out): the best of RUNS times it prints.
parser_in_s=$(for _ in $(seq "$RUNS"); do
  "$APPCTL" --data-dir "$work/data" profile parse-remote "http://127.0.0.1:$nginx_port/sub.txt" \
    --time 2>&1 >/dev/null | awk '/^parse-remote: / {print $2}'
done | sort -n | head -1)
curl_s=$(best curl -s --no-progress-meter --fail --parallel --parallel-max 4 "${curl_args[@]}")
# The same work as the parser's: the body first, then its nested URLs.
fetch_all() {
  curl -s --fail -o /dev/null "http://127.0.0.1:$nginx_port/sub.txt" &&
    curl -s --no-progress-meter --fail --parallel --parallel-max 4 "${curl_args[@]}"
}
curl_all_s=$(best fetch_all)
# As above, each body into a file, as the parser keeps them.
file_args=()
for i in $(seq "$NESTED"); do
  file_args+=(-o "$work/files/$i.txt" "http://127.0.0.1:$nginx_port/n/$i.txt")
done
fetch_all_files() {
  rm -rf "$work/files" && mkdir -p "$work/files" &&
    curl -s --fail -o "$work/files/sub.txt" "http://127.0.0.1:$nginx_port/sub.txt" &&
    curl -s --no-progress-meter --fail --parallel --parallel-max 4 "${file_args[@]}"
}
curl_files_s=$(best fetch_all_files)

heaptrack -o "$work/heap" "$APPCTL" --data-dir "$work/data" profile parse-remote \
  "http://127.0.0.1:$nginx_port/sub.txt" >/dev/null 2>&1
peak=$(heaptrack_print "$work"/heap.*zst 2>/dev/null | awk '/peak heap memory consumption/ {print $NF}')
# The largest resident set of RUNS runs, in MiB.
rss=$(for _ in $(seq "$RUNS"); do
  /usr/bin/time -f "%M" "$APPCTL" --data-dir "$work/data" profile parse-remote \
    "http://127.0.0.1:$nginx_port/sub.txt" 2>&1 >/dev/null | tail -1
done | sort -n | tail -1 | awk '{ printf "%.1fM", $1 / 1024 }')

echo "body: $body_bytes bytes, $LINES lines, $NESTED nested URLs"
echo "parse-remote: ${parser_s} s   curl --parallel-max 4 (nested only): ${curl_s} s   ratio: $(
  awk -v a="$parser_s" -v b="$curl_s" 'BEGIN { printf "%.2f", a / b }')"
echo "curl, body then nested: ${curl_all_s} s   ratio: $(
  awk -v a="$parser_s" -v b="$curl_all_s" 'BEGIN { printf "%.2f", a / b }')"
echo "curl, body then nested, into files: ${curl_files_s} s   ratio: $(
  awk -v a="$parser_s" -v b="$curl_files_s" 'BEGIN { printf "%.2f", a / b }')"
echo "parse-remote without its start: ${parser_in_s} s   ratio to curl (nested only): $(
  awk -v a="$parser_in_s" -v b="$curl_s" 'BEGIN { printf "%.2f", a / b }')   to curl body then nested into files: $(
  awk -v a="$parser_in_s" -v b="$curl_files_s" 'BEGIN { printf "%.2f", a / b }')"
echo "parse-remote peak heap: $peak   peak resident: $rss (body $(awk -v b="$body_bytes" 'BEGIN { printf "%.1fM", b / 1048576 }'))"

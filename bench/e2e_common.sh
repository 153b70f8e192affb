# Shared by the end-to-end benchmark scripts (sourced, not run): a work folder and the peers'
# process ids, both cleaned up on exit, and the helpers the scripts start their peers with.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits up to 5 s for a listener on 127.0.0.1:$1; fails the script when none comes.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}
# CPU clock ticks of process $1 so far: user + system, and user alone.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
user_ticks() { awk '{print $14}' "/proc/$1/stat"; }
# Downloads http://127.0.0.1:$nginx_port/$3 through the SOCKS5 proxy on port $1, $2 times at
# once, and returns when every download has ended (each within 300 s).
fetch_parallel() {  # proxy_port streams file
  local curls=()
  for _ in $(seq "$2"); do
    curl -s --fail --max-time 300 -x "socks5h://127.0.0.1:$1" -o /dev/null \
      "http://127.0.0.1:$nginx_port/$3" &
    curls+=($!)
  done
  for c in "${curls[@]}"; do wait "$c"; done
}
# Starts nginx serving the work folder on a free port of 127.0.0.1 (sets nginx_port) and waits
# for it to listen; it is ended on exit.
start_nginx() {
  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 2; pid $work/nginx.pid;
error_log $work/nginx-error.log; worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off; sendfile on; keepalive_timeout 0;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port backlog=4096; root $work; }
}
EOF
  nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  wait_port "$nginx_port"
}
# The configuration of examples/mixed.json on port $1, warnings only.
tarvex_config() {
  python3 - "$1" <<'EOF'
import json, sys
config = json.load(open("examples/mixed.json"))
config["log"] = {"level": "warn"}
config["inbounds"][0]["listen_port"] = int(sys.argv[1])
print(json.dumps(config))
EOF
}

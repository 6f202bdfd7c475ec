#!/usr/bin/env bash
# Static-file and /api/health throughput of the host beside nginx serving the same web root, in
# the same run, on loopback. Needs wrk and nginx (Debian packages) and a built
# vardel_http_bench_host (ninja -C <build> vardel_http_bench_host).
#
#   bench/http/run.sh <build-dir> [duration-seconds] [connections]
set -euo pipefail
build=${1:?build directory}
duration=${2:-10}
conns=${3:-64}
threads=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
# The host serves its connections on min(cores, 8) threads of its own; nginx gets as many workers.
workers=$(( $(nproc) < 8 ? $(nproc) : 8 ))
host_bin="$build/bench/http/vardel_http_bench_host"
work=$(mktemp -d /tmp/vardel-http-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web/assets" "$work/nginx"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/web/assets/small.js"
printf '<!doctype html><title>Vardel</title>' > "$work/web/index.html"
cp "$work/web/index.html" "$work/web/200.html"

# The host: its HTTP port on loopback, half the cores for its runtime, the rest for wrk.
"$host_bin" "$work/web" "$work/office" 0 "$threads" > "$work/host.out" 2> "$work/host.err" &
pids+=($!)
for _ in $(seq 1 100); do grep -q READY "$work/host.out" 2>/dev/null && break; sleep 0.1; done
host_port=$(awk '/READY/ {print $2}' "$work/host.out")
[[ -n "$host_port" ]] || { cat "$work/host.err"; exit 1; }

nginx_port=$(( host_port + 1 ))
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; text/javascript js; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
    location = /api/health { default_type application/json; return 200 '{"ok":true}'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

measure() {  # name url
  local out rps p99
  out=$(wrk -t "$threads" -c "$conns" -d "${duration}s" --latency -H 'Host: 127.0.0.1' "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
  printf '%-28s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
echo "wrk: $threads threads, $conns connections, ${duration}s each; host and nginx: $workers workers each"
measure "host   /assets/small.js" "http://127.0.0.1:$host_port/assets/small.js"
measure "nginx  /assets/small.js" "http://127.0.0.1:$nginx_port/assets/small.js"
measure "host   /api/health" "http://127.0.0.1:$host_port/api/health"
measure "nginx  /api/health (fixed)" "http://127.0.0.1:$nginx_port/api/health"

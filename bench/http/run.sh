#!/usr/bin/env bash
# Throughput and tail latency of our HTTP server on loopback, measured with wrk
# next to nginx serving a small static file in the same run.
#   bench/http/run.sh            (DURATION=10s THREADS=2 CONNS=32 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNS:-32}

./scripts/setup.sh wrk nginx-light >/dev/null
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: wrk, nginx-light)" >&2; exit 1; }
done
ninja -C "$build_dir" http_bench_server >/dev/null

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Our server, on a port it picks.
"$build_dir/bench/http/http_bench_server" 127.0.0.1:0 >"$tmp/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$tmp/server.out" && break; sleep 0.05; done
our_port=$(awk '/^port /{print $2}' "$tmp/server.out")

# nginx on a free port, serving "ok" from a file.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/www" "$tmp/logs"
printf ok >"$tmp/www/health"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp;
  proxy_temp_path $tmp;
  fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp;
  scgi_temp_path $tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    default_type text/plain;
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break; sleep 0.05; done

# One wrk run: prints "requests/s p99".
measure() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  echo "$rps $p99"
}

printf 'wrk -t%s -c%s -d%s on 127.0.0.1, %s cores\n\n' "$threads" "$conns" "$duration" "$(nproc)"
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/health")
read -r health_rps health_p99 < <(measure "http://127.0.0.1:$our_port/health")
read -r json_rps json_p99 < <(measure "http://127.0.0.1:$our_port/api/info")

printf '%-28s %14s %10s %12s\n' target requests/s p99 vs-nginx
printf '%-28s %14s %10s %12s\n' "nginx static file" "$nginx_rps" "$nginx_p99" "1.00"
printf '%-28s %14s %10s %12s\n' "GET /health" "$health_rps" "$health_p99" \
  "$(awk -v a="$health_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", a/b}')"
printf '%-28s %14s %10s %12s\n' "GET /api/info (JSON)" "$json_rps" "$json_p99" \
  "$(awk -v a="$json_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", a/b}')"

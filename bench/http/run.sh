#!/usr/bin/env bash
# quendal-desktop's HTTP server on loopback against nginx, in one run:
# - GET /health, GET /api/workspace, GET /api/sessions (no threads) and
#   GET /api/workspace/list?path=src (a folder of 20 files) at 1, 2, 4 and
#   8 connections (what the program's own page makes) and at 64 and 256,
#   each as a ratio to nginx serving the same bytes from files with an
#   access log (goal: requests/s at least 0.70x), with the p99 of both and
#   its ratio;
# - GET /api/workspace/list?path=big, a folder of 10,000 files, at 1 and 2
#   connections against nginx serving the same reply (goal: requests/s at
#   least 0.25x, within 4x of nginx's time), with the processor time each
#   server spent per request; and the same for big-fresh, a folder of
#   10,000 files whose stamp cannot show a later change (its time lies
#   ahead, as a folder's does that changed within its file system's
#   granule: whole seconds, two on FAT), whose listing only the kernel's
#   watch of the folder can keep (reported, no goal), and for big-busy, 10,000
#   files into which a build writes (a file made and one removed every 10 ms:
#   listed anew at each change; reported, its goal at most a listing anew
#   and a stat per entry);
# - errors at 1,000 connections (goal: none), with the load average at that
#   moment, since on a loaded machine wrk's 5 s timeouts come first to the
#   server with a thread per connection; and the p99 there next to nginx's
#   (reported only: a thousand at once is not a desktop user's case);
# - threads and resident memory when idle, under load, and after the load
#   (thousands of short connections, then 1,000 at once) has ended (goal:
#   threads back to idle, RSS within 1 MiB of idle before the load, by 5 s).
# wrk runs with half the cores' threads (no more than the connections), so
# that the servers keep the other half; with a thread per core it starves
# both. nginx runs a worker per core
# (worker_processes auto). Both configurations are printed with the figures.
# The program is built in a Release build folder of its own and serves
# headless with a workspace open; its request log goes to a file, as nginx's
# access log does.
#   bench/http/run.sh        (DURATION=10s, THREADS=half the cores by default;
#                             QD_BENCH_PROGRAM=a built quendal-desktop;
#                             ONLY=big: the big folders alone)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench_dir=${QD_BENCH_BUILD_DIR:-build-bench}
duration=${DURATION:-10s}
threads=${THREADS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
jobs=${JOBS:-6}

./scripts/setup.sh wrk nginx-light >/dev/null
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: wrk, nginx-light)" >&2; exit 1; }
done
[[ -f web/dist/index.html ]] || ./scripts/build-web.sh >/dev/null
# QD_BENCH_PROGRAM names a quendal-desktop built already (another build
# type, or another version to compare); the configuration line says which.
bin=${QD_BENCH_PROGRAM:-}
if [[ -z $bin ]]; then
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF >/dev/null
  ninja -C "$bench_dir" -j"$jobs" quendal-desktop >/dev/null
  bin="$bench_dir/cmd/quendal-desktop/quendal-desktop"
fi
# wrk and nginx need a descriptor per connection; the program raises its own.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The program, headless, with a small git workspace open.
mkdir -p "$tmp/ws/src" "$tmp/app"
for i in $(seq 1 20); do echo "line $i" >"$tmp/ws/src/file$i.txt"; done
mkdir -p "$tmp/ws/big" "$tmp/ws/big-fresh" "$tmp/ws/big-busy"
(cd "$tmp/ws/big" && seq -f 'module_%05g.ts' 1 10000 | xargs touch)
(cd "$tmp/ws/big-fresh" && seq -f 'module_%05g.ts' 1 10000 | xargs touch)
(cd "$tmp/ws/big-busy" && seq -f 'module_%05g.ts' 1 10000 | xargs touch)
git -C "$tmp/ws" init -q && git -C "$tmp/ws" add -A &&
  git -C "$tmp/ws" -c user.name=b -c user.email=b@b commit -qm init
touch -d '+1 hour' "$tmp/ws/big-fresh"
our_port=$(free_port)
QUENDAL_DESKTOP_CONFIG_DIR="$tmp/app" QUENDAL_DESKTOP_WEBVIEW=false QUENDAL_DESKTOP_PORT=$our_port \
  "$bin" --workspace "$tmp/ws" 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$our_port/health" >/dev/null 2>&1 && break; sleep 0.05; done
ours="http://127.0.0.1:$our_port"
# Selected through the API, as the page does, so app.json lists it.
curl -fs -X POST -H 'Content-Type: application/json' --data "{\"path\":\"$tmp/ws\"}" \
  "$ours/api/workspace" >/dev/null

# nginx serving the same bodies from files, with an access log.
nginx_port=$(free_port)
# Each route's body in a file of its own, served at the route's path.
routes=(/health /api/workspace /api/sessions "/api/workspace/list?path=src")
mkdir -p "$tmp/www" "$tmp/logs"
locations=""
for i in "${!routes[@]}"; do
  curl -fs "$ours${routes[$i]}" >"$tmp/www/route$i"
  type=application/json
  [[ ${routes[$i]} == /health ]] && type=text/plain
  locations+="    location = ${routes[$i]%%\?*} { default_type $type; alias $tmp/www/route$i; }"$'\n'
done
# The big folders' listings, each at a path of its own.
big_route="/api/workspace/list?path=big"
curl -fs "$ours$big_route" >"$tmp/www/big"
locations+="    location = /big-list { default_type application/json; alias $tmp/www/big; }"$'\n'
fresh_route="/api/workspace/list?path=big-fresh"
curl -fs "$ours$fresh_route" >"$tmp/www/big-fresh"
locations+="    location = /big-fresh-list { default_type application/json; alias $tmp/www/big-fresh; }"$'\n'
busy_route="/api/workspace/list?path=big-busy"
curl -fs "$ours$busy_route" >"$tmp/www/big-busy"
locations+="    location = /big-busy-list { default_type application/json; alias $tmp/www/big-busy; }"$'\n'
# Started as root, nginx's workers would run as nobody, who may not enter
# the private temporary folder: they run as the caller.
run_as=""
[[ $(id -u) -eq 0 ]] && run_as="user root;"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
$run_as
worker_processes auto;
worker_rlimit_nofile 65536;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $tmp/logs/access.log;
  client_body_temp_path $tmp;
  proxy_temp_path $tmp;
  fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp;
  scgi_temp_path $tmp;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
$locations  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break; sleep 0.05; done
theirs="http://127.0.0.1:$nginx_port"

# One wrk run: prints "requests/s p99-ms errors".
measure() {
  local conns=$1 url=$2
  shift 2
  local out
  out=$(wrk -t"$((conns < threads ? conns : threads))" -c"$conns" -d"$duration" --latency "$@" \
    "$url" 2>&1)
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors:/ { gsub(",", ""); errs += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errs += $5 }
    END { printf "%s %.2f %d\n", rps, p99, errs }' <<<"$out"
}
status_of() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server_pid/status"; }
rss_mib() { awk '{printf "%.1f", $1 / 1024}' <<<"$(status_of VmRSS)"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if (b > 0) printf "%.2f", a / b; else printf "-"}'; }

# Start-up loads the HTTP client a second after the port opens: idle is
# after that.
sleep 2
idle_threads=$(status_of Threads)
idle_rss=$(rss_mib)

nginx_workers=$(pgrep -c -P "$nginx_pid" || true)
printf 'wrk -t%s (of %s cores) -d%s on 127.0.0.1; nginx: worker_processes auto (%s workers), access log;\n' \
  "$threads" "$(nproc)" "$duration" "$nginx_workers"
printf 'quendal-desktop: %s, one process, a thread per connection, request log;\n' "$bin"
printf 'load average before: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-52s %6s %12s %9s %10s %9s %s\n' target conns requests/s vs-nginx p99-ms vs-nginx \
  "goal (requests/s)"
[[ ${ONLY:-} == big ]] && conn_list=() || conn_list=(1 2 4 8 64 256)
for conns in "${conn_list[@]}"; do
  for route in "${routes[@]}"; do
    read -r n_rps n_p99 _ < <(measure "$conns" "$theirs$route")
    read -r o_rps o_p99 _ < <(measure "$conns" "$ours$route")
    printf '%-52s %6s %12s %9s %10s %9s\n' "nginx GET $route (file)" "$conns" "$n_rps" 1.00 \
      "$n_p99" 1.00
    r=$(ratio "$o_rps" "$n_rps")
    ok=$(awk -v r="$r" 'BEGIN{print (r >= 0.70) ? "met" : "missed"}')
    printf '%-52s %6s %12s %9s %10s %9s %s\n' "quendal-desktop GET $route" "$conns" "$o_rps" "$r" \
      "$o_p99" "$(ratio "$o_p99" "$n_p99")" ">= 0.70 $ok"
  done
done

# The big folder: requests/s and the processor time per request of each
# server over the same run.
cpu_ticks() {  # utime + stime of a process and its children
  local sum=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    sum=$((sum + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$sum"
}
tick_ms=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN{print 1000 / t}')
# A build writing into a folder: an object file made and an old one removed
# every 10 ms while its listing is asked for.
busy_writer() {
  local i=0
  while :; do
    : >"$tmp/ws/big-busy/obj_$i.o"
    rm -f "$tmp/ws/big-busy/obj_$((i - 5)).o"
    i=$((i + 1))
    sleep 0.01
  done
}
writer_pid=""
for big in big big-fresh big-busy; do
  route="/api/workspace/list?path=$big"
  what="10,000 files, kept while unchanged"
  [[ $big == big-fresh ]] && what="10,000 files, changed within its file system's granule"
  if [[ $big == big-busy ]]; then
    what="10,000 files and a build writing into the folder"
    busy_writer &
    writer_pid=$!
  fi
  printf '\n%s: %s bytes\n' "GET $route ($what)" "$(stat -c %s "$tmp/www/$big")"
  for conns in 1 2; do
    t0=$(cpu_ticks "$nginx_pid")
    read -r n_rps n_p99 _ < <(measure "$conns" "$theirs/$big-list")
    n_cpu=$(( $(cpu_ticks "$nginx_pid") - t0 ))
    t0=$(cpu_ticks "$server_pid")
    read -r o_rps o_p99 _ < <(measure "$conns" "$ours$route")
    o_cpu=$(( $(cpu_ticks "$server_pid") - t0 ))
    secs=${duration%s}
    per_req() { awk -v c="$1" -v r="$2" -v s="$secs" -v t="$tick_ms" 'BEGIN{if (r > 0) printf "%.2f", c * t / (r * s); else printf "-"}'; }
    r=$(ratio "$o_rps" "$n_rps")
    ok=$(awk -v r="$r" 'BEGIN{print (r >= 0.25) ? "met" : "missed"}')
    [[ $big == big-fresh ]] && ok="(reported, no goal)" || ok=">= 0.25 $ok"
    [[ $big == big-busy ]] && ok="(reported: at most a listing anew and a stat per entry)"
    printf '%-52s %6s %12s %9s %10s %9s cpu %s ms/request\n' "nginx GET /$big-list (file)" "$conns" \
      "$n_rps" 1.00 "$n_p99" 1.00 "$(per_req "$n_cpu" "$n_rps")"
    printf '%-52s %6s %12s %9s %10s %9s cpu %s ms/request  %s\n' \
      "quendal-desktop GET $route" "$conns" "$o_rps" "$r" "$o_p99" "$(ratio "$o_p99" "$n_p99")" \
      "$(per_req "$o_cpu" "$o_rps")" "$ok"
  done
  if [[ -n $writer_pid ]]; then
    kill "$writer_pid" 2>/dev/null
    wait "$writer_pid" 2>/dev/null || true
    writer_pid=""
  fi
done
if [[ ${ONLY:-} == big ]]; then
  printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# Thousands of short connections (one request each).
read -r c_rps _ c_err < <(measure 256 "$ours/health" -H "Connection: close")
printf '\none request per connection, 256 at a time: %s connections/s, %s errors\n' "$c_rps" \
  "$c_err"

# 1,000 connections, sampling threads and memory while they are open;
# nginx first, for the state of the machine. Memory is given back once the
# connection count falls: the figure to come back to is idle before any load.
sleep 2
before_threads=$(status_of Threads)
before_rss=$(rss_mib)
read -r kn_rps kn_p99 kn_err < <(measure 1000 "$theirs/health" --timeout 5s)
load_at_1000=$(cut -d' ' -f1 /proc/loadavg)
(sleep 3; echo "$(status_of Threads) $(rss_mib)" >"$tmp/peak") &
sampler=$!
read -r k_rps k_p99 k_err < <(measure 1000 "$ours/health" --timeout 5s)
wait "$sampler"
read -r peak_threads peak_rss <"$tmp/peak"
ok=$(awk -v e="$k_err" 'BEGIN{print (e == 0) ? "met" : "missed"}')
printf '%-52s %6s %12s %9s %10s %9s %s\n' "nginx GET /health (file)" 1000 "$kn_rps" 1.00 \
  "$kn_p99" 1.00 "($kn_err errors)"
printf '%-52s %6s %12s %9s %10s %9s\n' "quendal-desktop GET /health" 1000 "$k_rps" \
  "$(ratio "$k_rps" "$kn_rps")" "$k_p99" "$(ratio "$k_p99" "$kn_p99")"
printf 'errors at 1000 connections: %s, nginx %s, at load average %s (goal: none) %s\n' "$k_err" \
  "$kn_err" "$load_at_1000" "$ok"
printf 'p99 at 1000 connections: %s ms, nginx %s ms, %sx (reported, no goal)\n' "$k_p99" \
  "$kn_p99" "$(ratio "$k_p99" "$kn_p99")"

printf '\n%-30s %8s %10s\n' "after the load ends" threads RSS-MiB
printf '%-30s %8s %10s\n' "idle, before any load" "$idle_threads" "$idle_rss"
printf '%-30s %8s %10s\n' "idle, before 1000 connections" "$before_threads" "$before_rss"
printf '%-30s %8s %10s\n' "1000 connections open" "$peak_threads" "$peak_rss"
start=$(date +%s%N)
for at in 1 2 3 5; do
  while (($(date +%s%N) - start < at * 1000000000)); do sleep 0.05; done
  printf '%-30s %8s %10s\n' "+${at}s" "$(status_of Threads)" "$(rss_mib)"
done
threads_now=$(status_of Threads)
rss_now=$(rss_mib)
ok=$(awk -v t="$threads_now" -v it="$idle_threads" -v r="$rss_now" -v ir="$idle_rss" \
  'BEGIN{print (t <= it + 1 && r <= ir + 1) ? "met" : "missed"}')
printf 'RSS at +5s minus idle before any load: %s MiB\n' \
  "$(awk -v r="$rss_now" -v ir="$idle_rss" 'BEGIN{printf "%.1f", r - ir}')"
printf 'goal: threads back to idle and RSS within 1 MiB of idle before any load by +5s: %s\n' "$ok"
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

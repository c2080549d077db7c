#!/usr/bin/env bash
# Memory of the windows under a private X server (Xvfb): quendal-desktop's
# own windows and trevox-host's, with one window open and with three. RSS and
# PSS are summed over the program and every process it started (the web and
# network processes); PSS counts shared pages once, so it is the figure that
# adds up. Goal: each extra window costs under 80 MiB PSS.
#   bench/windows/run.sh     (SETTLE=6 seconds after each change by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
settle=${SETTLE:-6}
ninja -C "$build_dir" quendal-desktop quendal-desktop-webview trevox-host >/dev/null
desktop="$build_dir/cmd/quendal-desktop/quendal-desktop"
host="$build_dir/packages/trevox/engine/native/bin/trevox-host"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$tmp/display")"
unset WAYLAND_DISPLAY

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_health() {
  for _ in $(seq 400); do curl -sf "http://127.0.0.1:$1/health" >/dev/null && return; sleep 0.05; done
  echo "no answer on port $1" >&2; exit 1
}
# The process and all its descendants.
tree() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# "<rss KiB> <pss KiB> <processes>" summed over the tree.
measure() {
  local rss=0 pss=0 n=0 p r s
  for p in $(tree "$1"); do
    r=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0})); n=$((n + 1))
  done
  echo "$rss $pss $n"
}
new_window() {
  curl -sf -X POST -H 'Content-Type: application/json' \
    --data "{\"workspace\":\"$2\"}" "http://127.0.0.1:$1/api/window/new" >/dev/null
}
report() {
  local name=$1 one=($2) three=($3)
  printf '%s: 1 window: RSS %d MiB, PSS %d MiB (%d processes); 3 windows: RSS %d MiB, PSS %d MiB (%d processes)\n' \
    "$name" $((one[0] / 1024)) $((one[1] / 1024)) "${one[2]}" \
    $((three[0] / 1024)) $((three[1] / 1024)) "${three[2]}"
  local extra_pss=$(((three[1] - one[1]) / 2048))
  printf '%s: each extra window: PSS %d MiB, RSS %d MiB  goal: PSS under 80 MiB: %s\n' "$name" \
    "$extra_pss" $(((three[0] - one[0]) / 2048)) "$( ((extra_pss < 80)) && echo met || echo missed)"
}
mkdir -p "$tmp/ws1" "$tmp/ws2" "$tmp/ws3"

# quendal-desktop's own windows: the primary and two extra ones.
port=$(free_port)
QUENDAL_DESKTOP_CONFIG_DIR="$tmp/app1" QUENDAL_DESKTOP_PORT=$port QUENDAL_DESKTOP_WEBVIEW=true \
  "$desktop" --workspace "$tmp/ws1" 2>"$tmp/desktop.log" &
desktop_pid=$!
pids+=("$desktop_pid")
wait_health "$port"
sleep "$settle"
one=$(measure "$desktop_pid")
new_window "$port" "$tmp/ws2"
new_window "$port" "$tmp/ws3"
sleep "$settle"
three=$(measure "$desktop_pid")
report "quendal-desktop windows" "$one" "$three"
kill "$desktop_pid"; wait "$desktop_pid" 2>/dev/null || true

# trevox-host in front of a headless server (shell mode): one window, then
# two more through the server's "new window".
port=$(free_port)
QUENDAL_DESKTOP_CONFIG_DIR="$tmp/app2" QUENDAL_DESKTOP_PORT=$port QUENDAL_DESKTOP_WEBVIEW=false \
  QUENDAL_DESKTOP_SHELL=trevox TREVOX_CONTROL_SOCKET="$tmp/ctl.sock" \
  "$desktop" --workspace "$tmp/ws1" 2>"$tmp/server.log" &
pids+=($!)
wait_health "$port"
TREVOX_URL="http://127.0.0.1:$port" TREVOX_CONTROL_SOCKET="$tmp/ctl.sock" "$host" 2>"$tmp/host.log" &
host_pid=$!
pids+=("$host_pid")
sleep "$settle"
one=$(measure "$host_pid")
new_window "$port" ""
new_window "$port" ""
sleep "$settle"
three=$(measure "$host_pid")
report "trevox-host windows" "$one" "$three"

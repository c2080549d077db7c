#!/usr/bin/env bash
# Time from process start to the first 200 on /health, and resident memory
# when idle with a workspace open.
#   bench/startup/run.sh   (RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
runs=${RUNS:-5}
ninja -C "$build_dir" quendal-desktop >/dev/null
bin="$build_dir/cmd/quendal-desktop/quendal-desktop"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ws/src"
for i in $(seq 1 200); do echo "line $i" > "$tmp/ws/src/file$i.txt"; done
git -C "$tmp/ws" init -q && git -C "$tmp/ws" add -A && \
  git -C "$tmp/ws" -c user.name=b -c user.email=b@b commit -qm init

port=$((20000 + RANDOM % 20000))
total_ms=0
for r in $(seq 1 "$runs"); do
  rm -rf "$tmp/app"
  start=$(date +%s%N)
  QUENDAL_DESKTOP_CONFIG_DIR="$tmp/app" QUENDAL_DESKTOP_WEBVIEW=false QUENDAL_DESKTOP_PORT=$port \
    "$bin" --workspace "$tmp/ws" 2>/dev/null &
  pid=$!
  until curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; do sleep 0.002; done
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  total_ms=$((total_ms + ms))
  if [[ $r -eq $runs ]]; then
    sleep 2
    rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  fi
  kill -TERM "$pid"; wait "$pid" || true
done
echo "start to first 200 on /health: $((total_ms / runs)) ms (mean of $runs runs)"
echo "resident memory when idle with a workspace open: $((rss_kb / 1024)) MiB ($rss_kb KiB)"

#!/usr/bin/env bash
# Time from process start to the first 200 on /health (median), and resident
# memory when idle with a workspace open, printed next to their goals.
#   bench/startup/run.sh   (RUNS=10 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
runs=${RUNS:-10}
ninja -C "$build_dir" quendal-desktop startup_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ws/src"
for i in $(seq 1 200); do echo "line $i" > "$tmp/ws/src/file$i.txt"; done
git -C "$tmp/ws" init -q && git -C "$tmp/ws" add -A && \
  git -C "$tmp/ws" -c user.name=b -c user.email=b@b commit -qm init

"$build_dir/bench/startup/startup_bench" "$build_dir/cmd/quendal-desktop/quendal-desktop" \
  "$tmp/ws" "$runs"

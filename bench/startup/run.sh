#!/usr/bin/env bash
# Time from process start to the first 200 on /health (median), next to
# nginx started the same way in the same run (installed by scripts/setup.sh)
# with one worker process (the goal's reference: one process serves, as in
# our program) and with a worker per core, and resident memory when idle
# with a workspace open, printed next to their goals. The build measured is
# the developer build (build/, RelWithDebInfo as scripts/build.sh makes it,
# or $QD_BUILD_DIR); its type is printed.
#   bench/startup/run.sh   (RUNS=10 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
runs=${RUNS:-10}
./scripts/setup.sh nginx-light >/dev/null
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "missing nginx (Debian: nginx-light)" >&2; exit 1; }
ninja -C "$build_dir" quendal-desktop startup_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ws/src"
for i in $(seq 1 200); do echo "line $i" > "$tmp/ws/src/file$i.txt"; done
git -C "$tmp/ws" init -q && git -C "$tmp/ws" add -A && \
  git -C "$tmp/ws" -c user.name=b -c user.email=b@b commit -qm init

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
printf '%s build in %s, %s cores, load average before: %s\n' "${build_type:-unknown}" \
  "$build_dir" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
"$build_dir/bench/startup/startup_bench" "$build_dir/cmd/quendal-desktop/quendal-desktop" \
  "$tmp/ws" "$runs" "$nginx"
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

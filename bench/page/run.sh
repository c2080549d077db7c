#!/usr/bin/env bash
# Typing in the composer beside a long thread: the page (web/dist, built by
# scripts/build-web.sh) on the real quendal-desktop in Debian's chromium,
# the time from each key to the frame that shows it, in a thread of 2,000
# messages against one of 20 in the same run, in turns (the goal: within
# 1.5x). The developer build (build/ or $QD_BUILD_DIR) serves it.
#   bench/page/run.sh   (KEYS=40 keys per turn, TURNS=6 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${QD_BUILD_DIR:-build}
ninja -C "$build_dir" quendal-desktop >/dev/null
[[ -f web/dist/index.html ]] || { echo "web/dist is not built (scripts/build-web.sh)" >&2; exit 1; }
printf 'load average before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
QD_BENCH_PROGRAM="${QD_BENCH_PROGRAM:-$build_dir/cmd/quendal-desktop/quendal-desktop}" \
  node bench/page/typing.mjs
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

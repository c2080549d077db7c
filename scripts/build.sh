#!/usr/bin/env bash
# Configures and builds into build/ (or $QD_BUILD_DIR): everything, the test
# programs included, or only the targets $QD_BUILD_TARGETS names (blanks
# between them).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QD_BUILD_DIR:-build}
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
jobs=$(nproc)
targets=()
read -r -a targets <<<"${QD_BUILD_TARGETS:-}"
ninja -C "$build_dir" -j "$jobs" "${targets[@]}"

#!/usr/bin/env bash
# Configures and builds into build/ (or $QD_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QD_BUILD_DIR:-build}
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
jobs=$(nproc)
ninja -C "$build_dir" -j "$jobs"

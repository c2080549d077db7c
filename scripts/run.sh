#!/usr/bin/env bash
# Sets up, builds and starts quendal-desktop headless on a workspace folder
# (the first argument, else the current folder).
set -euo pipefail
workspace=$(realpath "${1:-$PWD}")
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build-web.sh
# Only the program: its target brings what the program starts from the
# build tree (the git guard beside it, the window module where it can be
# built). scripts/test.sh builds the test programs.
QD_BUILD_TARGETS=quendal-desktop ./scripts/build.sh
export QUENDAL_DESKTOP_WEBVIEW=${QUENDAL_DESKTOP_WEBVIEW:-false}
exec "${QD_BUILD_DIR:-build}/cmd/quendal-desktop/quendal-desktop" --workspace "$workspace"

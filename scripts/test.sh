#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build-web.sh
./scripts/build.sh
build_dir=${QD_BUILD_DIR:-build}
(
  cd "$build_dir"
  ctest -j "$(nproc)" --output-on-failure --timeout 600
)
# Front-end unit tests.
(cd web && npm test)
# Browser tests against the real backend and the fake model server, in
# headless chromium (no display needed). A failed scenario fails this
# script; only a machine without chromium skips them. Screenshots and logs
# go to test-output/e2e (or $QD_E2E_OUT).
build_abs=$(cd "$build_dir" && pwd)
QD_E2E_BACKEND="$build_abs/cmd/quendal-desktop/quendal-desktop" \
QD_E2E_FAKE_MODEL="$build_abs/internal/shared/ai/fakemodel/fake-model-server" \
QD_E2E_OUT="${QD_E2E_OUT:-$PWD/test-output/e2e}" \
  node web/e2e/run.mjs --strict

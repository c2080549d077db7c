#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
if [[ "${QD_E2E:-}" == 1 ]]; then extra+=(chromium); fi
./scripts/setup.sh "${extra[@]}"
./scripts/build-web.sh
./scripts/build.sh
build_dir=${QD_BUILD_DIR:-build}
(
  cd "$build_dir"
  ctest -j "$(nproc)" --output-on-failure --timeout 600
)
# Front-end unit tests.
(cd web && npm test)
# Browser tests against the real backend, on request (QD_E2E=1): they need
# chromium and the backend's routes; they skip when a binary is missing.
if [[ "${QD_E2E:-}" == 1 ]]; then
  QD_E2E_BACKEND="$PWD/$build_dir/cmd/quendal-desktop/quendal-desktop" \
  QD_E2E_FAKE_MODEL="$PWD/$build_dir/internal/shared/ai/fakemodel/fake-model-server" \
    node web/e2e/run.mjs
fi

#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build-web.sh
./scripts/build.sh
(
  cd "${QD_BUILD_DIR:-build}"
  ctest -j "$(nproc)" --output-on-failure --timeout 600
)
# Front-end unit tests.
(cd web && npm test)

#!/usr/bin/env bash
# Builds the web front-end into web/dist/ (index.html and assets/), the tree
# the backend embeds. Skipped when dist is newer than every source; set
# QD_FORCE_WEB_BUILD=1 to build anyway.
set -euo pipefail
cd "$(dirname "$0")/../web"
if [[ ! -d node_modules ]]; then
  npm ci --no-audit --no-fund
fi
stamp=dist/index.html
if [[ -f "$stamp" && -z "${QD_FORCE_WEB_BUILD:-}" ]]; then
  newer=$(find src public index.html package.json package-lock.json vite.config.ts tsconfig.json \
    -newer "$stamp" -print -quit 2>/dev/null || true)
  if [[ -z "$newer" ]]; then
    echo "build-web: web/dist is up to date"
    exit 0
  fi
fi
npm run build

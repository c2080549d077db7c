#!/usr/bin/env bash
# Installs what building and testing need: Debian packages and the
# front-end's npm dependencies. Safe to run again; fast when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

want=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    want+=("$pkg")
  fi
done < scripts/apt-packages.txt
# Node.js and npm build and test the web page. Debian's own (Node 18 on
# bookworm) do; a newer Node already on the PATH is kept, whoever installed it.
if ! command -v node >/dev/null 2>&1; then want+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then want+=(npm); fi
for extra in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$extra" 2>/dev/null | grep -q "install ok installed"; then
    want+=("$extra")
  fi
done

if ((${#want[@]})); then
  echo "setup: installing ${want[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${want[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 18)); then
  echo "setup: Node.js $(node --version) is too old: the web page needs Node.js 18 or newer" >&2
  exit 1
fi

# Front-end dependencies, reinstalled only when the lock file changed.
if [[ -f web/package-lock.json ]]; then
  stamp=web/node_modules/.lock-stamp
  sum=$(sha256sum web/package-lock.json | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
    echo "setup: npm ci in web/"
    (cd web && npm ci --no-audit --no-fund)
    echo "$sum" > "$stamp"
  fi
fi

# Test peers from npm, each folder pinned by its own lock file (a real MCP
# server that the MCP tests start and talk to).
for dir in test-deps/*/; do
  dir=${dir%/}
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp=$dir/node_modules/.lock-stamp
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
    echo "setup: npm ci in $dir/"
    (cd "$dir" && npm ci --no-audit --no-fund)
    echo "$sum" > "$stamp"
  fi
done

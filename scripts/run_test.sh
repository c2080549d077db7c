#!/usr/bin/env bash
# Tests scripts/run.sh: it builds only the program (whose target brings what
# the program starts from the build tree) and starts it on the folder, while
# scripts/build.sh alone, as scripts/test.sh runs it, still builds
# everything. The scripts run in a copy of the repository's layout, with
# setup, the web build, cmake and ninja standing in; a real build tree, when
# given as $1, is asked whether the program's target brings its git guard.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/repo/scripts" "$work/bin" "$work/ws" "$work/repo/build/cmd/quendal-desktop"
cp "$here/run.sh" "$here/build.sh" "$work/repo/scripts/"
for stub in setup.sh build-web.sh; do
  printf '#!/bin/sh\necho %s >> "%s/calls"\n' "$stub" "$work" >"$work/repo/scripts/$stub"
done
# Configured already, as after the first start.
touch "$work/repo/build/build.ninja"
cat >"$work/bin/ninja" <<EOF
#!/bin/sh
echo "ninja \$*" >> "$work/calls"
EOF
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >> "$work/calls"
EOF
cat >"$work/repo/build/cmd/quendal-desktop/quendal-desktop" <<EOF
#!/bin/sh
echo "program \$* webview=\$QUENDAL_DESKTOP_WEBVIEW" >> "$work/calls"
EOF
chmod +x "$work"/repo/scripts/*.sh "$work/bin/ninja" "$work/bin/cmake" \
  "$work/repo/build/cmd/quendal-desktop/quendal-desktop"

PATH="$work/bin:$PATH" "$work/repo/scripts/run.sh" "$work/ws" >/dev/null
want="setup.sh
build-web.sh
ninja -C build -j $(nproc) quendal-desktop
program --workspace $work/ws webview=false"
got=$(cat "$work/calls")
[[ "$got" == "$want" ]] || fail "run.sh made these calls:
$got
instead of:
$want"

# The build of scripts/test.sh: every target.
: >"$work/calls"
(cd "$work/repo" && PATH="$work/bin:$PATH" ./scripts/build.sh >/dev/null)
got=$(cat "$work/calls")
[[ "$got" == "ninja -C build -j $(nproc)" ]] || fail "build.sh alone made these calls: $got"

# In a real build tree the program's target brings its git guard.
if [[ -n "${1:-}" && -f "$1/build.ninja" ]]; then
  inputs=$(ninja -C "$1" -t inputs quendal-desktop)
  for src in cmd/quendal-desktop-git/main.cc cmd/quendal-desktop-git/full_guard.cc; do
    grep -q "$src\$" <<<"$inputs" || fail "the quendal-desktop target does not build $src"
  done
fi
echo "ok"

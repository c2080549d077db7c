#!/usr/bin/env bash
# Tests scripts/test-busy.sh (or the script given as $1): as it ends, it
# signals only the runs it still has. The pid of a run that ended was reaped
# and may name another process by then; here it is given to one on purpose,
# in a pid namespace of the test's own, which must outlive the script.
# Exits 77 (skipped) where such namespaces are not allowed.
set -euo pipefail
script=${1:-$(cd "$(dirname "$0")" && pwd)/test-busy.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! unshare -Ur --pid --fork --mount-proc sh -c 'echo 1 > /proc/sys/kernel/ns_last_pid' \
  2>/dev/null; then
  echo "skipped: no pid namespace of our own here"
  exit 77
fi

# A build of two `threads` programs: "fast" notes its runner and passes at
# once, "slow" passes once told to.
mkdir -p "$work/build"
cat >"$work/fast" <<EOF
#!/bin/sh
echo \$PPID > "$work/fast-runner.tmp" && mv "$work/fast-runner.tmp" "$work/fast-runner"
EOF
cat >"$work/slow" <<EOF
#!/bin/sh
while [ ! -e "$work/go" ]; do sleep 0.05; done
EOF
chmod +x "$work/fast" "$work/slow"
cat >"$work/build/CTestTestfile.cmake" <<EOF
add_test(fast "$work/fast")
set_tests_properties(fast PROPERTIES LABELS "threads")
add_test(slow "$work/slow")
set_tests_properties(slow PROPERTIES LABELS "threads")
EOF

export script work
unshare -Ur --pid --fork --mount-proc bash -c '
  set -u
  QD_BUILD_DIR=$work/build QD_BUSY_BURNERS=0 QD_BUSY_JOBS=2 QD_BUSY_LOGS=$work/logs \
    "$script" --repeat 1 >"$work/out" 2>&1 &
  busy=$!
  until [ -e "$work/fast-runner" ]; do
    if ! kill -0 "$busy" 2>/dev/null; then
      echo "FAIL: test-busy ended before its runs:"
      cat "$work/out"
      exit 1
    fi
    sleep 0.05
  done
  runner=$(cat "$work/fast-runner")
  # The fast run over and reaped: its pid is free.
  until ! [ -e "/proc/$runner" ]; do sleep 0.05; done
  victim=0
  for try in 1 2 3 4 5 6 7 8 9 10; do
    echo $((runner - 1)) > /proc/sys/kernel/ns_last_pid
    sleep 600 &
    victim=$!
    [ "$victim" = "$runner" ] && break
    kill "$victim"
  done
  if [ "$victim" != "$runner" ]; then
    echo "FAIL: could not give pid $runner to another process"
    exit 1
  fi
  touch "$work/go"
  wait "$busy" || { echo "FAIL: test-busy failed:"; cat "$work/out"; exit 1; }
  if ! kill -0 "$victim" 2>/dev/null; then
    echo "FAIL: the process that took the pid of an ended run was signalled as test-busy ended"
    exit 1
  fi
  kill "$victim"
  echo "ok: test-busy signalled only its own runs"
'

#!/usr/bin/env bash
# Runs the whole ctest suite twice while every core is kept busy by CPU
# burners, as on a shared CI machine. No test may depend on how fast the
# machine is; this is how to check that. Runs on an existing build
# (scripts/build.sh; build/ or $QD_BUILD_DIR).
#
#   QD_BUSY_BURNERS  burners to run (default: one per core)
#   QD_BUSY_JOBS     tests run at once (default: the cores, at most 8)
#
# Both passes run even when the first fails; the script fails when either
# did. The burners end with the script, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QD_BUILD_DIR:-build}
if [[ ! -f "$build_dir/CTestTestfile.cmake" ]]; then
  echo "test-busy: no build in $build_dir (run scripts/build.sh first)" >&2
  exit 2
fi
cores=$(nproc)
burners=${QD_BUSY_BURNERS:-$cores}
jobs=${QD_BUSY_JOBS:-$((cores < 8 ? cores : 8))}

burner_pids=()
stop_burners() {
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  burner_pids=()
}
trap stop_burners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < burners; i++)); do
  yes >/dev/null &
  burner_pids+=("$!")
done

failed=()
for pass in 1 2; do
  echo "test-busy: pass $pass of 2: ctest -j $jobs beside $burners CPU burners" \
    "(load $(cut -d' ' -f1-3 /proc/loadavg))"
  if ! (cd "$build_dir" && ctest -j "$jobs" --output-on-failure --timeout 600); then
    failed+=("$pass")
  fi
done

if ((${#failed[@]})); then
  echo "test-busy: FAILED in pass ${failed[*]}"
  exit 1
fi
echo "test-busy: both passes passed"

#!/usr/bin/env bash
# Runs the tests while every core is kept busy twice over by CPU burners, as
# on a shared CI machine. No test may depend on how fast the machine is; this
# is how to check that. Runs on an existing build (scripts/build.sh; build/
# or $QD_BUILD_DIR).
#
#   scripts/test-busy.sh
#       the whole ctest suite, twice
#   scripts/test-busy.sh --repeat N [-L label] [-R regex] [-E regex] [--gtest_*...]
#       every test program labelled `threads` (the ones that start threads,
#       children or servers, or wait on a clock; see docs/developing.md), or
#       those of -L/-R/-E (as ctest takes them), each run once with
#       --gtest_repeat=N --gtest_shuffle and the --gtest_ arguments given,
#       several programs at a time
#   scripts/test-busy.sh --repeat N --shards K ...
#       the same, each program's tests dealt into K groups run side by
#       side (each group a process of its own with --gtest_filter), so that
#       a long program's repeats end sooner
#   scripts/test-busy.sh --repeat N [--shards K] --parts P ...
#       the same, each program (or group) run as P processes side by side
#       that share its N repeats, so that a test too slow for N repeats in
#       one process still has them all
#
#   QD_BUSY_BURNERS  burners to run (default: two per core)
#   QD_BUSY_JOBS     test programs run at once (default: the cores, at most 8)
#   QD_BUSY_IDLE     --repeat: seconds a program may print nothing before it
#                    counts as hung and is killed (default 1800, a whole
#                    program's ctest limit)
#   QD_BUSY_LOGS     --repeat: folder of the programs' output (default
#                    $build_dir/test-busy); a passing program's log is removed
#
# The script fails when any pass or program did. The burners end with the
# script, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QD_BUILD_DIR:-build}
if [[ ! -f "$build_dir/CTestTestfile.cmake" ]]; then
  echo "test-busy: no build in $build_dir (run scripts/build.sh first)" >&2
  exit 2
fi
build_dir=$(cd "$build_dir" && pwd)

repeat=0
shards=1
parts=1
label=""
regex=""
exclude=""
gtest_args=()
while (($#)); do
  case "$1" in
    --repeat) repeat=${2:?--repeat needs a count}; shift 2 ;;
    --repeat=*) repeat=${1#*=}; shift ;;
    --shards) shards=${2:?--shards needs a count}; shift 2 ;;
    --shards=*) shards=${1#*=}; shift ;;
    --parts) parts=${2:?--parts needs a count}; shift 2 ;;
    --parts=*) parts=${1#*=}; shift ;;
    -L) label=${2:?-L needs a label}; shift 2 ;;
    -R) regex=${2:?-R needs a regular expression}; shift 2 ;;
    -E) exclude=${2:?-E needs a regular expression}; shift 2 ;;
    --gtest_*) gtest_args+=("$1"); shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-busy: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if ! [[ $repeat =~ ^[0-9]+$ ]]; then
  echo "test-busy: --repeat takes a count" >&2
  exit 2
fi
if ! [[ $shards =~ ^[1-9][0-9]*$ ]]; then
  echo "test-busy: --shards takes a count of at least 1" >&2
  exit 2
fi
if ! [[ $parts =~ ^[1-9][0-9]*$ ]]; then
  echo "test-busy: --parts takes a count of at least 1" >&2
  exit 2
fi
if ((repeat == 0)) && { [[ -n $label$regex$exclude ]] || ((${#gtest_args[@]})) || ((shards > 1)) || ((parts > 1)); }; then
  echo "test-busy: -L, -R, -E, --shards, --parts and --gtest_* go with --repeat" >&2
  exit 2
fi
if ((shards > 1)); then
  for arg in "${gtest_args[@]}"; do
    if [[ $arg == --gtest_filter* ]]; then
      echo "test-busy: --shards chooses the tests itself; it does not go with --gtest_filter" >&2
      exit 2
    fi
  done
fi

cores=$(nproc)
burners=${QD_BUSY_BURNERS:-$((2 * cores))}
jobs=${QD_BUSY_JOBS:-$((cores < 8 ? cores : 8))}

burner_pids=()
# The programs' runners still running, by pid. Only these are signalled: the
# pid of one that ended and was reaped may already name another process (a
# test's, even a thread of one).
declare -A running=()
stop_all() {
  # A program's runner ends its program and watchdog on TERM.
  for pid in "${!running[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${!running[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  burner_pids=()
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < burners; i++)); do
  yes >/dev/null &
  burner_pids+=("$!")
done

if ((repeat == 0)); then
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
  exit 0
fi

# The programs to repeat, as ctest would run them: command, folder and
# environment, read from `ctest -N -V`.
select=(-L "${label:-threads}")
[[ -n $regex ]] && select+=(-R "$regex")
[[ -n $exclude ]] && select+=(-E "$exclude")
listing=$(cd "$build_dir" && ctest -N -V "${select[@]}")
names=()
declare -A command workdir environment
current=""
in_env=0
while IFS= read -r line; do
  if [[ $line =~ ^([0-9]+):\ Test\ command:\ (.*)$ ]]; then
    current=${BASH_REMATCH[1]}
    command[$current]=${BASH_REMATCH[2]}
    in_env=0
  elif [[ $line =~ ^([0-9]+):\ Working\ Directory:\ (.*)$ ]]; then
    workdir[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  elif [[ $line =~ ^([0-9]+):\ Environment\ variables:\ *$ ]]; then
    in_env=1
  elif ((in_env)) && [[ $line =~ ^([0-9]+):\ \ (.+=.*)$ ]]; then
    environment[${BASH_REMATCH[1]}]+="${BASH_REMATCH[2]}"$'\n'
  elif [[ $line =~ ^\ *Test\ +#([0-9]+):\ (.+)$ ]]; then
    in_env=0
    n=${BASH_REMATCH[1]}
    if [[ -z ${command[$n]:-} ]]; then
      echo "test-busy: ${BASH_REMATCH[2]} is not built" >&2
      exit 2
    fi
    names+=("$n:${BASH_REMATCH[2]}")
  fi
done <<<"$listing"
if ((${#names[@]} == 0)); then
  echo "test-busy: no test program matches" >&2
  exit 2
fi

# Starts program n as ctest would, with the arguments given after it (in a
# subshell of its own: it execs).
exec_program() {
  local n=$1
  shift
  local -a env_args=()
  while IFS= read -r kv; do
    if [[ -n $kv ]]; then env_args+=("$kv"); fi
  done <<<"${environment[$n]:-}"
  local -a cmd
  read -r -a cmd <<<"${command[$n]}"
  cd "${workdir[$n]:-$build_dir}"
  # gtest's flags only on the command line: a test that starts its own
  # program again must not repeat or shard there too.
  exec env $(env | sed -n 's/^\(GTEST_[A-Z_]*\)=.*/-u \1/p') "${env_args[@]}" "${cmd[@]}" "$@"
}

# The runs: "n|shown name|gtest filter" (no filter: the whole program). With
# --shards, a program's tests are dealt into that many groups in turn.
units=()
for entry in "${names[@]}"; do
  n=${entry%%:*}
  name=${entry#*:}
  if ((shards == 1)); then
    units+=("$n|$name|")
    continue
  fi
  if ! tests=$( (exec_program "$n" --gtest_list_tests) 2>/dev/null); then
    echo "test-busy: $name did not list its tests" >&2
    exit 2
  fi
  groups=$(awk -v k="$shards" '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { g = n++ % k; filter[g] = filter[g] (filter[g] == "" ? "" : ":") suite $1 }
    END { for (g = 0; g < k; g++) if (filter[g] != "") print filter[g] }' <<<"$tests")
  total=$(grep -c . <<<"$groups")
  i=0
  while IFS= read -r filter; do
    i=$((i + 1))
    units+=("$n|$name.$i-of-$total|$filter")
  done <<<"$groups"
done

# With --parts, each run becomes that many runs sharing its repeats.
per_part=$(((repeat + parts - 1) / parts))
if ((parts > 1)); then
  whole=("${units[@]}")
  units=()
  for unit in "${whole[@]}"; do
    IFS='|' read -r n name filter <<<"$unit"
    for ((j = 1; j <= parts; j++)); do
      units+=("$n|$name.part-$j-of-$parts|$filter")
    done
  done
fi

logs=${QD_BUSY_LOGS:-$build_dir/test-busy}
mkdir -p "$logs"
idle_limit=${QD_BUSY_IDLE:-1800}
echo "test-busy: ${#names[@]} programs in ${#units[@]} runs, $per_part repeats each (shuffled)," \
  "$jobs at once, beside $burners CPU burners (load $(cut -d' ' -f1-3 /proc/loadavg)); logs in $logs"

# When process `pid` started (the 22nd field of its /proc stat), or nothing
# once it has ended.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  local -a fields
  read -r -a fields <<<"$stat"
  echo "${fields[19]:-}"
}

# SIGKILLs process `pid` if it is still the one that started at `start`: once
# it has been reaped its pid may name another.
kill_known() {
  local pid=$1 start=$2
  [[ -n $start && $(started_at "$pid") == "$start" ]] && kill -KILL "$pid" 2>/dev/null
  return 0
}

# One run, all its repeats; killed when it prints nothing for idle_limit
# seconds (every test prints as it starts and ends).
run_one() {
  local n=$1 name=$2 filter=$3 log="$logs/$2.log"
  local -a args=(--gtest_repeat="$per_part" --gtest_shuffle "${gtest_args[@]}")
  [[ -n $filter ]] && args+=(--gtest_filter="$filter")
  local began=$SECONDS
  (exec_program "$n" "${args[@]}") >"$log" 2>&1 &
  local pid=$!
  local start
  start=$(started_at "$pid")
  trap 'kill_known "$pid" "$start"; exit 143' TERM
  (
    last=-1
    idle=0
    while [[ -n $start && $(started_at "$pid") == "$start" ]]; do
      sleep 10
      size=$(stat -c %s "$log" 2>/dev/null || echo 0)
      if [[ $size == "$last" ]]; then
        idle=$((idle + 10))
        if ((idle >= idle_limit)); then
          echo "test-busy: no output for ${idle_limit}s: killed as hung" >>"$log"
          kill_known "$pid" "$start"
          exit 0
        fi
      else
        idle=0
        last=$size
      fi
    done
  ) &
  local watchdog=$!
  local rc=0
  { wait "$pid"; } 2>/dev/null || rc=$?  # "Killed" is told below
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  local took=$((SECONDS - began))
  if ((rc == 0)); then
    echo "test-busy: ok     $name ($per_part repeats, ${took}s)"
    rm -f "$log"
    return 0
  fi
  local which
  which=$(grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+(, where .*)? \([0-9]+ ms\)$' "$log" |
    sed 's/^\[  FAILED  \] //; s/[, ].*//' |
    sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}') || true
  # A program that crashed or hung ends inside a test that never finished.
  local during
  during=$(grep -E '^\[ *(RUN|OK|FAILED) *\] [^ ]+\.' "$log" | tail -1 |
    sed -n 's/^\[ RUN      \] //p') || true
  if [[ -n $during ]]; then
    if grep -q "killed as hung" "$log"; then
      during="hung in $during"
    else
      during="ended in $during"
    fi
    which=${which:+$which, }$during
  fi
  echo "test-busy: FAILED $name (status $rc after ${took}s${which:+: $which}); log: $log"
  return 1
}

failed=()
# One program ended: note it.
reap_one() {
  local done_pid="" rc=0
  wait -n -p done_pid "${!running[@]}" || rc=$?
  [[ -n $done_pid ]] || return 0
  ((rc == 0)) || failed+=("${running[$done_pid]}")
  unset "running[$done_pid]"
}
for unit in "${units[@]}"; do
  IFS='|' read -r n name filter <<<"$unit"
  while ((${#running[@]} >= jobs)); do reap_one; done
  run_one "$n" "$name" "$filter" &
  running[$!]=$name
done
while ((${#running[@]})); do reap_one; done

if ((${#failed[@]})); then
  echo "test-busy: FAILED: ${failed[*]}"
  exit 1
fi
echo "test-busy: all ${#names[@]} programs (${#units[@]} runs) passed $((per_part * parts)) repeats"

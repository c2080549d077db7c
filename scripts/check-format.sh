#!/usr/bin/env bash
# Fails when a C/C++ file changed by the commits being checked is not laid
# out as .clang-format says. The commits are those since the merge-base with
# origin/main (or with the branch's upstream) when that differs from HEAD,
# else HEAD alone; a clone that holds neither (shallow, or a first commit)
# checks every tracked file. Needs no build.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format is missing (scripts/setup.sh installs it)" >&2
  exit 2
fi

patterns=('*.h' '*.cc' '*.cpp')
# Code kept as it came from elsewhere is not ours to lay out.
skip='(^|/)(third_party|third-party|vendor|node_modules)/'

head=$(git rev-parse --verify -q HEAD)
base=""
for ref in origin/main '@{upstream}'; do
  git rev-parse --verify -q "$ref^{commit}" >/dev/null 2>&1 || continue
  merge_base=$(git merge-base HEAD "$ref" 2>/dev/null) || continue
  if [[ $merge_base != "$head" ]]; then
    base=$merge_base
    scope="changed since the merge-base with $ref (${base:0:12})"
    break
  fi
done
if [[ -z $base ]] && base=$(git rev-parse --verify -q 'HEAD^1^{commit}'); then
  scope="changed since HEAD's parent (${base:0:12})"
fi

files=()
if [[ -n $base ]]; then
  # Renames count as new files; deleted ones are gone.
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git diff --name-only -z --no-renames --diff-filter=d "$base" HEAD -- "${patterns[@]}")
else
  scope="tracked (no base commit in this clone)"
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git ls-files -z -- "${patterns[@]}")
fi

checked=()
for f in "${files[@]}"; do
  [[ $f =~ $skip ]] && continue
  [[ -f $f ]] && checked+=("$f")
done

echo "check-format: ${#checked[@]} C/C++ files $scope"
((${#checked[@]})) || exit 0

# Batches in parallel; a batch that fails is gone through file by file, so
# that each failure names its file whatever the name holds.
bad=()
while IFS= read -r -d '' f; do
  bad+=("$f")
done < <(printf '%s\0' "${checked[@]}" | xargs -0 -n 32 -P "$(nproc)" sh -c '
  "$0" --style=file --dry-run -Werror -- "$@" >/dev/null 2>&1 && exit 0
  for f; do
    if ! out=$("$0" --style=file --dry-run -Werror -- "$f" 2>&1); then
      case $out in
        *clang-format-violations*) ;;
        *) printf "%s\n" "$out" >&2 ;;
      esac
      printf "%s\0" "$f"
    fi
  done' "$clang_format" | sort -z)

if ((${#bad[@]})); then
  echo "check-format: not formatted as .clang-format says (${#bad[@]}):"
  printf '  %s\n' "${bad[@]}"
  echo "Fix them with:"
  printf '  %s -i' "$clang_format"
  for f in "${bad[@]}"; do
    [[ $f == -* ]] && f=./$f
    printf ' %q' "$f"
  done
  printf '\n'
  exit 1
fi

#!/usr/bin/env bash
# scripts/check-format.sh — checks that every C++ source of the project is formatted as
# .clang-format says (clang-format --dry-run -Werror); names each file that is not, with the
# command that formats it. The test command runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.h')
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find . \( -path './build*' -o -path ./.git \) \
    -prune -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \) -print0)
fi
command -v clang-format >/dev/null 2>&1 ||
  { echo "format: clang-format is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
if ! report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" |
    sort -u)
  [ -n "$bad" ] || { echo "$report" >&2; exit 1; }
  sed 's/^/format: not formatted as .clang-format says: /' <<<"$bad" >&2
  echo "format: to format them: clang-format -i" $bad >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"

#!/usr/bin/env bash
# Checks that the C++ files changed since the tree's formatting commit are
# as clang-format writes them (.clang-format at the root). The commit is
# named in .ci/format-base; what came before it is not checked, what changed
# after it must be formatted.
#
#   scripts/check-format.sh          lists the files that are not (exit 1)
#   scripts/check-format.sh --fix    formats those files in place
#
# Changed means committed since the base, staged, unstaged or new and not
# ignored. Without .ci/format-base there is nothing to check yet.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fix=false
case "${1:-}" in
  "") ;;
  --fix) fix=true ;;
  *) echo "usage: check-format.sh [--fix]" >&2; exit 2 ;;
esac

base_file=.ci/format-base
if [ ! -f "$base_file" ]; then
  echo "format check: no $base_file yet, nothing to check"
  exit 0
fi
base="$(grep -vE '^[[:space:]]*(#|$)' "$base_file" | head -n 1 | tr -d '[:space:]')"
if ! git rev-parse -q --verify "${base}^{commit}" >/dev/null; then
  echo "format check: $base_file names '$base', which is no commit of this repository" >&2
  exit 2
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format check: clang-format is not installed (scripts/setup-deps.sh --tests installs it)" >&2
  exit 2
fi

mapfile -t files < <({
  git diff --name-only --diff-filter=d "$base" --
  git ls-files --others --exclude-standard
} | grep -E '\.(cpp|cc|h|hpp)$' | sort -u)

present=()
for f in "${files[@]}"; do [ -f "$f" ] && present+=("$f"); done
# One clang-format for the lot: it names each file that differs in a line
# "FILE:LINE:COL: error: code should be clang-formatted".
unformatted=()
if [ ${#present[@]} -gt 0 ]; then
  mapfile -t unformatted < <(clang-format --dry-run --Werror "${present[@]}" 2>&1 |
    sed -nE 's/^(.*):[0-9]+:[0-9]+: (error|warning): code should be clang-formatted.*/\1/p' | sort -u)
fi

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "format check: ${#present[@]} changed C++ files, all formatted"
  exit 0
fi
if $fix; then
  clang-format -i "${unformatted[@]}"
  printf 'formatted %s\n' "${unformatted[@]}"
  exit 0
fi
echo "format check: ${#unformatted[@]} of ${#present[@]} C++ files changed since ${base:0:12} are not formatted as .clang-format says:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "Format them with: scripts/check-format.sh --fix" >&2
exit 1

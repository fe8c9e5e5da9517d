#!/usr/bin/env bash
# Brings C++ sources to the repository's one style: clang-format with .clang-format (2-space
# indent, 120 columns; files written with 4 spaces are re-indented), and `///` comments
# turned into plain `//` comments.
#   bash scripts/format.sh                 formats every package, tests/, fuzz/ and bench/
#   bash scripts/format.sh PATH...         only the given folders or files
#   bash scripts/format.sh --check [PATH...]  lists the files that would change (exit 1 if any)
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(qk-* tests fuzz bench)
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(find "${paths[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) | sort)
[ ${#files[@]} -gt 0 ] || { echo "format: no C++ files under ${paths[*]}" >&2; exit 2; }

# A `///` or `///<` comment (alone on its line or after code) becomes `//`; text inside string
# literals is left alone because only a `///` at the line's start or after a blank is taken.
plain_comments() {
  sed -E -e 's#^([[:space:]]*)///<?( |$)#\1//\2#' -e 's#([[:space:]])///<?( |$)#\1//\2#'
}

formatted() { plain_comments <"$1" | clang-format --style=file --assume-filename="$1"; }

# Files are handled in parallel, one clang-format per core; each prints its name when it differs
# (check) or rewrites it in place.
one_file() {
  local f=$1 tmp
  tmp=$(mktemp)
  formatted "$f" >"$tmp"
  if ! cmp -s "$tmp" "$f"; then
    if [ "$check" -eq 1 ]; then echo "$f"; else cat "$tmp" >"$f"; fi
  fi
  rm -f "$tmp"
}
export -f one_file formatted plain_comments
export check
listed=$(printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$(nproc)" bash -c 'for f; do one_file "$f"; done' _ | sort)
if [ -n "$listed" ]; then echo "$listed"; fi
if [ "$check" -eq 1 ] && [ -n "$listed" ]; then exit 1; fi
exit 0

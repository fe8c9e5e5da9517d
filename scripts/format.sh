#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the repository's .clang-format.
#   bash scripts/format.sh            formats every package and tests/
#   bash scripts/format.sh --check    only lists files that would change (exit 1 if any)
#   bash scripts/format.sh DIR...     limits either form to the given folders
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(qk-* tests fuzz bench)
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) | sort)
if [ "$check" -eq 1 ]; then
  changed=0
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then echo "$f"; changed=1; fi
  done
  exit $changed
fi
clang-format --style=file -i "${files[@]}"

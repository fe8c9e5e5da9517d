#!/usr/bin/env bash
# QK_UI_FONT_CACHE names the font cache for the fetch and for the build's configure alike: a
# complete cache in another folder is found by both, with no cache in the home folder.
#
#   font_cache_test.sh <source tree> <folder of the build's font copies> <cmake>
set -euo pipefail
src=$1
built=$2
cmake=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A complete cache outside the home folder (the faces checked against their digests, the
# licences as any text), an empty home, and an npm that must never be run.
cache="$work/elsewhere/ui fonts"
mkdir -p "$cache" "$work/home" "$work/bin"
for face in BarlowCondensed-Bold.ttf BarlowCondensed-Medium.ttf BarlowCondensed-SemiBold.ttf tabler-icons.ttf; do
  cp "$built/$face" "$cache/"
done
echo "licence" >"$cache/BarlowCondensed-LICENSE.txt"
echo "licence" >"$cache/tabler-icons-LICENSE.txt"
printf '#!/bin/sh\necho "npm was run" >&2\nexit 1\n' >"$work/bin/npm"
chmod +x "$work/bin/npm"
clean_env=(env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin")

# The fetch: the cache named is complete, so nothing is fetched.
out=$("${clean_env[@]}" QK_UI_FONT_CACHE="$cache" bash "$src/scripts/fetch-ui-fonts.sh" 2>&1) ||
  fail "fetch with QK_UI_FONT_CACHE: $out"
[[ "$out" == "fetch-ui-fonts: cache complete in $cache" ]] || fail "fetch said: $out"

configure() {  # <build folder> [env and cmake arguments...]
  local build=$1
  shift
  local envs=() args=()
  for a in "$@"; do
    if [[ "$a" == -D* ]]; then args+=("$a"); else envs+=("$a"); fi
  done
  "${clean_env[@]}" "${envs[@]}" "$cmake" -S "$src/qk-ui/tests/fonts" -B "$build" -DQK_SOURCE_DIR="$src" \
    "${args[@]}" 2>&1
}

# The configure: the cache named is the one used.
out=$(configure "$work/named" QK_UI_FONT_CACHE="$cache") || fail "configure with QK_UI_FONT_CACHE: $out"
grep -qF -- "font cache: $cache" <<<"$out" || fail "configure used another cache: $out"

# Without it, the home folder's cache, which is missing here.
if out=$(configure "$work/home-only"); then fail "configure without a cache went through: $out"; fi
# (CMake wraps the message's lines.)
grep -qF -- "font file $work/home/.cache/quelmark/ui-fonts/BarlowCondensed-Bold.ttf is missing" \
  <<<"$(tr -s '[:space:]' ' ' <<<"$out")" ||
  fail "configure without a cache said: $out"

# A build folder configured before the variable was set follows it the next time.
out=$(configure "$work/home-only" QK_UI_FONT_CACHE="$cache") || fail "reconfigure with QK_UI_FONT_CACHE: $out"
grep -qF -- "font cache: $cache" <<<"$out" || fail "reconfigure kept the old cache: $out"

# A folder given to the build itself stays over the environment's.
out=$(configure "$work/own" QK_UI_FONT_CACHE="$work/nowhere" -DQK_UI_FONT_CACHE="$cache") ||
  fail "configure with the build's own folder: $out"
grep -qF -- "font cache: $cache" <<<"$out" || fail "the environment replaced the build's own folder: $out"
out=$(configure "$work/own" QK_UI_FONT_CACHE="$work/nowhere") || fail "reconfigure with the build's own folder: $out"
grep -qF -- "font cache: $cache" <<<"$out" || fail "a reconfigure dropped the build's own folder: $out"
echo "ok"

#!/usr/bin/env bash
# Fetches the two UI font faces that Debian does not package (Barlow Condensed and the
# tabler-icons icon font) from the npm registry into a cache folder, where the qk-ui build
# copies them from. Versions and file digests are pinned: a download that does not match is
# refused and nothing is left in the cache.
#
#   QK_UI_FONT_CACHE   target folder (default: ~/.cache/quelmark/ui-fonts)
set -euo pipefail

CACHE=${QK_UI_FONT_CACHE:-${HOME}/.cache/quelmark/ui-fonts}

# package@version | file inside the package | name in the cache | sha256
FILES=(
  "@expo-google-fonts/barlow-condensed@0.4.1|package/500Medium/BarlowCondensed_500Medium.ttf|BarlowCondensed-Medium.ttf|27d58d15cead6f7679ec21d7dd23852f22f63babe80540ca2bb45e7dd7a22ddb"
  "@expo-google-fonts/barlow-condensed@0.4.1|package/600SemiBold/BarlowCondensed_600SemiBold.ttf|BarlowCondensed-SemiBold.ttf|571bbdabf1bca470ee84d51b77fe02ed3b9efa26d75799ef3dd8dd87b38ba9e0"
  "@expo-google-fonts/barlow-condensed@0.4.1|package/700Bold/BarlowCondensed_700Bold.ttf|BarlowCondensed-Bold.ttf|53550669f93c07de6221e051905462f862066459eb50148268b5628104a58a30"
  "@expo-google-fonts/barlow-condensed@0.4.1|package/LICENSE_FONT|BarlowCondensed-LICENSE.txt|"
  "@tabler/icons-webfont@3.49.0|package/dist/fonts/tabler-icons.ttf|tabler-icons.ttf|d291676dc4c28b386552753bf16cf2bef0e93e5543f8e0b5c5d72c0da41ae1bc"
  "@tabler/icons-webfont@3.49.0|package/LICENSE|tabler-icons-LICENSE.txt|"
)

have_all() {
  local entry pkg path name sum
  for entry in "${FILES[@]}"; do
    IFS='|' read -r pkg path name sum <<<"$entry"
    [ -f "$CACHE/$name" ] || return 1
    if [ -n "$sum" ] && ! echo "$sum  $CACHE/$name" | sha256sum -c --status; then return 1; fi
  done
}

if have_all; then
  echo "fetch-ui-fonts: cache complete in $CACHE"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "fetch-ui-fonts: npm is needed to fetch the UI fonts (install Node.js and npm)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$CACHE"

declare -A tarball=()
for entry in "${FILES[@]}"; do
  IFS='|' read -r pkg path name sum <<<"$entry"
  if [ -z "${tarball[$pkg]:-}" ]; then
    # npm checks the tarball against the registry's integrity record.
    file=$(cd "$work" && npm pack --silent "$pkg" | tail -n1)
    tarball[$pkg]="$work/$file"
  fi
  tar -xzf "${tarball[$pkg]}" -C "$work" "$path"
  if [ -n "$sum" ] && ! echo "$sum  $work/$path" | sha256sum -c --status; then
    echo "fetch-ui-fonts: $pkg: $path does not match its pinned digest; refusing it" >&2
    exit 1
  fi
  install -m 0644 "$work/$path" "$CACHE/$name.part"
  mv -f "$CACHE/$name.part" "$CACHE/$name"
  rm -f "$work/$path"
done
echo "fetch-ui-fonts: fetched into $CACHE"

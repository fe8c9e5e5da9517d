#!/usr/bin/env bash
# Builds Quelmark (release) and starts the desktop program. Installs missing packages first.
#
# When no homebase is configured (no QK_HOMEBASE, no "homebase" key in settings.json, or only
# the built-in placeholder), it starts a local homebase and relay on 127.0.0.1
# (qk-local-homebase) and points the program at it, with a data folder of its own under the
# build folder. `--second` starts a second desk (its own data folder, settings and log) against
# the same local homebase, so that one can connect to the other by PIN. The local homebase
# stops when the last desk using it ends; it keeps nothing, so each new one enrols the desks
# afresh (their data folders are removed). While a desk whose data folder is under the local
# folder still runs, for example one started against a local homebase that has gone since, no
# new homebase starts: run.sh says which desk to quit first and ends.
set -euo pipefail
cd "$(dirname "$0")/.."

second=0
for arg in "$@"; do
  case "$arg" in
    --second) second=1 ;;
    *) echo "usage: bash scripts/run.sh [--second]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
BUILD=${QK_BUILD_DIR:-build/release}
# A build folder configured before keeps its options (QK_BUILD_DIR may name one of your own).
# A compiler cache, where the machine has one, makes a rebuild of unchanged sources cheap.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  LAUNCHER=()
  if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF \
    "${LAUNCHER[@]}" >/dev/null
fi
cmake --build "$BUILD" --target quelmark qk-local-homebase -j "${QK_BUILD_JOBS:-$(nproc)}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY is not set): Quelmark is a desktop program and needs one." >&2
  exit 1
fi
BUILD=$(cd "$BUILD" && pwd)
LOCAL="$BUILD/local"
# The address the build ships as a placeholder: a documentation address that must never be dialled.
PLACEHOLDER="203.0.113.10:4433"

# The settings file the program reads (XDG values count only when absolute).
config_home() {
  case "${XDG_CONFIG_HOME:-}" in
    /*) echo "$XDG_CONFIG_HOME" ;;
    *) echo "$HOME/.config" ;;
  esac
}

# The homebase the program would use: QK_HOMEBASE, else settings.json's "homebase", else the
# build's default.
configured_homebase() {
  if [ -n "${QK_HOMEBASE+set}" ]; then echo "$QK_HOMEBASE"; return; fi
  local settings
  settings="$(config_home)/Quelmark/settings.json"
  if [ -f "$settings" ]; then
    local value
    value=$(tr -d '\n' <"$settings" | sed -n 's/.*"homebase"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
    if [ -n "$value" ]; then echo "$value"; return; fi
  fi
  sed -n 's/^QK_DEFAULT_HOMEBASE:STRING=//p' "$BUILD/CMakeCache.txt"
}

homebase_alive() {
  [ -f "$LOCAL/homebase.env" ] && [ -f "$LOCAL/homebase.pid" ] || return 1
  local pid
  pid=$(cat "$LOCAL/homebase.pid")
  kill -0 "$pid" 2>/dev/null && grep -qa qk-local-homebase "/proc/$pid/cmdline" 2>/dev/null
}

desk=desk-1
if [ "$second" -eq 1 ]; then desk=desk-2; fi

# shellcheck source=scripts/local-desks.sh
. scripts/local-desks.sh
# A desk with its data folder under $LOCAL holds its desk lock (file descriptor 7) while it runs,
# so that a new local homebase leaves that folder alone.
hold_desk_lock() {
  mkdir -p "$LOCAL/$desk"
  exec 7>>"$(desk_lock "$LOCAL/$desk")"
  flock -s 7
}

homebase=$(configured_homebase)
case "$homebase" in
  "" | "$PLACEHOLDER" | 203.0.113.10:*)
    mkdir -p "$LOCAL"
    # One start-up at a time decides whether the local homebase runs.
    exec 8>"$LOCAL/start.lock"
    flock -x 8
    # Every desk holds this lock shared while it runs; the local homebase is stopped once it
    # can be taken exclusively, that is when the last desk has ended.
    exec 9>"$LOCAL/instances.lock"
    flock -s 9
    if ! homebase_alive; then
      # A new homebase has a new certificate authority: desks enrolled with the last one start
      # over. Not while one of them still runs (it would lose its data): then nothing starts.
      flock -u 9
      wipe_local_desks "$LOCAL" || exit 1
      flock -s 9
      setsid "$BUILD/tests/qk-local-homebase" --env-file "$LOCAL/homebase.env" \
        >"$LOCAL/homebase.log" 2>&1 </dev/null 8>&- 9>&- &
      hb=$!
      echo "$hb" >"$LOCAL/homebase.pid"
      for _ in $(seq 1 300); do
        [ -f "$LOCAL/homebase.env" ] || ! kill -0 "$hb" 2>/dev/null && break
        sleep 0.1
      done
      if [ ! -f "$LOCAL/homebase.env" ]; then
        echo "run: the local homebase did not start (see $LOCAL/homebase.log)" >&2
        exit 1
      fi
      setsid bash -c 'flock -x "$1" bash -c "kill \$0; while kill -0 \$0 2>/dev/null; do sleep 0.2; done" "$2"' \
        _ "$LOCAL/instances.lock" "$hb" >/dev/null 2>&1 </dev/null 8>&- 9>&- &
    fi
    hold_desk_lock
    set -a
    # shellcheck disable=SC1091
    . "$LOCAL/homebase.env"
    set +a
    flock -u 8
    exec 8>&-
    case "$QK_HOMEBASE" in
      127.0.0.1:*) ;;
      *) echo "run: the local homebase gave an address off this machine: $QK_HOMEBASE" >&2; exit 1 ;;
    esac
    export QK_DATA_DIR="$LOCAL/$desk/data"
    mkdir -p "$QK_DATA_DIR"
    echo "run: $desk against the local homebase $QK_HOMEBASE (data in $QK_DATA_DIR)"
    ;;
  *)
    if [ "$second" -eq 1 ]; then
      hold_desk_lock
      export QK_DATA_DIR="$LOCAL/$desk/data"
      mkdir -p "$QK_DATA_DIR"
    fi
    ;;
esac
if [ "$second" -eq 1 ]; then
  # Its own settings and log beside its data folder.
  export XDG_CONFIG_HOME="$LOCAL/$desk/config"
  mkdir -p "$XDG_CONFIG_HOME"
  # Beside the first desk's window rather than exactly over it.
  export QK_WINDOW_OFFSET="${QK_WINDOW_OFFSET:-640,120}"
fi
# The program inherits the desk's locks (file descriptors 7 and 9) and holds them until it ends.
exec "$BUILD/qk-ui/quelmark"

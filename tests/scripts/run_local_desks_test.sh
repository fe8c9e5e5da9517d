#!/usr/bin/env bash
# scripts/run.sh and the desks of its local homebase: a new local homebase removes the data of
# the desks enrolled with the last one, but never while one of them still runs. run.sh runs in
# a copy of its scripts with the build, the package install, the homebase and the program
# stood in for by small scripts (no build, no display, no network).
#
#   run_local_desks_test.sh <source tree>
set -euo pipefail
src=$1

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  touch "$work"/quit-desk-1 "$work"/quit-desk-2 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$work/tree/build/local/homebase.pid" ]; then
    kill "$(cat "$work/tree/build/local/homebase.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

# Polls COMMAND... until it succeeds, for at most 30 s.
await() {
  local deadline=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

tree="$work/tree"
local_dir="$tree/build/local"
mkdir -p "$tree/scripts" "$tree/build/tests" "$tree/build/qk-ui" "$work/bin" "$work/home"
cp "$src/scripts/run.sh" "$src/scripts/local-desks.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
echo "QK_DEFAULT_HOMEBASE:STRING=203.0.113.10:4433" >"$tree/build/CMakeCache.txt"
# The homebase writes its address file and runs until it is stopped.
cat >"$tree/build/tests/qk-local-homebase" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --env-file ] || exit 2
echo "QK_HOMEBASE=127.0.0.1:4433" >"$2.new" && mv "$2.new" "$2"
while :; do sleep 0.2; done
EOF
# The program enrols (writes into its data folder), says it runs, and ends when told to.
cat >"$tree/build/qk-ui/quelmark" <<'EOF'
#!/usr/bin/env bash
desk=$(basename "$(dirname "$QK_DATA_DIR")")
[ -f "$QK_DATA_DIR/enrolment" ] || echo "$QK_HOMEBASE" >"$QK_DATA_DIR/enrolment"
touch "$WORK/ready-$desk"
# (Its waits keep none of the desk's locks, which end with it.)
until [ -e "$WORK/quit-$desk" ] || [ ! -d "$WORK" ]; do sleep 0.05 7>&- 9>&-; done
EOF
chmod +x "$work/bin/cmake" "$tree/scripts/install-deps.sh" "$tree/build/tests/qk-local-homebase" \
  "$tree/build/qk-ui/quelmark"

run_env=(env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" DISPLAY=:99 WORK="$work"
  QK_BUILD_DIR="$tree/build")

# Starts run.sh for DESK (desk-1, or desk-2 with --second) with the rest as extra environment.
start_desk() {
  local desk=$1
  shift
  local args=()
  [ "$desk" = desk-2 ] && args=(--second)
  rm -f "$work/ready-$desk" "$work/quit-$desk"
  "${run_env[@]}" "$@" bash "$tree/scripts/run.sh" "${args[@]}" >"$work/$desk.log" 2>&1 &
  desk_pid=$!
  pids+=("$desk_pid")
}
# Waits until the desk run.sh started runs (0) or run.sh has ended without starting it (1).
desk_started() {
  local desk=$1 pid=$2
  await eval "[ -e '$work/ready-$desk' ] || ! kill -0 $pid 2>/dev/null" || fail "$desk neither started nor ended"
  [ -e "$work/ready-$desk" ]
}
stop_desk() {
  local desk=$1 pid=$2
  touch "$work/quit-$desk"
  wait "$pid" || fail "$desk ended with a failure"
}
homebase_runs() {
  local pid
  pid=$(cat "$local_dir/homebase.pid" 2>/dev/null) || return 1
  grep -qa qk-local-homebase "/proc/$pid/cmdline" 2>/dev/null
}
kill_homebase() {
  kill "$(cat "$local_dir/homebase.pid")"
  await eval '! homebase_runs' || fail "the homebase did not end"
}

# 1. desk-1 runs against the local homebase, which then goes away: starting desk-2 starts no new
#    homebase, says why, and leaves desk-1's data alone.
start_desk desk-1
desk1=$desk_pid
desk_started desk-1 "$desk1" || fail "desk-1 did not start"
[ -f "$local_dir/desk-1/data/enrolment" ] || fail "desk-1 wrote no data"
kill_homebase
start_desk desk-2
desk2=$desk_pid
if desk_started desk-2 "$desk2"; then fail "desk-2 started while desk-1 runs against a homebase that has gone"; fi
if wait "$desk2"; then fail "run.sh --second ended well while refusing"; fi
[ -f "$local_dir/desk-1/data/enrolment" ] || fail "desk-1's data was removed while it runs"
! homebase_runs || fail "a new homebase was started while desk-1 runs"
grep -qF "run: the local homebase has stopped, but desk-1 still runs (data in $local_dir/desk-1/data)." \
  "$work/desk-2.log" || fail "run.sh --second did not say desk-1 still runs"
grep -qF "quit desk-1 first, then start again." "$work/desk-2.log" || fail "run.sh --second did not say what to do"

# 2. Once desk-1 has ended, desk-2 starts a new homebase, and the old enrolment is gone.
stop_desk desk-1 "$desk1"
start_desk desk-2
desk2=$desk_pid
desk_started desk-2 "$desk2" || fail "desk-2 did not start once desk-1 had ended"
homebase_runs || fail "no new homebase runs"
[ ! -e "$local_dir/desk-1/data" ] || fail "desk-1's data of the old homebase was kept"
# The homebase still stops when the last desk ends.
stop_desk desk-2 "$desk2"
await eval '! homebase_runs' || fail "the homebase outlived its last desk"

# 3. desk-2 runs against a homebase of its own (its data folder is under the local folder too):
#    desk-1 starts no local homebase while it runs.
start_desk desk-2 QK_HOMEBASE=192.0.2.1:4433
desk2=$desk_pid
desk_started desk-2 "$desk2" || fail "desk-2 against its own homebase did not start"
start_desk desk-1
desk1=$desk_pid
if desk_started desk-1 "$desk1"; then fail "desk-1 started a new homebase while desk-2 runs"; fi
[ -f "$local_dir/desk-2/data/enrolment" ] || fail "desk-2's data was removed while it runs"
grep -qF "but desk-2 still runs" "$work/desk-1.log" || fail "run.sh did not say desk-2 still runs"
stop_desk desk-2 "$desk2"

# 4. A desk holding only instances.lock (as run.sh's desks did before they had locks of their
#    own) keeps every desk's data too; the program holds the lock it inherited.
# shellcheck source=scripts/local-desks.sh
. "$src/scripts/local-desks.sh"
mkdir -p "$local_dir/desk-1/data"
touch "$local_dir/desk-1/data/enrolment" "$local_dir/homebase.env"
(
  exec 9>"$local_dir/instances.lock"
  flock -s 9
  exec sleep 600
) &
holder=$!
pids+=("$holder")
await eval "! flock -n -x '$local_dir/instances.lock' true" || fail "the lock was not taken"
if out=$(wipe_local_desks "$local_dir" 2>&1); then fail "the wipe went through while a desk runs"; fi
if ! [ -f "$local_dir/desk-1/data/enrolment" ] || ! [ -f "$local_dir/homebase.env" ]; then
  fail "data removed while a desk runs"
fi
grep -qF "a desk started against it still runs" <<<"$out" || fail "the wipe said: $out"
kill "$holder"
wait "$holder" 2>/dev/null || true
wipe_local_desks "$local_dir" || fail "the wipe refused with no desk running"
if [ -e "$local_dir/desk-1/data" ] || [ -e "$local_dir/homebase.env" ]; then fail "the wipe left data"; fi
echo "ok"

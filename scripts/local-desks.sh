# shellcheck shell=bash
# The desks scripts/run.sh starts under its local folder (build/release/local/desk-N); sourced
# by run.sh and by its test.
#
# A desk whose data folder is there holds its desk lock shared (flock) from its start until the
# program ends: run.sh takes it and the program inherits it. A desk started against the local
# homebase also holds the folder's instances.lock shared, the same way (the local homebase stops
# once that lock can be taken exclusively). A desk keeps both even when the homebase has gone.

# The lock file of the desk folder given.
desk_lock() {
  echo "$1/desk.lock"
}

# Before a new local homebase starts, removes what the desks enrolled with the last one keep
# (their data folders) and the last homebase's address file. While any desk under the folder
# still runs it removes nothing and returns 1, with a message naming the desks.
wipe_local_desks() {
  local local_dir=$1 dir lock fd
  local held=() running=()
  for lock in "$local_dir/instances.lock" "$local_dir"/desk-*/; do
    case "$lock" in
      */) dir=${lock%/}; lock=$(desk_lock "$dir") ;;
      *) dir= ;;
    esac
    [ -n "$dir" ] || [ -e "$lock" ] || continue
    # Every lock is held exclusively until the wipe is done, so that no desk starts on a data
    # folder half removed.
    exec {fd}>>"$lock"
    if flock -n -x "$fd"; then
      held+=("$fd")
    else
      exec {fd}>&-
      running+=("${dir##*/}")
    fi
  done
  if [ ${#running[@]} -eq 0 ]; then
    rm -rf "$local_dir"/desk-*/data "$local_dir/homebase.env"
  fi
  for fd in "${held[@]}"; do
    exec {fd}>&-
  done
  [ ${#running[@]} -gt 0 ] || return 0

  # The desks named (a desk run.sh started before desks had locks of their own holds only
  # instances.lock, and is "a desk").
  local names=() name
  for name in "${running[@]}"; do
    [ -n "$name" ] && names+=("$name")
  done
  local who="a desk started against it still runs" quit="quit it"
  case ${#names[@]} in
    0) ;;
    1) who="${names[0]} still runs (data in $local_dir/${names[0]}/data)"; quit="quit ${names[0]}" ;;
    *) who="${names[*]} still run"; quit="quit them" ;;
  esac
  echo "run: the local homebase has stopped, but $who." >&2
  echo "run: a new local homebase enrols every desk afresh, removing its data; $quit first, then start again." >&2
  return 1
}

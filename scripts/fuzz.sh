#!/usr/bin/env bash
# Builds the protocol decoders with clang and libFuzzer and runs every fuzz target for
# SECONDS seconds (default 5). Fails when the build fails or any target finds a crash,
# a leak, a hang or a failed check; the offending inputs are kept under build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-5}
JOBS=${JOBS:-$(nproc)}
BUILD=${QK_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}

case "$SECS" in
  ''|*[!0-9]*) echo "usage: $0 SECONDS" >&2; exit 2 ;;
esac

TARGETS=(homebase_message control_message keyframe_message video_datagram_header
         input_event file_message clipboard_update stream_kind frame_reassembler frame_decoder)

# The two clang 14 quirks (Asio's co_await detection, UBSan's function check on coroutine
# frames) are handled once, in the CMake files (qk::asio and the QK_FUZZ flags).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQK_FUZZ=ON -DQK_BUILD_UI=OFF -DQK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

SEEDS="$BUILD/seeds"
ARTIFACTS="$BUILD/artifacts"
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$ARTIFACTS"
"$BUILD/fuzz/qk-fuzz-seeds" "$SEEDS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target per core at a time, each with its own log; results are reported in target order.
run_target() {
  local t=$1
  local corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  local dirs=("$corpus" "$SEEDS/$t")
  if [ -d "fuzz/corpus/$t" ]; then dirs+=("fuzz/corpus/$t"); fi
  local rc=0
  "$BUILD/fuzz/qk-fuzz-$t" -max_total_time="$SECS" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$t-" \
    "${dirs[@]}" >"$BUILD/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$BUILD/$t.status"
}

echo "fuzz: ${#TARGETS[@]} targets for ${SECS}s each, $JOBS at a time"
running=0
for t in "${TARGETS[@]}"; do
  rm -f "$BUILD/$t.status"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${TARGETS[@]}"; do
  log="$BUILD/$t.log"
  if [ "$(cat "$BUILD/$t.status" 2>/dev/null)" = "0" ]; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $t /" || true
  else
    echo "fuzz: $t FAILED (log: $log)" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "fuzz: failing inputs are in $ARTIFACTS" >&2
fi
exit $status

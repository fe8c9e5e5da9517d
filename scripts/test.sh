#!/usr/bin/env bash
# Builds Quelmark with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then runs each fuzz target for a few seconds. Installs missing packages first and starts
# a virtual X display when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
BUILD=${QK_TEST_BUILD_DIR:-$ROOT/build/test}
FUZZ_SECONDS=${QK_FUZZ_SECONDS:-5}

bash scripts/install-deps.sh
bash scripts/check-layering.sh
if ! bash scripts/format.sh --check; then
  echo "test: the files above are not in the one style; run scripts/format.sh on them" >&2
  exit 1
fi

XVFB_PID=""
cleanup() { if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  dfile=$(mktemp)
  # -noreset: the tests connect and leave all the time, and a server that resets when its last
  # client leaves drops the client that connects meanwhile.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$dfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$dfile")"
  rm -f "$dfile"
  echo "test: started Xvfb on $DISPLAY"
fi
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"

# -Og -g1: the sanitizers need little optimisation; -Og builds a quarter faster than -O1 (the
# same checks, in code that runs a little slower) and far faster than -O2 -g.
# The benchmarks are built too (not run), so a change that breaks one is seen at once.
# A compiler cache, where the machine has one, makes a rebuild of unchanged sources cheap.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=ON "${LAUNCHER[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
  -DQK_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# The layering once more, on every header the compiler read (chains of includes too).
bash scripts/check-layering.sh --deps "$BUILD"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests spend their time waiting (on a peer, a timer, an X server), not computing: a test
# keeps about a quarter of a core busy on average. CTest runs four per core, at most 16 at once
# (a sanitized test program takes up to about 1 GiB).
CTEST_JOBS=${QK_CTEST_JOBS:-$((JOBS * 4 < 16 ? JOBS * 4 : 16))}
status=0
(cd "$BUILD" && ctest -j "$CTEST_JOBS" --output-on-failure --timeout 600) || status=$?

if [ -x scripts/fuzz.sh ] && [ -f fuzz/CMakeLists.txt ]; then
  bash scripts/fuzz.sh "$FUZZ_SECONDS" || status=1
fi
exit $status

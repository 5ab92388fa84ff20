#!/usr/bin/env bash
# Shell benchmark: builds the test build of the program if needed, then under a
# private X server and session bus prints the median cold start to first paint
# and the median round trip of a trivial command. A measurement, not a test.
#   BENCH_START_RUNS (default 5), BENCH_CALLS (default 1000)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
nembrosa_setup

build="$NEMBROSA_ROOT/build/bench"
cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$NEMBROSA_JOBS" --target nembrosa-daverizezi-testbuild >/dev/null

app="$build/desktop/backend/nembrosa-daverizezi-testbuild"
if [ ! -x "$app" ]; then
  echo "bench-shell: no test build at $app" >&2
  exit 1
fi
echo "bench-shell: $app"
NEMBROSA_E2E_APP="$app" NEMBROSA_E2E_ARTIFACTS="$build/bench-artifacts" \
  dbus-run-session -- node "$NEMBROSA_ROOT/desktop/backend/tests/e2e/bench.mjs"

#!/usr/bin/env bash
# Sets up, builds with tests and runs every test suite: the core libraries under
# AddressSanitizer + UndefinedBehaviorSanitizer, the transport under
# ThreadSanitizer, then all CTest suites.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
nembrosa_setup

asan="$NEMBROSA_ROOT/build/asan"
build="$NEMBROSA_ROOT/build/test"

echo "== core libraries under sanitizers"
cmake -S "$NEMBROSA_ROOT" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DNEMBROSA_SANITIZE=ON \
  -DNEMBROSA_CORE_ONLY=ON >/dev/null
cmake --build "$asan" -j "$NEMBROSA_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" -j "$NEMBROSA_JOBS" --output-on-failure --timeout 300

echo "== the transport under ThreadSanitizer"
tsan="$NEMBROSA_ROOT/build/tsan"
cmake -S "$NEMBROSA_ROOT" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEMBROSA_SANITIZE_THREAD=ON \
  -DNEMBROSA_CORE_ONLY=ON >/dev/null
cmake --build "$tsan" -j "$NEMBROSA_JOBS" --target nembrosa_transport_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsan" -L transport -j "$NEMBROSA_JOBS" --output-on-failure --timeout 300
# The phone handoff on it: commands, restore and sessions race each other.
cmake --build "$tsan" -j "$NEMBROSA_JOBS" --target nembrosa_handoff_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsan" -L handoff -j "$NEMBROSA_JOBS" --output-on-failure --timeout 300

echo "== all suites"
cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$NEMBROSA_JOBS"
ctest --test-dir "$build" -j "$NEMBROSA_JOBS" --output-on-failure --timeout 600

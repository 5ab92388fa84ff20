#!/usr/bin/env bash
# Sets up, builds in Release and starts the desktop program. Arguments go to the
# program (any argument other than a lone --hidden means command-line mode).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# Standard output belongs to the program (a command-line run's transcript):
# set-up and build talk on standard error.
nembrosa_setup >&2

build="$NEMBROSA_ROOT/build/release"
cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$NEMBROSA_JOBS" >&2

app="$build/bin/nembrosa-daverizezi"
if [ ! -x "$app" ]; then
  echo "run: this build has no desktop program yet ($app)" >&2
  exit 1
fi
# The build puts the server beside the program, where the program looks first.
if [ ! -x "$build/bin/nembrosa-transcribe-server" ]; then
  echo "run: this build has no transcription server ($build/bin/nembrosa-transcribe-server)" >&2
  exit 1
fi
exec "$app" "$@"

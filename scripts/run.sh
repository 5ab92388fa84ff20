#!/usr/bin/env bash
# Sets up, builds in Release and starts the desktop program. Arguments go to the
# program (any argument other than a lone --hidden means command-line mode).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
nembrosa_setup

build="$NEMBROSA_ROOT/build/release"
cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$NEMBROSA_JOBS"

app="$build/bin/nembrosa-daverizezi"
if [ ! -x "$app" ]; then
  echo "run: this build has no desktop program yet ($app)" >&2
  exit 1
fi
exec "$app" "$@"

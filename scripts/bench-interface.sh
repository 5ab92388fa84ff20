#!/usr/bin/env bash
# Interface benchmark: builds the test build of the program if needed, then under a
# private X server and session bus measures in the real program what the interface
# costs (opening a project, an idle window, the web process against the server during
# a batch, memory over many jobs, the program's overhead over the bare server), and
# in the page tests' DOM the cost per segment of a streamed transcript. Each figure
# is printed as a ratio against its reference. A measurement, not a test.
#   BENCH_BUILD (a configured build folder to reuse instead of build/bench),
#   BENCH_FILE_SECONDS (30), BENCH_SHORT_SECONDS (1.3), BENCH_BATCH_FILES (20),
#   BENCH_SHORT_FILES (20), BENCH_MEMORY_JOBS (300), BENCH_WATCH_MS (5000),
#   BENCH_MODEL_ARGS (the test model's shape, default about the smallest real one),
#   BENCH_STREAM_SIZES ("2500,10000"), BENCH_PARTS ("stream,program"), BENCH_BATCH_ROUNDS (3),
#   BENCH_STEPS (the program part's steps to run, of "idle,open,one,batch,short,memory"; all by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
nembrosa_setup

parts="${BENCH_PARTS:-stream,program}"
started=$(date +%s)

if [[ ",$parts," == *",stream,"* ]]; then
  echo "bench-interface: streamed transcript (page tests' DOM)"
  out="$(cd "$NEMBROSA_ROOT/desktop/web" && npx vitest run --config bench/vitest.config.ts 2>&1)" || { echo "$out" >&2; exit 1; }
  json="$(printf '%s\n' "$out" | sed -n 's/.*STREAM //p' | tail -1)"
  node -e '
    const r = JSON.parse(process.argv[1]);
    for (const [mode, bySize] of Object.entries(r)) {
      const sizes = Object.keys(bySize).map(Number).sort((a, b) => a - b);
      const lo = sizes[0], hi = sizes[sizes.length - 1];
      const ratio = bySize[hi] / bySize[lo];
      const each = sizes.map((n) => `${n}: ${bySize[n].toFixed(3)} ms`).join(", ");
      console.log(`${("streamed " + mode + ", per segment " + hi + " / " + lo).padEnd(44)} ${ratio.toFixed(3).padStart(9)} x        ref    1.2  ratio ${(ratio / 1.2).toFixed(2).padStart(6)}  ${ratio <= 1.2 ? "met" : "MISSED"}  (${each})`);
    }' "$json"
fi

if [[ ",$parts," == *",program,"* ]]; then
  build="$(realpath -m "${BENCH_BUILD:-$NEMBROSA_ROOT/build/bench}")"
  if [ -z "${BENCH_BUILD:-}" ]; then
    cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build "$build" -j "$NEMBROSA_JOBS" --target nembrosa-daverizezi-testbuild nembrosa-transcribe-server nembrosa-test-modelgen drag_source >/dev/null

  app="$build/desktop/backend/nembrosa-daverizezi-testbuild"
  server="$build/bin/nembrosa-transcribe-server"
  modelgen="$build/desktop/transcribe-server/tests/nembrosa-test-modelgen"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # shellcheck disable=SC2086
  "$modelgen" whisper "$work/model.bin" --seed 1 ${BENCH_MODEL_ARGS:---width 384 --heads 6 --enc-layers 4 --dec-layers 4} >/dev/null
  espeak-ng -w "$work/one.wav" "The quick brown fox jumps over the lazy dog. This sentence is spoken for the benchmark."
  ffmpeg -loglevel error -y -stream_loop -1 -i "$work/one.wav" -t "${BENCH_FILE_SECONDS:-30}" -ar 16000 -ac 1 "$work/long.wav"
  ffmpeg -loglevel error -y -i "$work/one.wav" -t "${BENCH_SHORT_SECONDS:-1.3}" -ar 16000 -ac 1 "$work/short.wav"

  echo "bench-interface: $app"
  PATH="$(dirname "$server"):$PATH" NEMBROSA_E2E_APP="$app" NEMBROSA_E2E_ARTIFACTS="$build/bench-artifacts" \
    NEMBROSA_E2E_DRAG_SOURCE="$build/desktop/backend/drag_source" BENCH_WORK="$work" \
    dbus-run-session -- node "$NEMBROSA_ROOT/desktop/backend/tests/e2e/bench-interface.mjs"
fi
echo "bench-interface: $(( $(date +%s) - started )) s in all"

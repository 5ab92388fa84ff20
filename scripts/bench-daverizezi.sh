#!/usr/bin/env bash
# Transcription benchmark: the daverizezi command in the test build (page to
# reply) against a direct HTTP request to the same server on the same file.
# Prints the medians and the command's overhead. A measurement, not a test.
#   BENCH_RUNS (default 5), BENCH_LOOPS (speech repeats, default 10),
#   BENCH_BUILD (a configured build folder to reuse instead of build/bench)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
nembrosa_setup

build="${BENCH_BUILD:-$NEMBROSA_ROOT/build/bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake -S "$NEMBROSA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "$NEMBROSA_JOBS" --target nembrosa-daverizezi-testbuild nembrosa-transcribe-server nembrosa-test-modelgen >/dev/null

app="$build/desktop/backend/nembrosa-daverizezi-testbuild"
server="$build/bin/nembrosa-transcribe-server"
modelgen="$build/desktop/transcribe-server/tests/nembrosa-test-modelgen"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$modelgen" whisper "$work/model.bin" --seed 1 >/dev/null
espeak-ng -w "$work/one.wav" "The quick brown fox jumps over the lazy dog. This sentence is spoken for the benchmark."
ffmpeg -loglevel error -y -stream_loop "${BENCH_LOOPS:-10}" -i "$work/one.wav" -c copy "$work/speech.wav"

cat >"$work/bench.mjs" <<JS
import fs from "node:fs";
import { startHarness } from "$NEMBROSA_ROOT/desktop/backend/tests/e2e/harness.mjs";
const runs = Number(process.env.BENCH_RUNS || 5);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const h = await startHarness("bench-daverizezi");
try {
  const s = await h.newSession({ scriptTimeoutMs: 600_000 });
  await s.waitForPage();
  const must = (r) => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; };
  must(await s.invoke("load_model", { modelPath: "$work/model.bin", gpuDevice: null, unloadTimeoutMinutes: 10, noGpu: true }));
  const url = must(await s.invoke("start_api_server", { unloadTimeoutMinutes: 10 }));
  const bytes = fs.readFileSync("$work/speech.wav");
  const direct = async () => {
    const form = new FormData();
    form.append("file", new Blob([bytes], { type: "audio/wav" }), "speech.wav");
    const t = performance.now();
    const res = await fetch(url + "/v1/audio/transcriptions", { method: "POST", body: form });
    const text = await res.text();
    if (!res.ok || !text.includes('"result"')) throw new Error("direct request failed: " + text.slice(0, 200));
    return performance.now() - t;
  };
  const command = async () => {
    const r = await s.invoke("daverizezi", { options: { path: "$work/speech.wav" }, transcriptionId: null });
    must(r);
    return r.ms;
  };
  await direct(); await command();  // warm-up
  const d = [], c = [];
  for (let i = 0; i < runs; i++) { d.push(await direct()); c.push(await command()); }
  const md = median(d), mc = median(c);
  const budget = md * 1.02 + 50;
  console.log("direct HTTP   median " + md.toFixed(0) + " ms  (" + d.map((x) => x.toFixed(0)).join(", ") + ")");
  console.log("daverizezi    median " + mc.toFixed(0) + " ms  (" + c.map((x) => x.toFixed(0)).join(", ") + ")");
  console.log("overhead " + (mc - md).toFixed(0) + " ms (" + ((mc / md - 1) * 100).toFixed(2) + "%), budget " + budget.toFixed(0) + " ms: " + (mc <= budget ? "within" : "over"));
} finally {
  await h.teardown();
}
JS
echo "bench-daverizezi: $app"
PATH="$(dirname "$server"):$PATH" NEMBROSA_E2E_APP="$app" NEMBROSA_E2E_ARTIFACTS="$build/bench-artifacts" \
  dbus-run-session -- node "$work/bench.mjs"

#!/usr/bin/env bash
# End-to-end benchmark of nembrosa-transcribe-server against whisper.cpp's own
# command-line example built from the same source tree: a random-weight model
# of real "base" dimensions (6+6 layers, width 512, f16), 60 s of speech, the
# same threads and decoding options, both run here one after the other.
# Prints wall time (best of ROUNDS) and peak memory of each and their ratios
# (server / cli).
#
#   desktop/transcribe-server/bench/benchmark.sh [BUILD_DIR] [THREADS] [ROUNDS]
#
# Not a test: run it by hand on an idle machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
build="${1:-$root/build/bench}"
threads="${2:-4}"
rounds="${3:-3}"

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target nembrosa-transcribe-server whisper-cli nembrosa-test-modelgen >/dev/null

bin="$build/bin"
gen="$build/desktop/transcribe-server/tests/nembrosa-test-modelgen"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$gen" whisper "$work/base.bin" --width 512 --heads 8 --enc-layers 6 --dec-layers 6 --seed 11
espeak-ng -w "$work/phrase.wav" "The quick brown fox jumps over the lazy dog. \
Speech recognition on your own machine keeps what you say private. \
This paragraph repeats until a full minute of audio has been spoken."
ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "$work/phrase.wav" -t 60 -ar 16000 -ac 1 -c:a pcm_s16le "$work/speech.wav"

echo "model: $(du -h "$work/base.bin" | cut -f1) random weights, base dimensions; audio: 60 s; threads: $threads"

# whisper.cpp's CLI: greedy (-bs 1), no temperature fallback, English.
run_cli() {
  /usr/bin/time -f "%e %M" -o "$work/cli.time" \
    "$bin/whisper-cli" -m "$work/base.bin" -f "$work/speech.wav" -t "$threads" -bs 1 -nf -l en -np \
    >"$work/cli.out" 2>"$work/cli.err"
  read -r cli_s cli_kb <"$work/cli.time"
}

# The server, end to end: start, readiness, load, transcribe the upload.
run_server() {
  local start_ns end_ns ready port
  start_ns=$(date +%s%N)
  coproc SERVER { NEMBROSA_LOG=warn TMPDIR="$work" exec "$bin/nembrosa-transcribe-server" serve --port 0 2>"$work/server.err"; }
  server_pid=$SERVER_PID
  read -r ready <&"${SERVER[0]}"
  port="$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$ready")"
  curl -sf "http://127.0.0.1:$port/v1/models/load" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$work/base.bin\"}" >/dev/null
  curl -sfN "http://127.0.0.1:$port/v1/audio/transcriptions" -F "file=@$work/speech.wav" -F stream=true \
    -F "n_threads=$threads" -F temperature_inc=0 -F language=en >"$work/server.out"
  end_ns=$(date +%s%N)
  server_kb="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  grep -q '"type":"result"' "$work/server.out" || { echo "the server did not finish:" >&2; tail -3 "$work/server.out" >&2; exit 1; }
  server_s="$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')"
}

# Alternate the two so a busy spell on the machine hits both; keep each
# side's best time and its largest peak.
best_cli=""; best_server=""; cli_peak=0; server_peak=0
for round in $(seq "$rounds"); do
  run_cli
  run_server
  echo "round $round: whisper-cli ${cli_s} s, server ${server_s} s"
  best_cli="$(awk -v a="$best_cli" -v b="$cli_s" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  best_server="$(awk -v a="$best_server" -v b="$server_s" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  [ "$cli_kb" -gt "$cli_peak" ] && cli_peak=$cli_kb
  [ "$server_kb" -gt "$server_peak" ] && server_peak=$server_kb
done
cli_s=$best_cli; server_s=$best_server; cli_kb=$cli_peak; server_kb=$server_peak

echo "segments: whisper-cli $(grep -c '^\[' "$work/cli.out"), server $(grep -c '"type":"segment"' "$work/server.out")"
awk -v cs="$cli_s" -v ck="$cli_kb" -v ss="$server_s" -v sk="$server_kb" 'BEGIN {
  printf "whisper-cli: %6.2f s  %7.1f MB peak\n", cs, ck / 1024
  printf "server:      %6.2f s  %7.1f MB peak\n", ss, sk / 1024
  printf "ratios (server / cli): time %.3f, memory %.3f\n", ss / cs, sk / ck
}'

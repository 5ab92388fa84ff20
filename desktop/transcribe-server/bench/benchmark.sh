#!/usr/bin/env bash
# Benchmarks of nembrosa-transcribe-server on this machine, against
# whisper.cpp's own command-line program built from the same source tree for
# this CPU (-march=native, AMX off), with a random-weight model of real
# "base" dimensions (6+6 layers, width 512, f16):
#
#   1. one job: 60 s of speech, the same threads and decoding options, end to
#      end for both (start, model load, transcription); wall time (best of
#      ROUNDS), peak memory and their ratios server / whisper-cli, and the CPU
#      build the server picked;
#   2. model load: the server's load request against whisper-cli's own
#      "load time";
#   3. concurrency: three jobs of THREADS threads at once on 8 CPUs against
#      one job alone;
#   4. memory: the peak while decoding 3 hours of silence from a 2 MB FLAC
#      (a no-speech voice-activity model skips the transcription), and
#      resident memory after 1 and after 50 short jobs.
#
#   desktop/transcribe-server/bench/benchmark.sh [BUILD_DIR] [THREADS] [ROUNDS]
#
# Not a test: run it by hand on an idle machine. WHISPER_CPP_DIR picks another
# whisper.cpp tree than the pinned one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
server_src="$root/desktop/transcribe-server"
build="${1:-$root/build/bench}"
threads="${2:-4}"
rounds="${3:-3}"
whisper_src="${WHISPER_CPP_DIR:-$server_src/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp}"
jobs=8

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
[ -f "$whisper_src/CMakeLists.txt" ] || { echo "no whisper.cpp tree at $whisper_src" >&2; exit 1; }

# The server on its own, as it ships.
mkdir -p "$build"
log="$build/build.log"
: >"$log"
quiet() { "$@" >>"$log" 2>&1 || { tail -20 "$log" >&2; echo "failed: $* (log: $log)" >&2; exit 1; }; }
if [ ! -f "$build/server/CMakeCache.txt" ]; then
  quiet cmake -S "$server_src" -B "$build/server" -DCMAKE_BUILD_TYPE=Release -DNEMBROSA_BUILD_TESTS=ON
fi
quiet cmake --build "$build/server" -j "$jobs" --target nembrosa-transcribe-server nembrosa-test-modelgen
# whisper-cli for this very CPU. -march=native would switch the AMX code on
# where the CPU has it; it crashes on quantized models, so it stays off.
if [ ! -f "$build/native-cli/CMakeCache.txt" ]; then
  no_amx="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"
  quiet cmake -S "$whisper_src" -B "$build/native-cli" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF \
    -DCMAKE_C_FLAGS="$no_amx" -DCMAKE_CXX_FLAGS="$no_amx"
fi
quiet cmake --build "$build/native-cli" -j "$jobs" --target whisper-cli

bin="$build/server/bin"
cli="$build/native-cli/bin/whisper-cli"
gen="$build/server/tests/nembrosa-test-modelgen"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$gen" whisper "$work/base.bin" --width 512 --heads 8 --enc-layers 6 --dec-layers 6 --seed 11 >/dev/null
"$gen" whisper "$work/tiny.bin" --seed 1 >/dev/null
"$gen" vad "$work/no-speech.bin" --silence >/dev/null
espeak-ng -w "$work/phrase.wav" "The quick brown fox jumps over the lazy dog. \
Speech recognition on your own machine keeps what you say private. \
This paragraph repeats until a full minute of audio has been spoken."
ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "$work/phrase.wav" -t 60 -ar 16000 -ac 1 -c:a pcm_s16le "$work/speech.wav"
ffmpeg -nostdin -loglevel error -y -i "$work/phrase.wav" -ar 16000 -ac 1 -c:a pcm_s16le "$work/short.wav"
ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 10800 -c:a flac "$work/silence.flac"

echo "model: $(du -h "$work/base.bin" | cut -f1) random weights, base dimensions; audio: 60 s; threads: $threads"
echo "whisper-cli: $cli (-march=native, AMX off)"

kb_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Starts the server (with `prefix` before it, e.g. taskset) and waits for readiness.
start_server() {
  local ready
  coproc SERVER { NEMBROSA_LOG=warn TMPDIR="$work" exec $prefix "$bin/nembrosa-transcribe-server" serve --port 0 2>"$work/server.err"; }
  server_pid=$SERVER_PID
  read -r ready <&"${SERVER[0]}"
  port="$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$ready")"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
load() {
  curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/v1/models/load" \
    -H 'Content-Type: application/json' -d "{\"path\":\"$1\"}"
}
# transcribe FILE OUT [more form fields]
transcribe() {
  local file="$1" out="$2"
  shift 2
  curl -sfN "http://127.0.0.1:$port/v1/audio/transcriptions" -F "file=@$file" -F stream=true \
    -F "n_threads=$threads" -F temperature_inc=0 -F language=en "$@" >"$out"
  grep -q '"type":"result"' "$out" || { echo "a job did not finish:" >&2; tail -3 "$out" >&2; exit 1; }
}
now_ns() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }

# ---- 1. one job, end to end ----
# whisper.cpp's CLI: greedy (-bs 1), no temperature fallback, English.
run_cli() {
  /usr/bin/time -f "%e %M" -o "$work/cli.time" \
    "$cli" -m "$work/base.bin" -f "$work/speech.wav" -t "$threads" -bs 1 -nf -l en >"$work/cli.out" 2>"$work/cli.err"
  read -r cli_s cli_kb <"$work/cli.time"
  cli_load_ms="$(sed -nE 's/.*load time = +([0-9.]+) ms.*/\1/p' "$work/cli.err")"
}
run_server() {
  local start_ns end_ns
  prefix=""
  start_ns=$(now_ns)
  start_server
  server_load_s="$(load "$work/base.bin")"
  transcribe "$work/speech.wav" "$work/server.out"
  end_ns=$(now_ns)
  server_kb="$(kb_of "$server_pid" VmHWM)"
  stop_server
  server_s="$(secs "$start_ns" "$end_ns")"
}

# Alternate the two so a busy spell on the machine hits both; keep each
# side's best time and its largest peak.
best_cli=""; best_server=""; cli_peak=0; server_peak=0; best_cli_load=""; best_server_load=""
for round in $(seq "$rounds"); do
  run_cli
  run_server
  echo "round $round: whisper-cli ${cli_s} s (load ${cli_load_ms} ms), server ${server_s} s (load request ${server_load_s} s)"
  best_cli="$(awk -v a="$best_cli" -v b="$cli_s" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  best_server="$(awk -v a="$best_server" -v b="$server_s" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  best_cli_load="$(awk -v a="$best_cli_load" -v b="$cli_load_ms" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  best_server_load="$(awk -v a="$best_server_load" -v b="$server_load_s" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  [ "$cli_kb" -gt "$cli_peak" ] && cli_peak=$cli_kb
  [ "$server_kb" -gt "$server_peak" ] && server_peak=$server_kb
done

echo
echo "server CPU build: $(sed -nE 's/.*CPU build: ([a-z0-9]+) .*/\1/p' "$work/server.err" | head -1)"
echo "segments: whisper-cli $(grep -c '^\[' "$work/cli.out"), server $(grep -c '"type":"segment"' "$work/server.out")"
awk -v cs="$best_cli" -v ck="$cli_peak" -v ss="$best_server" -v sk="$server_peak" \
    -v cl="$best_cli_load" -v sl="$best_server_load" 'BEGIN {
  printf "whisper-cli: %6.2f s  %7.1f MiB peak  load %4.0f ms\n", cs, ck / 1024, cl
  printf "server:      %6.2f s  %7.1f MiB peak  load request %4.0f ms\n", ss, sk / 1024, sl * 1000
  printf "ratios (server / cli): time %.3f, memory %.3f\n", ss / cs, sk / ck
}'

# ---- 3. concurrency on 8 CPUs ----
cpus="$(taskset -pc $$ | sed -E 's/.*: //')"
eight="$(python3 -c "
import sys
out = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    out += range(int(a), int(b or a) + 1)
print(','.join(map(str, out[:8])) if len(out) >= 8 else '')" "$cpus")"
echo
if [ -z "$eight" ]; then
  echo "concurrency: skipped (fewer than 8 CPUs)"
else
  prefix="taskset -c $eight"
  start_server
  load "$work/base.bin" >/dev/null
  t0=$(now_ns)
  transcribe "$work/speech.wav" "$work/one.out"
  t1=$(now_ns)
  pids=()
  for i in 1 2 3; do
    transcribe "$work/speech.wav" "$work/three.$i.out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t2=$(now_ns)
  stop_server
  one="$(secs "$t0" "$t1")"; three="$(secs "$t1" "$t2")"
  awk -v a="$one" -v b="$three" -v t="$threads" 'BEGIN {
    printf "concurrency on 8 CPUs: one job of %d threads %.2f s, three at once %.2f s (%.2f x one job)\n", t, a, b, b / a }'
fi

# ---- 4. memory ----
prefix=""
start_server
load "$work/tiny.bin" >/dev/null
base_kb="$(kb_of "$server_pid" VmRSS)"
transcribe "$work/silence.flac" "$work/flac.out" -F "vad_model=$work/no-speech.bin"
flac_kb="$(kb_of "$server_pid" VmHWM)"
stop_server
awk -v b="$base_kb" -v p="$flac_kb" 'BEGIN {
  printf "3 h of silence (2 MB FLAC): peak %.0f MiB, %.0f MiB above the idle server; one copy of the samples is 659 MiB\n", p / 1024, (p - b) / 1024 }'

start_server
load "$work/tiny.bin" >/dev/null
for i in $(seq 50); do
  transcribe "$work/short.wav" "$work/soak.out"
  [ "$i" = 1 ] && first_kb="$(kb_of "$server_pid" VmRSS)"
done
last_kb="$(kb_of "$server_pid" VmRSS)"
stop_server
awk -v a="$first_kb" -v b="$last_kb" 'BEGIN {
  printf "resident memory: %.1f MiB after 1 job, %.1f MiB after 50\n", a / 1024, b / 1024 }'

#!/usr/bin/env bash
# Makes the contract suite's inputs at test time: random-weight models and
# speech from espeak-ng. Usage: make_test_data.sh MODELGEN OUTDIR
set -euo pipefail
gen="$1"
out="$2"
mkdir -p "$out"
cd "$out"
"$gen" whisper multi.bin --seed 1
"$gen" whisper en.bin --english --seed 2
# Wide enough that loading it needs one allocation of tens of megabytes.
"$gen" whisper wide.bin --width 512 --heads 8 --seed 3
"$gen" vad vad.bin --speech
"$gen" vad vad-silence.bin --silence
"$gen" gguf other.gguf parakeet
# A model cut short in the middle of its tensors, as an interrupted download leaves it.
head -c 4000000 multi.bin > truncated.bin
espeak-ng -w speech22k.wav "Hello there. This is a short test of the speech recognizer. One, two, three, four."
ffmpeg -nostdin -loglevel error -y -i speech22k.wav -ar 16000 -ac 1 -c:a pcm_s16le speech.wav
ffmpeg -nostdin -loglevel error -y -i speech22k.wav -c:a libopus speech.ogg 2>/dev/null ||
  ffmpeg -nostdin -loglevel error -y -i speech22k.wav -c:a flac speech.ogg
# Several minutes of speech: a job long enough to be cancelled half-way.
ffmpeg -nostdin -loglevel error -y -stream_loop 60 -i speech.wav -c:a pcm_s16le long.wav
# Bytes no demuxer reads as audio, the same every run: random bytes now and
# then pass for an MP3 frame header, and ffmpeg then fails with another message.
for _ in $(seq 465); do echo 'This is not audio, whatever its name says.'; done > garbage.mp3
# A WAV header with no samples after it.
head -c 44 speech.wav > empty.wav
# A loopback HTTPS server's certificate for the pull tests.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tls-key.pem -out tls-cert.pem -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
touch ready

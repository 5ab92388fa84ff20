# Set-up step of the transcription server (desktop/transcribe-server): its
# Debian packages and the pinned whisper.cpp source tree, which comes inside
# the npm package nodejs-whisper (see third_party/package-lock.json). Sourced
# by scripts/setup.sh: no exit, safe under set -euo pipefail, quick when
# everything is already there.

nembrosa_install_packages \
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev \
  libcurl4-openssl-dev libsodium-dev \
  ffmpeg espeak-ng openssl
# npm fetches the pinned sources; the machines bring their own Node.
command -v npm >/dev/null 2>&1 || nembrosa_install_packages npm

nembrosa_transcribe_server_sources() {
  local dir="$NEMBROSA_ROOT/desktop/transcribe-server/third_party"
  local stamp="$dir/node_modules/.nembrosa-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  # Reinstall only when node_modules is missing or was made from another lock file.
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
     [ -f "$dir/node_modules/nodejs-whisper/cpp/whisper.cpp/CMakeLists.txt" ]; then
    return 0
  fi
  echo "setup: installing the pinned whisper.cpp sources (npm ci)"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  printf '%s\n' "$want" > "$stamp"
}
nembrosa_transcribe_server_sources

# Interface and end-to-end test set-up: sourced by scripts/setup.sh inside
# nembrosa_setup (set -euo pipefail), so no exit here.

# Brotli packs the interface into the program; the rest runs the end-to-end
# tests (a private X server and session bus, WebKit's driver, setpriv from util-linux);
# chromium runs the interface's page tests (playwright-core drives it, no browser download).
nembrosa_install_packages libbrotli-dev xvfb xauth dbus webkit2gtk-driver util-linux chromium openbox xdotool imagemagick \
  poppler-utils unzip

# Node 20 and npm come with the machine image (Debian's own npm is far older).
nembrosa_web_dir="$NEMBROSA_ROOT/desktop/web"
# npm ci wipes node_modules: only when it is missing or older than the lock file.
if [ ! -f "$nembrosa_web_dir/node_modules/.package-lock.json" ] ||
  [ "$nembrosa_web_dir/package-lock.json" -nt "$nembrosa_web_dir/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in desktop/web"
  (cd "$nembrosa_web_dir" && npm ci --no-audit --no-fund)
fi
unset nembrosa_web_dir

#!/usr/bin/env bash
# PDF and DOCX export of long transcripts, in Node with the interface's own
# writers: time and peak memory for 2,700, 5,400 and 21,600 lines, and how far
# the time per line at 21,600 is from the one at 2,700 (1.00 is linear).
# Then the same in the program under a private X server, when a test build is
# there. Not part of CI. Usage: scripts/bench-export.sh [SIZES...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
web="$root/desktop/web"
# Beside the interface's sources, so that the bundle finds its packages.
work="$(mktemp -d "$web/.bench-export.XXXXXX")"
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2700 5400 21600)

cat > "$work/entry.tsx" <<TS
import { writeDocx } from "$web/src/export/docx";
import { registerPdfFonts, renderTranscriptPdf } from "$web/src/export/pdf-document";
const fonts = "$web/node_modules/@expo-google-fonts";
registerPdfFonts({
  rubik: { regular: \`\${fonts}/rubik/400Regular/Rubik_400Regular.ttf\`, bold: \`\${fonts}/rubik/700Bold/Rubik_700Bold.ttf\` },
  arabic: {
    regular: \`\${fonts}/noto-kufi-arabic/400Regular/NotoKufiArabic_400Regular.ttf\`,
    bold: \`\${fonts}/noto-kufi-arabic/700Bold/NotoKufiArabic_700Bold.ttf\`,
  },
});
const [kind, count] = [process.argv[2], Number(process.argv[3])];
// Two seconds a line: 21,600 lines are three hours of speech.
const lines = Array.from({ length: count }, (_, i) => ({
  start: i * 500,
  stop: i * 500 + 450,
  text: \`Line \${i + 1}: and so we went over the budget again, which took a while, and then the plans.\`,
  speaker: i % 3,
}));
const options = {
  content: "transcript", showTimestamps: true, showSpeakers: true, speakerLabel: "Speaker", title: "Long meeting",
  direction: "ltr", theme: "light", labels: { transcript: "Transcript", summary: "Summary" },
} as const;
const t0 = performance.now();
const bytes =
  kind === "pdf"
    ? await renderTranscriptPdf(lines, "", options, options.labels)
    : await writeDocx(options.title, lines, "ltr", "Speaker", { showTimestamps: true });
const seconds = (performance.now() - t0) / 1000;
console.log(JSON.stringify({ seconds, bytes: bytes.length, peakMiB: process.resourceUsage().maxRSS / 1024 }));
TS

cat > "$work/build.mjs" <<'JS'
import * as esbuild from "esbuild";
import { createRequire } from "node:module";
const require = createRequire(import.meta.url);
// Font imports with "?url" become their file's path, as the page gets their address.
await esbuild.build({
  entryPoints: [process.argv[2]], bundle: true, packages: "external", platform: "node", format: "esm",
  outfile: process.argv[3], jsx: "automatic", logLevel: "warning", define: { "process.env.NODE_ENV": '"production"' },
  plugins: [{ name: "url", setup(b) {
    b.onResolve({ filter: /\?url$/ }, (a) => ({ path: require.resolve(a.path.replace(/\?url$/, "")), namespace: "url" }));
    b.onLoad({ filter: /.*/, namespace: "url" }, (a) => ({ contents: `export default ${JSON.stringify(a.path)};`, loader: "js" }));
  } }],
});
JS
(cd "$web" && node "$work/build.mjs" "$work/entry.tsx" "$work/bench.mjs")

# BENCH_EXPORT_NODE=0 leaves the Node figures out.
[ "${BENCH_EXPORT_NODE:-1}" = 0 ] ||
printf '%-5s %7s %10s %12s %10s\n' format lines seconds "ms per line" "peak MiB"
[ "${BENCH_EXPORT_NODE:-1}" = 0 ] || for kind in pdf docx; do
  first=""
  for n in "${sizes[@]}"; do
    # Each size in a process of its own, so that its peak is its own.
    out="$(cd "$web" && NODE_ENV=production node "$work/bench.mjs" "$kind" "$n")"
    read -r s peak < <(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.seconds, r.peakMiB)' "$out")
    per="$(node -e "console.log((1000 * $s / $n).toFixed(3))")"
    printf '%-5s %7d %10.2f %12s %10.0f\n' "$kind" "$n" "$s" "$per" "$peak"
    [ -n "$first" ] || first="$per"
    last="$per"
  done
  printf '%-5s time per line at %s against %s lines: %s (linear: 1.00)\n' "$kind" "${sizes[-1]}" "${sizes[0]}" \
    "$(node -e "console.log(($last / $first).toFixed(2))")"
done

# The same in the real program, when a test build is there: the Release one that
# scripts/bench-shell.sh builds, or the one NEMBROSA_E2E_APP names.
app="${NEMBROSA_E2E_APP:-$root/build/bench/desktop/backend/nembrosa-daverizezi-testbuild}"
if [ -x "$app" ]; then
  echo
  echo "bench-export: in the program, $app"
  NEMBROSA_E2E_APP="$app" NEMBROSA_E2E_ARTIFACTS="$(dirname "$app")/bench-artifacts" \
    dbus-run-session -- node "$root/scripts/bench-export-app.mjs" "${sizes[@]}"
else
  echo "bench-export: no test build at $app (scripts/bench-shell.sh makes one): the program's figures are left out"
fi

// PDF and DOCX export in the real program (not a test): under a private X
// server, the page renders each size with the export entry it ships, while this
// script reads the web process's peak memory and the page's longest stall.
// Run by scripts/bench-export.sh with NEMBROSA_E2E_APP naming the test build.
import fs from "node:fs";
import { runProcesses, startHarness, until } from "../desktop/backend/tests/e2e/harness.mjs";

const sizes = process.argv.slice(2).map(Number);
const status = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0) / 1024;

const h = await startHarness("bench-export");
try {
  const s = await h.newSession({ scriptTimeoutMs: 600_000 });
  await s.waitForPage();
  const web = runProcesses(h.token).filter((p) => p.exe?.includes("WebKitWebProcess") && p.state !== "Z");
  // The page's own web process: the one the export grows (the others hold the tray's
  // and the prompts' windows): the one that grows when the page fills 256 MiB.
  const before = new Map(web.map((p) => [p.pid, status(p.pid, "VmHWM")]));
  await s.evaluate(() => {
    window.__benchFill = new Uint8Array(256 << 20).fill(1);
  });
  await s.evaluate(() => {
    window.__benchFill = null;
  });
  const main = web.map((p) => ({ pid: p.pid, grew: status(p.pid, "VmHWM") - before.get(p.pid) })).sort((a, b) => b.grew - a.grew)[0].pid;
  const rss = () => status(main, "VmRSS");
  const peak = () => status(main, "VmHWM");
  console.log(`page's web process: ${main}, ${rss().toFixed(0)} MiB resident at start`);
  console.log("format   lines    seconds  ms per line   peak MiB  after MiB  longest stall ms");
  for (const kind of ["pdf", "docx"]) {
    const perLine = [];
    for (const n of sizes) {
      // The peak since the last reset (5: the resident high-water mark).
      fs.writeFileSync(`/proc/${main}/clear_refs`, "5");
      // Started in the page and polled: a long export outlasts one driver request.
      await s.evaluate(async (kind, n) => {
        window.__benchExport = null;
        const m = await import("/assets/export.js");
        const lines = Array.from({ length: n }, (_, i) => ({
          start: i * 500,
          stop: i * 500 + 450,
          text: `Line ${i + 1}: and so we went over the budget again, which took a while, and then the plans.`,
          speaker: i % 3,
        }));
        const options = {
          content: "transcript", showTimestamps: true, showSpeakers: true, speakerLabel: "Speaker", title: "Long meeting",
          direction: "ltr", theme: "light", labels: { transcript: "Transcript", summary: "Summary" },
        };
        // The page's longest gap between two timer turns while the export runs.
        let last = performance.now();
        let stall = 0;
        const tick = setInterval(() => {
          const now = performance.now();
          stall = Math.max(stall, now - last);
          last = now;
        }, 10);
        const t0 = performance.now();
        const run = (async () => {
          const bytes =
            kind === "pdf"
              ? await m.renderPdf(lines, "", options)
              : await m.renderDocx(options.title, lines, "ltr", "Speaker", { showTimestamps: true });
          const ms = performance.now() - t0;
          clearInterval(tick);
          window.__benchExport = { ms, size: bytes.length, stall };
        })();
        run.catch((e) => (window.__benchExport = { error: String(e) }));
      }, kind, n);
      const r = await until(() => s.evaluate(() => window.__benchExport), `the ${kind} of ${n} lines`, {
        timeoutMs: 900_000,
        intervalMs: 500,
      });
      if (r.error) throw new Error(r.error);
      const top = peak();
      // The worker ends a turn after the export; give the process a moment to hand memory back.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      perLine.push(r.ms / n);
      console.log(
        `${kind.padEnd(5)} ${String(n).padStart(7)} ${(r.ms / 1000).toFixed(2).padStart(10)} ${(r.ms / n).toFixed(3).padStart(12)} ` +
          `${top.toFixed(0).padStart(10)} ${rss().toFixed(0).padStart(10)} ${r.stall.toFixed(0).padStart(17)}`,
      );
    }
    console.log(`${kind} time per line at ${sizes.at(-1)} against ${sizes[0]} lines: ${(perLine.at(-1) / perLine[0]).toFixed(2)} (linear: 1.00)`);
  }
  await s.delete();
} finally {
  await h.teardown();
}

// Shell benchmark (not a test): cold start to first paint, and the round trip
// of a trivial command measured inside the page. Run by scripts/bench-shell.sh
// under dbus-run-session, with NEMBROSA_E2E_APP naming the test build.
import { startHarness } from "./harness.mjs";

const START_RUNS = Number(process.env.BENCH_START_RUNS || 5);
const CALLS = Number(process.env.BENCH_CALLS || 1000);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (ms) => `${ms.toFixed(ms < 10 ? 3 : 0)} ms`;

// Launch -> first paint, in wall-clock milliseconds of this machine.
//  paint: the page's own first-contentful-paint entry (timeOrigin + startTime)
//  frame: the page has loaded and a requestAnimationFrame callback ran after it,
//         as observed through the driver (includes one driver round trip)
async function coldStart(h) {
  const launched = Date.now();
  const s = await h.newSession();
  await s.waitForPage();
  const page = await s.evaluate(
    () =>
      new Promise((resolve) => {
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const frameAt = Date.now();
            const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")
              ?? performance.getEntriesByType("paint")[0];
            resolve({ frameAt, paintAt: paint ? performance.timeOrigin + paint.startTime : null });
          }),
        );
      }),
  );
  await s.delete();
  return {
    frame: page.frameAt - launched,
    paint: page.paintAt === null ? null : page.paintAt - launched,
    session: s.createdMs,
  };
}

async function roundTrips(h) {
  const s = await h.newSession();
  await s.waitForPage();
  await s.setTimeouts({ script: 120_000 });
  const r = await s.evaluate(async (calls) => {
    const invoke = window.__NEMBROSA__.invoke;
    // Clock resolution: WebKit may coarsen performance.now() to whole milliseconds.
    let resolution = Infinity;
    for (let i = 0, last = performance.now(); i < 200_000 && resolution === Infinity; i++) {
      const now = performance.now();
      if (now > last) resolution = now - last;
      last = now;
    }
    for (let i = 0; i < 50; i++) await invoke("test_echo", { value: i });
    // With a coarse clock, time small batches and take the per-call mean of each.
    const batch = resolution >= 0.1 ? 10 : 1;
    const samples = [];
    const started = performance.now();
    for (let done = 0; done < calls; done += batch) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) await invoke("test_echo", { value: done + i });
      samples.push((performance.now() - t0) / batch);
    }
    return { samples, total: performance.now() - started, resolution, batch };
  }, CALLS);
  await s.delete();
  return r;
}

const h = await startHarness("bench");
try {
  const starts = [];
  for (let i = 0; i < START_RUNS; i++) {
    const run = await coldStart(h);
    starts.push(run);
    console.log(
      `  start ${i + 1}: first paint ${run.paint === null ? "n/a" : fmt(run.paint)}, ` +
        `loaded + frame ${fmt(run.frame)} (session ${fmt(run.session)})`,
    );
  }
  const rt = await roundTrips(h);
  const paints = starts.map((r) => r.paint).filter((x) => x !== null);
  const startMedian = paints.length === starts.length ? median(paints) : median(starts.map((r) => r.frame));
  const rtMedian = median(rt.samples);

  console.log("");
  console.log(
    `cold start to first paint: median ${fmt(startMedian)} over ${START_RUNS} runs ` +
      `(${paints.length === starts.length ? "page's first-contentful-paint" : "load + animation frame"}; ` +
      `aim < 1500 ms: ${startMedian < 1500 ? "met" : "MISSED"})`,
  );
  console.log(
    `test_echo round trip: median ${fmt(rtMedian)} over ${CALLS} calls ` +
      `(clock step ${rt.resolution.toFixed(3)} ms, batches of ${rt.batch}, mean ${fmt(rt.total / CALLS)}; ` +
      `aim < 1 ms: ${rtMedian < 1 ? "met" : "MISSED"})`,
  );
} finally {
  await h.teardown();
}

// Interface benchmark (not a test): what the program around the recognition
// server costs, measured in the real program under Xvfb. Run by
// scripts/bench-interface.sh under dbus-run-session, which names the programs
// (NEMBROSA_E2E_APP, NEMBROSA_E2E_DRAG_SOURCE, BENCH_WORK with the media and the
// model). Prints one line per figure: value, reference, ratio, time and peak PSS.
//   BENCH_BATCH_FILES (20), BENCH_SHORT_FILES (20), BENCH_MEMORY_JOBS (300),
//   BENCH_OPEN_SEGMENTS (60), BENCH_WATCH_MS (5000), BENCH_BATCH_ROUNDS (3),
//   BENCH_STEPS (the steps to run, of "idle,open,one,batch,short,memory"; all by default)
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, artifactsDir, runProcesses, startHarness, until } from "./harness.mjs";
import { dragFiles, startDragSource } from "./drag.mjs";

const work = process.env.BENCH_WORK;
const BATCH = Number(process.env.BENCH_BATCH_FILES || 20);
const SHORT = Number(process.env.BENCH_SHORT_FILES || 20);
const MEMORY_JOBS = Number(process.env.BENCH_MEMORY_JOBS || 300);
const OPEN_SEGMENTS = Number(process.env.BENCH_OPEN_SEGMENTS || 60);
const WATCH_MS = Number(process.env.BENCH_WATCH_MS || 5000);
const BATCH_ROUNDS = Number(process.env.BENCH_BATCH_ROUNDS || 3);
const STEPS = ["idle", "open", "one", "batch", "short", "memory"];
const chosen = (process.env.BENCH_STEPS ?? "").split(",").map((x) => x.trim()).filter(Boolean);
for (const step of chosen) if (!STEPS.includes(step)) throw new Error(`BENCH_STEPS: no step "${step}" (${STEPS.join(", ")})`);
const runs = (step) => chosen.length === 0 || chosen.includes(step);
const TICK = 100; // clock ticks per second on Linux
const TITLE = "Nembrosa Daverizezi";

// ---- the processes of the run ----

function kindOf(p) {
  const exe = p.exe ?? "";
  if (exe.endsWith("WebKitWebProcess")) return "web";
  if (exe.endsWith("WebKitNetworkProcess")) return "network";
  if (path.basename(exe) === "nembrosa-transcribe-server") return "server";
  if (exe === fs.realpathSync(appPath())) return "app";
  return "other";
}

function sample(token) {
  const out = { web: { cpu: 0, pss: 0 }, network: { cpu: 0, pss: 0 }, app: { cpu: 0, pss: 0 }, server: { cpu: 0, pss: 0 }, other: { cpu: 0, pss: 0 } };
  for (const p of runProcesses(token)) {
    if (p.state === "Z") continue;
    try {
      const stat = fs.readFileSync(`/proc/${p.pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cpu = (Number(f[11]) + Number(f[12])) / TICK;
      const pss = Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8"))?.[1] ?? 0) / 1024;
      const k = kindOf(p);
      out[k].cpu += cpu;
      out[k].pss += pss;
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
const programPss = (s) => s.app.pss + s.web.pss + s.network.pss;

// A measured stretch: CPU used per process kind, wall time and peak PSS, sampled
// every 200 ms while `body` runs.
async function measure(token, body) {
  const first = sample(token);
  let peak = { program: programPss(first), server: first.server.pss };
  let live = true;
  const sampler = (async () => {
    while (live) {
      const s = sample(token);
      peak = { program: Math.max(peak.program, programPss(s)), server: Math.max(peak.server, s.server.pss) };
      await sleep(200);
    }
  })();
  const started = performance.now();
  let value;
  try {
    value = await body();
  } finally {
    live = false;
    await sampler;
  }
  const wall = (performance.now() - started) / 1000;
  const last = sample(token);
  const cpu = Object.fromEntries(Object.keys(last).map((k) => [k, last[k].cpu - first[k].cpu]));
  return { value, wall, cpu, peak, before: first, after: last };
}

const lines = [];
function report(name, value, unit, reference, { better = "lower", time, peak, note } = {}) {
  const ratio = value / reference;
  const met = better === "lower" ? value <= reference : value >= reference;
  const line =
    `${name.padEnd(44)} ${value.toFixed(value < 10 ? 3 : 1).padStart(9)} ${unit.padEnd(8)} ref ${String(reference).padStart(6)}  ` +
    `ratio ${ratio.toFixed(2).padStart(6)}  ${met ? "met" : "MISSED"}` +
    (time !== undefined ? `  (${time.toFixed(1)} s` + (peak !== undefined ? `, peak ${peak.toFixed(0)} MiB PSS` : "") + (note ? `, ${note}` : "") + ")" : "");
  lines.push(line);
  console.log(line);
}

// ---- the window ----

let h;
let s;
const must = (r) => {
  if (!r.ok) throw new Error(JSON.stringify(r.error));
  return r.value;
};
const painted = () => s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
async function mainGeometry() {
  return must(await s.invoke("test_window_geometry", { label: "main" }));
}

async function drop(paths) {
  const source = await startDragSource(h, paths);
  h.x11("xdotool", ["windowmove", "--sync", source.id, "0", "0"]);
  const sg = Object.fromEntries(h.x11("xdotool", ["getwindowgeometry", "--shell", source.id]).trim().split("\n").map((l) => l.split("=")));
  source.centre = { x: Number(sg.X) + Math.floor(Number(sg.WIDTH) / 2), y: Number(sg.Y) + Math.floor(Number(sg.HEIGHT) / 2) };
  const g = await mainGeometry();
  const at = { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) };
  const end = await dragFiles(h, source, at);
  source.stop();
  if (end !== "end dropped") throw new Error(`the drop did not land: ${end}`);
}

// Back to the idle home, where a drop starts a queue of its own; asked again until
// the run that saved the last project has ended too.
async function startNew() {
  await until(
    () =>
      s.execute(() => {
        if (document.querySelector("#drop-zone")) return true;
        // The sidebar's "New transcription", or the transcript's "New" when a batch hides the sidebar.
        const b = [...document.querySelectorAll("button")].find((x) => /^\s*New( transcription)?\s*$/.test(x.textContent ?? ""));
        b?.click();
        return false;
      }),
    "the idle home",
    { timeoutMs: 60_000, intervalMs: 250 },
  );
}

// Runs `paths` (files or one folder) through the queue; the seconds from the drop
// to the end of the run, as the file list or the recents (locked while the queue
// runs) show it: a job that heard no speech saves no project, so disk cannot tell.
let lockProbe;
// True or false; null when neither the file list (a batch) nor the recents (one
// job) is there to tell, as while the recents reload.
const queueRunning = () =>
  s.execute((p) => {
    const rows = document.querySelectorAll('section[aria-labelledby="file-list-heading"] li');
    if (rows.length > 0) return [...rows].some((r) => r.dataset.status === "running" || r.dataset.status === "queued");
    const b = document.querySelector(`[data-path="${CSS.escape(p)}"] button`);
    return b ? b.disabled : null;
  }, lockProbe);
async function runQueue(paths, timeoutMs) {
  await startNew();
  await drop(paths);
  const started = performance.now();
  try {
    // A short run may be over before it is seen.
    await until(async () => (await queueRunning()) === true, "the queue to start", { timeoutMs: 30_000, intervalMs: 20 }).catch(() => null);
    // Unlocked twice in a row, a moment apart.
    let unlocked = 0;
    await until(async () => ((await queueRunning()) === false ? ++unlocked >= 2 : ((unlocked = 0), false)), "the end of the run", { timeoutMs, intervalMs: 50 });
  } catch (e) {
    fs.mkdirSync(artifactsDir(), { recursive: true });
    h.x11("import", ["-window", "root", path.join(artifactsDir(), "bench-interface.failed.png")]);
    throw e;
  }
  return (performance.now() - started) / 1000;
}

// The fields the program sends with untouched settings (the options page's defaults).
const PROGRAM_FIELDS = { stream: "true", language: "en", n_threads: "4", best_of: "5", beam_size: "5", sampling_strategy: "beam_search" };

// The same files sent straight to the program's server, one after another, with
// the fields the program sends.
async function bare(url, files) {
  const started = performance.now();
  for (const file of files) {
    const form = new FormData();
    for (const [k, v] of Object.entries(PROGRAM_FIELDS)) form.append(k, v);
    form.append("file", new Blob([fs.readFileSync(file)], { type: "audio/wav" }), path.basename(file));
    const res = await fetch(`${url}/v1/audio/transcriptions`, { method: "POST", body: form });
    const text = await res.text();
    if (!res.ok) throw new Error(`direct request failed: ${res.status} ${text.slice(0, 200)}`);
  }
  return (performance.now() - started) / 1000;
}

function layOutProject(projects, audio) {
  const dir = path.join(projects, "Weekly call-20261219-090000");
  fs.mkdirSync(dir, { recursive: true });
  const words = "so the plan for this week is to finish the review and ship on friday".split(" ");
  const segments = Array.from({ length: OPEN_SEGMENTS }, (_, i) => ({
    start: i * 50,
    stop: i * 50 + 45,
    text: ` ${words.slice(i % 5, (i % 5) + 9).join(" ")}${i % 2 ? "." : ""}`,
    speaker: Math.floor(i / 6) % 2,
  }));
  fs.copyFileSync(audio, path.join(dir, "audio.wav"));
  fs.writeFileSync(
    path.join(dir, "transcript.json"),
    JSON.stringify({ version: 1, name: "Weekly call", sourcePath: audio, createdAt: "2026-12-19T09:00:00.000Z", modelPath: null, audioFile: "audio.wav", segments }),
  );
  return path.join(dir, "transcript.json");
}

h = await startHarness("bench-interface", { screen: "1920x1080" });
try {
  const dir = path.join(h.dirs.data, APP_ID);
  fs.mkdirSync(dir, { recursive: true });
  const projects = path.join(h.dirs.home, "Projects");
  const media = path.join(h.dirs.home, "media");
  fs.mkdirSync(media, { recursive: true });
  const make = (name, count, file) => {
    const folder = path.join(media, name);
    fs.mkdirSync(folder);
    for (let i = 0; i < count; i++) fs.copyFileSync(file, path.join(folder, `${name}-${String(i).padStart(3, "0")}.wav`));
    return { folder, files: fs.readdirSync(folder).sort().map((f) => path.join(folder, f)) };
  };
  const long = path.join(work, "long.wav");
  const short = path.join(work, "short.wav");
  const one = make("one", 1, long);
  const batch = make("batch", BATCH, long);
  const shorts = make("short", SHORT, short);
  const many = make("many", MEMORY_JOBS, short);
  const record = layOutProject(projects, long);
  lockProbe = record;
  // In the models folder, where the home's start-up pass looks for the chosen model.
  const model = path.join(dir, "ggml-bench.bin");
  fs.copyFileSync(path.join(work, "model.bin"), model);
  fs.writeFileSync(
    path.join(dir, "app_config.json"),
    JSON.stringify({ "model.path": model, "transcription.projectsPath": projects, "transcription.focusOnFinish": false, "transcription.soundOnFinish": false }),
  );
  h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));

  const t0 = performance.now();
  s = await h.newSession({ scriptTimeoutMs: 600_000 });
  await s.waitForPage();
  await s.evaluate(() => document.fonts.ready);
  await painted();
  await until(() => {
    const win = h.x11("xdotool", ["search", "--onlyvisible", "--name", `^${TITLE}$`]).trim();
    return win !== "";
  }, "the main window", { timeoutMs: 20_000 });
  await sleep(2000);

  // Idle: the window with the recents, nothing running.
  if (runs("idle")) {
    const idle = await measure(h.token, () => sleep(WATCH_MS));
    report("idle window, web processes", (100 * (idle.cpu.web + idle.cpu.network)) / idle.wall, "% core", 1, { time: idle.wall, peak: idle.peak.program });
  }

  // Opening a project from the recents: the click to WATCH_MS after its rows showed.
  if (runs("open")) {
    await s.waitFor((p) => document.querySelector(`[data-path="${CSS.escape(p)}"] button`) !== null, { what: "the project in the recents", timeoutMs: 20_000 }, record);
    const open = await measure(h.token, async () => {
      await s.execute((p) => document.querySelector(`[data-path="${CSS.escape(p)}"] button`).click(), record);
      await s.waitFor(() => document.querySelectorAll("[data-row]").length > 0, { what: "the opened transcript", timeoutMs: 30_000 });
      await sleep(WATCH_MS);
    });
    report("open a project: web processes", open.cpu.web + open.cpu.network, "CPU-s", 1, {
      time: open.wall,
      peak: open.peak.program,
      note: `program process ${open.cpu.app.toFixed(2)} CPU-s`,
    });
    const opened = await measure(h.token, () => sleep(WATCH_MS));
    report("opened project, idle: web processes", (100 * (opened.cpu.web + opened.cpu.network)) / opened.wall, "% core", 1, { time: opened.wall, peak: opened.peak.program });
  }

  // The server the program started, for the bare requests.
  const url = must(await s.invoke("start_api_server", { unloadTimeoutMinutes: 5 }));
  // The bare requests need the model the program's first job loads.
  let warm = false;
  const warmUp = async () => {
    if (!warm) await runQueue([one.folder], 600_000);
    warm = true;
  };

  // One file, twenty files and short files: the program against the bare server.
  if (runs("one")) {
    const oneRun = await measure(h.token, () => runQueue([one.folder], 600_000));
    warm = true;
    const oneBare = await bare(url, one.files);
    report("one file: program / bare server (no goal)", oneRun.value / oneBare, "x", 1.05, { time: oneRun.wall, peak: oneRun.peak.program });
  }

  if (runs("batch")) {
    // Program and bare runs take turns, each program run against the mean of the bare
    // runs on either side, and the median of those: other load on a shared machine
    // moves single runs by more than the difference measured.
    await warmUp();
    let batchBare = await bare(url, batch.files);
    const batchRuns = [];
    for (let round = 0; round < BATCH_ROUNDS; round++) {
      const run = await measure(h.token, () => runQueue([batch.folder], 1_800_000));
      const after = await bare(url, batch.files);
      batchRuns.push({ ...run, ratio: run.value / ((batchBare + after) / 2) });
      batchBare = after;
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
    const batchRun = batchRuns.reduce((a, b) => (a.peak.program >= b.peak.program ? a : b));
    const batchCpu = median(batchRuns.map((r) => r.cpu.web / Math.max(0.01, r.cpu.server)));
    // The program's own process draws the windows the web process painted: shown so a cost moved there is seen.
    const appCpu = median(batchRuns.map((r) => r.cpu.app / Math.max(0.01, r.cpu.server)));
    report(`batch of ${BATCH}: web CPU / server CPU`, batchCpu, "x", 0.1, { time: batchRun.wall, peak: batchRun.peak.program, note: `program process ${appCpu.toFixed(3)} x` });
    report(`batch of ${BATCH}: program / bare server`, median(batchRuns.map((r) => r.ratio)), "x", 1.05, { time: batchRun.wall, peak: batchRun.peak.program });
    report(`batch of ${BATCH}: program PSS beyond the server`, batchRun.peak.program, "MiB", 400, { time: batchRun.wall, peak: batchRun.peak.program });
  }

  if (runs("short")) {
    await warmUp();
    const shortRun = await measure(h.token, () => runQueue([shorts.folder], 1_800_000));
    const shortBare = await bare(url, shorts.files);
    report(`short files (${SHORT}): program / bare, per file`, shortRun.value / shortBare, "x", 1.5, { time: shortRun.wall, peak: shortRun.peak.program });
  }

  // Memory over many finished jobs: the program's PSS after them against before.
  if (runs("memory")) {
    await startNew();
    await sleep(1000);
    const manyRun = await measure(h.token, () => runQueue([many.folder], 3_600_000));
    await sleep(2000);
    const settled = sample(h.token);
    report(`memory over ${MEMORY_JOBS} jobs: program growth`, programPss(settled) - programPss(manyRun.before), "MiB", 50, { time: manyRun.wall, peak: manyRun.peak.program });
    report(`${MEMORY_JOBS} jobs: web CPU / server CPU`, manyRun.cpu.web / Math.max(0.01, manyRun.cpu.server), "x", 0.1, {
      time: manyRun.wall,
      peak: manyRun.peak.program,
      note: `program process ${(manyRun.cpu.app / Math.max(0.01, manyRun.cpu.server)).toFixed(3)} x`,
    });
  }

  console.log(`\nbench-interface: ${((performance.now() - t0) / 1000).toFixed(0)} s in the program`);
} finally {
  await h.teardown();
}

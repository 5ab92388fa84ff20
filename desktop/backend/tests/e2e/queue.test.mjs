// The transcription queue in the real program: files dragged onto the window
// run one after another on the real server with a generated model, become
// projects and are exported; a cancel keeps the partial project; the fake
// server's out-of-memory answer, its death mid-job and its kill while the job
// starts; closing while a job runs; a projects folder on a full disk.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { dragFiles, startDragSource } from "./drag.mjs";
import { decodePng, imageStats } from "./png.mjs";

const TITLE = "Nembrosa Daverizezi";
const { buildRoot, realServer, modelGen, fakeServer } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen, fakeServer]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-queue-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: fakeServer });
if (!skip) process.env.PATH = `${server.binDir}:${process.env.PATH}`;

let h;
let s;
let mainId;
let media;
let projects;
let model;
const fakeLog = path.join(work, "fake-server.jsonl");

const x11 = (tool, args) => h.x11(tool, args);
const visible = (args) =>
  spawnSync("xdotool", ["search", "--onlyvisible", ...args], { env: h.env(), encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);

function screenshot(name) {
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  const stats = imageStats(decodePng(fs.readFileSync(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
}
const painted = () => s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function speak(file, text) {
  const wav = file.endsWith(".wav") ? file : `${file}.tmp.wav`;
  assert.equal(spawnSync("espeak-ng", ["-w", wav, text]).status, 0);
  if (wav !== file) {
    assert.equal(spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-i", wav, file]).status, 0);
    fs.rmSync(wav);
  }
}

const storedConfig = () => JSON.parse(fs.readFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), "utf8"));

// The saved projects as {source: segment count}, and the export files beside the media.
function savedProjects() {
  const out = {};
  if (!fs.existsSync(projects)) return out;
  for (const dir of fs.readdirSync(projects)) {
    const record = path.join(projects, dir, "transcript.json");
    if (!fs.existsSync(record)) continue;
    const p = JSON.parse(fs.readFileSync(record, "utf8"));
    out[p.sourcePath] = p.segments.length;
  }
  return out;
}
const exportsIn = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith(".srt")).sort();

// The file list as the user sees it: one {name, status, line} per row.
const rows = () =>
  s.execute(() =>
    [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li')].map((li) => ({
      name: li.querySelector("button span.truncate")?.textContent ?? "",
      status: li.dataset.status,
      line: li.querySelector('[data-testid="status-line"]')?.textContent ?? "",
    })),
  );

// Records every status line and batch counter text the page shows from now on.
function watchTexts() {
  return s.execute(() => {
    window.__seen = { lines: [], counters: [] };
    const note = () => {
      for (const el of document.querySelectorAll('[data-testid="status-line"]')) {
        const t = el.textContent;
        if (!window.__seen.lines.includes(t)) window.__seen.lines.push(t);
      }
      const c = document.querySelector('[data-testid="batch-counter"]')?.textContent;
      if (c && !window.__seen.counters.includes(c)) window.__seen.counters.push(c);
    };
    window.__seenObserver?.disconnect();
    window.__seenObserver = new MutationObserver(note);
    window.__seenObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;
  });
}
const seenTexts = () => s.execute(() => window.__seen);

const mainGeometry = async () => {
  const r = await s.invoke("test_window_geometry", { label: "main" });
  assert.equal(r.ok, true, JSON.stringify(r.error));
  return r.value;
};

async function drop(paths, whileOver) {
  const source = await startDragSource(h, paths);
  // Where the window manager put it may be over main: the top left corner is free.
  x11("xdotool", ["windowmove", "--sync", source.id, "0", "0"]);
  const sg = Object.fromEntries(x11("xdotool", ["getwindowgeometry", "--shell", source.id]).trim().split("\n").map((l) => l.split("=")));
  source.centre = { x: Number(sg.X) + Math.floor(Number(sg.WIDTH) / 2), y: Number(sg.Y) + Math.floor(Number(sg.HEIGHT) / 2) };
  const g = await mainGeometry();
  const at = { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) };
  assert.equal(await dragFiles(h, source, at, { whileOver }), "end dropped");
  source.stop();
}

// A window the window manager has not taken on yet cannot be activated.
function activate(id) {
  return until(() => {
    x11("xdotool", ["windowactivate", "--sync", id]);
    return true;
  }, "the window manager to take the window", { intervalMs: 200 });
}

// Clicks an element of the page as a user would (WebDriver's pointer).
async function click(css) {
  await s.click(await s.find(css));
}

const closeDialogs = () =>
  until(async () => {
    if (await s.execute(() => !document.querySelector('[aria-modal="true"]'))) return true;
    await click('[aria-modal="true"] button[aria-label="Close"]');
    return false;
  }, "no dialog open");

const idle = () => s.waitFor(() => !document.querySelector('li[data-status="running"], li[data-status="queued"]'), { what: "the queue to be idle", timeoutMs: 60_000 });

async function useServer(kind, env = {}) {
  const r = await s.invoke("stop_api_server", {});
  assert.equal(r.ok, true, JSON.stringify(r.error));
  server.use(kind, kind === "fake" ? { FAKE_SERVER_LOG: fakeLog, ...env } : env);
  fs.rmSync(fakeLog, { force: true });
}
const fakeRequests = () =>
  fs.existsSync(fakeLog)
    ? fs.readFileSync(fakeLog, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((l) => l.event !== "spawn" && l.event !== "metadata")
    : [];

describe("the transcription queue in the program", { skip }, () => {
  let batch;
  let long;
  let short;
  before(async () => {
    const tools = missingTools().concat(missingTools(["openbox", "xdotool", "import", "espeak-ng", "ffmpeg"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("queue", { screen: "1920x1080" });
    // In the models folder, where the home's start-up pass looks for the chosen model.
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true });
    model = path.join(dir, "ggml-test.bin");
    const r = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(r.status, 0, `model generator failed: ${r.stderr}`);
    // The close question is a window of its own: answering it needs a window manager.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    media = path.join(h.dirs.home, "media");
    projects = path.join(h.dirs.home, "Projects");
    batch = path.join(media, "Interviews");
    fs.mkdirSync(batch, { recursive: true });
    speak(path.join(batch, "alpha.wav"), "Good morning. The meeting starts at nine.");
    speak(path.join(batch, "bravo.mp3"), "Please bring the quarterly report.");
    speak(path.join(batch, "charlie.wav"), "Thank you all for coming today.");
    fs.writeFileSync(path.join(batch, "notes.txt"), "not media");
    short = path.join(media, "short.wav");
    speak(short, "This file is short.");
    // About four minutes of speech: long enough to be cancelled while it streams.
    long = path.join(media, "long.wav");
    assert.equal(spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-stream_loop", "60", "-i", path.join(batch, "alpha.wav"), "-c", "copy", long]).status, 0);

    fs.writeFileSync(
      path.join(dir, "app_config.json"),
      JSON.stringify({
        "model.path": model,
        "model.unloadTimeoutMinutes": 60,
        // Greedy decoding keeps the random-weight model's jobs short.
        "transcription.modelOptions": { sampling_strategy: "greedy" },
        "transcription.projectsPath": projects,
        "transcription.autoExport": { enabled: true, formats: ["srt"], destination: "beside" },
      }),
    );
    s = await h.newSession();
    await s.waitForPage();
    // The meeting prompt has the same title: main is the one of main's size.
    const g = await mainGeometry();
    mainId = await until(
      () => visible(["--name", `^${TITLE}$`]).find((w) => x11("xdotool", ["getwindowgeometry", w]).includes(`Geometry: ${g.width}x${g.height}`)),
      "the main window",
      { timeoutMs: 20_000 },
    );
    await s.waitFor(() => document.querySelector("#drop-zone") !== null, { what: "the home view" });
  });
  // What the window showed at the end of each case, for a failure's reader.
  let caseNo = 0;
  afterEach(async () => {
    caseNo += 1;
    try {
      x11("import", ["-window", "root", path.join(artifactsDir(), `queue.after-${caseNo}.png`)]);
      const text = await s.execute(() => document.body.innerText);
      fs.writeFileSync(path.join(artifactsDir(), `queue.after-${caseNo}.txt`), `${JSON.stringify(await rows(), null, 1)}\n${text}`);
    } catch {
      // the window may be gone
    }
  });
  after(async () => {
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("a dropped folder runs file after file with live progress, saved and exported", async () => {
    await s.evaluate(() => document.fonts.ready);
    await painted();
    // The first frame takes a moment with software rendering.
    await sleep(1000);
    screenshot("queue.home.png");
    // The home reads the model's capabilities at launch, which starts the server.
    const [launched] = await until(() => server.serves().length > 0 && server.serves(), "the server started at launch");
    assert.match(fs.readFileSync(`/proc/${launched}/environ`, "utf8"), /(^|\0)ZELK_SERVER_UNLOAD_TIMEOUT=60m\0/);
    await watchTexts();
    // On the idle home the drop zone itself lights up.
    await drop([batch], async () => {
      await s.waitFor(() => document.querySelector("#drop-zone")?.dataset.dragging === "true", { what: "the drop zone lit" });
      await painted();
      screenshot("queue.drop-home.png");
    });
    // The text file in the folder is not queued.
    await until(async () => (await rows()).length === 3, "three rows");
    assert.deepEqual((await rows()).map((r) => r.name).sort(), ["File-alpha", "File-bravo", "File-charlie"]);
    await s.waitFor(() => /^\d of 3/.test(document.querySelector('[data-testid="batch-counter"]')?.textContent ?? ""), { what: "the batch banner" });
    await painted();
    screenshot("queue.running-batch.png");

    await s.waitFor(() => document.querySelector('[data-testid="batch-finished"]') !== null, { what: "the end-of-batch notice", timeoutMs: 60_000 });
    const notice = await s.execute(() => document.querySelector('[data-testid="batch-finished"]').innerText);
    assert.match(notice, /3 exported/);
    assert.ok(!(await s.execute(() => document.querySelector('[data-testid="batch-banner"]'))), "the running banner is gone");

    const seen = await seenTexts();
    // The counter went up one file at a time, and the rows showed their work.
    assert.deepEqual(seen.counters.map((c) => c.split(" · ")[0]), ["0 of 3", "1 of 3", "2 of 3", "3 of 3"]);
    assert.ok(seen.lines.includes("Loading..."), JSON.stringify(seen.lines));
    assert.ok(seen.lines.some((l) => l === "Preparing audio..." || /^\d+%$/.test(l)), JSON.stringify(seen.lines));
    const done = await rows();
    assert.deepEqual(done.map((r) => [r.status, r.line]), [
      ["done", "exported .srt"],
      ["done", "exported .srt"],
      ["done", "exported .srt"],
    ]);

    const saved = savedProjects();
    assert.deepEqual(Object.keys(saved).sort(), ["alpha.wav", "bravo.mp3", "charlie.wav"].map((n) => path.join(batch, n)));
    for (const [file, count] of Object.entries(saved)) assert.ok(count > 0, `${file} saved without segments`);
    assert.deepEqual(exportsIn(batch), ["alpha.srt", "bravo.srt", "charlie.srt"]);
    assert.match(fs.readFileSync(path.join(batch, "alpha.srt"), "utf8"), /^1\n00:00:0\d,\d{3} --> /);
    // The stored settings were the launch server's: the batch ran on it, with no restart.
    assert.deepEqual(server.serves(), [launched]);
  });

  test("cancelling the file while it streams keeps its partial project, unexported, and the queue goes on", async () => {
    // Over a session the whole window is covered while the drag hovers.
    await drop([long, short], async () => {
      await s.waitFor(() => document.querySelector('[data-testid="drop-overlay"]')?.textContent === "Drop to add to the queue", {
        what: "the drop overlay",
      });
      await painted();
      screenshot("queue.drop-overlay.png");
    });
    await s.waitFor(() => !document.querySelector('[data-testid="drop-overlay"]'), { what: "the overlay gone after the drop" });
    // Segments of the long file on screen, the short one waiting.
    await s.waitFor(() => document.querySelectorAll("[data-sentence]").length >= 2 && document.querySelector('li[data-status="running"]'), {
      what: "segments of the running file",
      timeoutMs: 60_000,
    });
    await click('li[data-status="running"] button[aria-label="Cancel this file"]');
    // The run's own notice comes once the last export is written.
    await s.waitFor(() => document.querySelector('[data-testid="batch-counts"]')?.textContent === "1 exported", { what: "the run's end", timeoutMs: 60_000 });
    const all = await rows();
    assert.deepEqual(all.slice(3).map((r) => [r.name, r.status]), [["File-long", "done"], ["File-short", "done"]]);
    assert.doesNotMatch(all[3].line, /export/);
    assert.equal(all[4].line, "exported .srt");
    const saved = savedProjects();
    assert.ok(saved[long] > 0, `the cancelled file's project: ${JSON.stringify(saved)}`);
    assert.ok(saved[short] > 0);
    assert.deepEqual(exportsIn(media), ["short.srt"], "the cancelled file is not exported");
  });

  test("closing main while a job runs asks, and No keeps it open and running", async () => {
    await drop([long]);
    await s.waitFor(() => document.querySelectorAll("[data-sentence]").length >= 1 && document.querySelector('li[data-status="running"]'), {
      what: "the long file running",
      timeoutMs: 60_000,
    });
    // The running row's status line: its percentage moves while the job streams.
    const before = await s.execute(() => document.querySelector('li[data-status="running"]').textContent);
    await activate(mainId);
    const pid = x11("xdotool", ["getwindowpid", mainId]).trim();
    const shown = visible(["--pid", pid]);
    x11("xdotool", ["key", "alt+F4"]);
    // The question has no title of its own: the program's new visible window.
    const question = await until(() => visible(["--pid", pid]).find((w) => !shown.includes(w)), "the close question");
    screenshot("queue.close-question.png");
    await activate(question);
    // The default is Yes; the key left of it is No.
    x11("xdotool", ["key", "shift+Tab", "Return"]);
    await until(() => !visible(["--pid", pid]).includes(question), "the question answered");
    assert.ok(visible(["--name", `^${TITLE}$`]).includes(mainId), "main is still open");
    // It goes on: its percentage moves, or (on a loaded machine, where one step of the
    // server can take longer than the wait) it ends well.
    const went = await s.waitFor((line) => {
      const row = [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li')].at(-1);
      if (row?.dataset.status === "running") return row.textContent !== line && "on";
      return row?.dataset.status === "done" && "done";
    }, {
      what: "the job still going on",
      timeoutMs: 90_000,
    }, before);
    if (went === "on") await click('li[data-status="running"] button[aria-label="Cancel this file"]');
    await idle();
  });

  test("the server killed while the first file starts its transcription stops the batch and marks the rest", async () => {
    const events = path.join(work, "stage.ndjson");
    fs.writeFileSync(events, [{ type: "stage", stage: "transcribing" }, { type: "result", text: "never sent" }].map((l) => JSON.stringify(l)).join("\n") + "\n");
    await useServer("fake", { FAKE_STALL_IN_JOB: "1", FAKE_EVENTS_FILE: events });
    const before = (await rows()).length;
    await drop([batch]);
    await s.waitFor((n) => document.querySelectorAll('section[aria-labelledby="file-list-heading"] li').length === n + 3 && [...document.querySelectorAll('li[data-status="running"] [data-testid="status-line"]')].some((l) => l.textContent === "Starting transcription..."), {
      what: "the first file starting its transcription",
      timeoutMs: 30_000,
    }, before);
    const job = await until(() => fakeRequests().find((r) => r.event === "transcribe"), "the transcription request");
    process.kill(job.pid, "SIGKILL");
    await s.waitFor(() => document.body.innerText.includes("The transcription engine stopped. Stopping batch."), { what: "the batch-stopped notice", timeoutMs: 30_000 });
    await idle();
    const added = (await rows()).slice(before);
    assert.deepEqual(added.map((r) => r.status), ["error", "error", "error"]);
    for (const r of added) assert.ok(r.line.startsWith("nembrosa-transcribe-server process died during transcription (killed by signal 9"), r.line);
    // With the model loaded for the GPU, a kill from outside is no GPU failure: no retry on the CPU.
    assert.deepEqual(fakeRequests().map((r) => (r.event === "load" ? `load ${r.body.no_gpu === true ? "cpu" : "gpu"}` : r.event)), ["load gpu", "transcribe"]);
    await closeDialogs();
  });

  test("the fake server's out-of-memory answer on the GPU: one retry on the CPU, and the model remembered", async () => {
    const events = path.join(work, "cpu.ndjson");
    fs.writeFileSync(events, [{ type: "segment", start: 0, end: 1.5, text: "on the CPU" }, { type: "result", text: "on the CPU" }].map((l) => JSON.stringify(l)).join("\n") + "\n");
    await useServer("fake", { FAKE_GPU_OOM: "1", FAKE_EVENTS_FILE: events });
    const before = (await rows()).length;
    await drop([short]);
    await until(async () => {
      const r = await rows();
      return r.length === before + 1 && r.at(-1).status === "done";
    }, "the retried job done", { timeoutMs: 30_000 });
    // What the CPU run answered, not a leftover of the GPU attempt.
    assert.deepEqual(await s.execute(() => [...document.querySelectorAll("[data-sentence]")].map((e) => e.textContent)), ["on the CPU"]);
    const loads = fakeRequests().map((r) => (r.event === "load" ? `load ${r.body.no_gpu === true ? "cpu" : "gpu"}` : r.event));
    assert.deepEqual(loads, ["load gpu", "transcribe", "load cpu", "transcribe"]);
    await until(() => storedConfig()["model.gpuOutOfMemoryModels"], "the stored model list");
    assert.deepEqual(storedConfig()["model.gpuOutOfMemoryModels"], [model]);
  });

  test("a server that dies during a job stops the batch and marks the rest", async () => {
    await useServer("fake", { FAKE_DIE_IN_JOB: "3" });
    const before = (await rows()).length;
    await drop([batch]);
    await s.waitFor(() => document.body.innerText.includes("The transcription engine stopped. Stopping batch."), { what: "the batch-stopped notice", timeoutMs: 30_000 });
    await idle();
    const added = (await rows()).slice(before);
    assert.deepEqual(added.map((r) => r.status), ["error", "error", "error"]);
    for (const r of added) assert.ok(r.line.startsWith("nembrosa-transcribe-server process died during transcription (exited with code 3)"), r.line);
    // The model was remembered: no GPU load any more, and only the first file reached the server.
    const asked = fakeRequests().map((r) => (r.event === "load" ? `load ${r.body.no_gpu === true ? "cpu" : "gpu"}` : r.event));
    assert.deepEqual(asked, ["load cpu", "transcribe"]);
  });
  test("on a full projects disk the rows and the summary name the transcripts not kept, and no half-made project stays", async (t) => {
    // The error modal of a server death before.
    await closeDialogs();
    await useServer("real");
    const full = path.join(media, "Full");
    fs.mkdirSync(full, { recursive: true });
    const bravo = path.join(full, "bravo.wav");
    const charlie = path.join(full, "charlie.wav");
    speak(bravo, "Please bring the quarterly report.");
    speak(charlie, "Thank you all for coming today. We will start with the budget and then the plans for next year.");
    // Exactly bravo's copy fits: its record then finds no room. Charlie's copy
    // does not fit at all, and its project is kept without one.
    const size = Math.ceil(fs.statSync(bravo).size / 4096) * 4096;
    assert.ok(fs.statSync(charlie).size > size);
    fs.mkdirSync(projects, { recursive: true });
    const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0755`, "tmpfs", projects], { encoding: "utf8" });
    if (mounted.status !== 0) {
      t.skip(`a small file system needs mount rights: ${mounted.stderr.trim()}`);
      return;
    }
    try {
      const st = fs.statfsSync(projects);
      assert.equal(st.bavail * st.bsize, size);
      const before = (await rows()).length;
      await drop([full]);
      await s.waitFor(() => document.querySelector('[data-testid="batch-finished"]') !== null && !document.querySelector('li[data-status="running"], li[data-status="queued"]'), {
        what: "the end-of-batch notice",
        timeoutMs: 60_000,
      });
      const added = (await rows()).slice(before);
      assert.deepEqual(added.map((r) => [r.name, r.status, r.line]), [
        ["File-bravo", "done", "exported .srt · not kept as a project"],
        ["File-charlie", "done", "exported .srt"],
      ]);
      assert.equal(await s.execute(() => document.querySelector('[data-testid="batch-counts"]').textContent), "2 exported, 1 not kept as projects");
      await click('[data-testid="batch-finished"] button[aria-expanded="false"]');
      assert.deepEqual(await s.execute(() => [...document.querySelectorAll('[data-testid="batch-details"] li')].map((li) => li.textContent)), [
        "File-bravo · not kept as a project",
      ]);
      // The exports beside the media stand; the projects disk holds charlie's record alone.
      assert.deepEqual(exportsIn(full), ["bravo.srt", "charlie.srt"]);
      const left = fs.readdirSync(projects, { recursive: true }).sort();
      assert.equal(left.length, 2, JSON.stringify(left));
      assert.match(left[0], /^File-charlie-\d{8}-\d{6}$/);
      assert.equal(left[1], path.join(left[0], "transcript.json"));
      assert.equal(JSON.parse(fs.readFileSync(path.join(projects, left[1]), "utf8")).sourcePath, charlie);
      // The unsaved transcript is still open in the queue.
      await click(`section[aria-labelledby="file-list-heading"] li:nth-child(${before + 1}) button`);
      await s.waitFor((n) => document.querySelector(`section[aria-labelledby="file-list-heading"] li:nth-child(${n})`)?.getAttribute("aria-current") === "true" && document.querySelectorAll("[data-sentence]").length > 0, {
        what: "bravo's transcript shown",
      }, before + 1);
    } finally {
      spawnSync("umount", ["-l", projects]);
    }
  });
});

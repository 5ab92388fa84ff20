// The home's "From link" panel in the real program: yt-dlp is offered and
// installed from a loopback release host (its download notice's Cancel fails
// the first try), three links pasted at once download in turn with progress
// through Debian's yt-dlp against a loopback media host and are transcribed by
// the real server with a generated model; a cancel during the second of three
// queues the first only.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, describe, test } from "node:test";
import { APP_ID, artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TITLE = "Nembrosa Daverizezi";
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
const { realServer, modelGen } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen, "/usr/bin/yt-dlp"]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-links-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: realServer });
if (!skip) process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);

// The release host: the newest version and its files. While `holdExe` is set,
// the executable stops halfway until the program lets go of it.
const VERSION = "2025.10.22";
const release = { holdExe: true, exeRequests: 0 };
let releaseHost;
let debianYtdlp;

// The media host: every GET is noted; "slow" paths trickle their bytes so the
// progress moves, a "stall" path sends half and holds until yt-dlp is killed.
const mediaLog = [];
let mediaHost;
let mediaBase;
const wavs = {};

let h;
let s;

const x11 = (tool, args) => h.x11(tool, args);
const visible = (args) =>
  spawnSync("xdotool", ["search", "--onlyvisible", ...args], { env: h.env(), encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
const painted = () => s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function screenshot(name) {
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  const stats = imageStats(decodePng(fs.readFileSync(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
}

function speak(file, text) {
  assert.equal(spawnSync("espeak-ng", ["-w", file, text]).status, 0);
}

// An element the page finds (a function of the page returning it), for WebDriver's pointer.
async function element(fn, ...args) {
  const found = await until(async () => (await s.execute(fn, ...args)) ?? false, "the element on the page");
  return found[ELEMENT_KEY];
}
// The first of `css` whose text is `text` (or starts with it, with `prefix`).
const byText = (css, text, prefix = false) =>
  element(
    (c, t, p) => [...document.querySelectorAll(c)].find((e) => (p ? e.textContent.trim().startsWith(t) : e.textContent.trim() === t)) ?? null,
    css,
    text,
    prefix,
  );
const click = async (fn, ...args) => s.click(await element(fn, ...args));
const clickText = async (css, text, prefix = false) => s.click(await byText(css, text, prefix));

// The native question, answered with its default button (Install Now).
let questions = 0;
async function answerQuestion() {
  questions += 1;
  const main = await until(() => visible(["--name", `^${TITLE}$`])[0], "the main window");
  const pid = x11("xdotool", ["getwindowpid", main]).trim();
  const question = await until(() => visible(["--pid", pid]).find((w) => !x11("xdotool", ["getwindowname", w]).includes(TITLE)) ?? false, "the install question");
  screenshot(`link_panel.install-question-${questions}.png`);
  await until(() => {
    x11("xdotool", ["windowactivate", "--sync", question]);
    return true;
  }, "the question activated", { intervalMs: 200 });
  x11("xdotool", ["key", "Return"]);
  await until(() => !visible(["--pid", pid]).includes(question), "the question answered");
}

const rows = () =>
  s.execute(() =>
    [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li')].map((li) => ({
      name: li.querySelector("button span.truncate")?.textContent ?? "",
      status: li.dataset.status,
    })),
  );

// The saved projects: their source files with the number of segments.
function savedProjects(projects) {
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

// Every counter, progress label and current link the link panel shows from now on.
function watchPanel() {
  return s.execute(() => {
    window.__links = { counters: [], labels: [], current: [] };
    const add = (list, v) => v && list.at(-1) !== v && list.push(v);
    const note = () => {
      const panel = document.querySelector('[data-testid="panel-link"]');
      if (!panel) return;
      add(window.__links.counters, panel.querySelector('[data-testid="link-counter"]')?.textContent);
      add(window.__links.labels, panel.querySelector('[role="progressbar"]')?.getAttribute("aria-label"));
      add(window.__links.current, panel.querySelector('[data-testid="link-current"]')?.textContent);
    };
    window.__linksObserver?.disconnect();
    window.__linksObserver = new MutationObserver(note);
    window.__linksObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    return true;
  });
}
const panelSeen = () => s.execute(() => window.__links);

// Three links pasted into the panel's input through the system clipboard.
async function pasteLinks(links) {
  await s.evaluate((text) => window.__NEMBROSA__.clipboardManager.writeText(text), links.join("\n"));
  const input = await element(() => document.querySelector('[data-testid="panel-link"] input'));
  await s.click(input);
  await s.cmd("POST", `/element/${input}/value`, { text: "\uE009v\uE000" });
  await s.waitFor((n) => document.querySelectorAll('[data-testid="panel-link"] button[aria-label="Remove"]').length === n, { what: "the pasted links listed" }, links.length);
  assert.equal(await s.execute(() => document.querySelector('[data-testid="panel-link"] input').value), "", "nothing pasted into the input");
}

describe("the link panel in the program", { skip }, () => {
  let projects;
  before(async () => {
    const tools = missingTools().concat(missingTools(["openbox", "xdotool", "import", "espeak-ng", "ffmpeg", "openssl"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);

    const certs = path.join(work, "certs");
    const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
    assert.equal(made.status, 0, `certificates: ${made.stderr}`);
    process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
    debianYtdlp = fs.readFileSync("/usr/bin/yt-dlp");
    const files = {
      [`/yt-dlp/yt-dlp/releases/download/${VERSION}/SHA2-256SUMS`]: Buffer.from(`${sha256(debianYtdlp)}  yt-dlp_linux\n`),
    };
    const exePath = `/yt-dlp/yt-dlp/releases/download/${VERSION}/yt-dlp_linux`;
    releaseHost = https.createServer({ key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) }, (req, res) => {
      if (req.url === "/repos/yt-dlp/yt-dlp/releases/latest") {
        res.setHeader("Content-Type", "application/json");
        return res.end(JSON.stringify({ tag_name: VERSION }));
      }
      if (req.url === exePath) {
        release.exeRequests += 1;
        res.writeHead(200, { "Content-Length": debianYtdlp.length });
        if (!release.holdExe) return res.end(debianYtdlp);
        // Half, then nothing until the program gives up on it.
        return res.write(debianYtdlp.subarray(0, debianYtdlp.length >> 1));
      }
      const body = files[req.url];
      if (!body) {
        res.writeHead(404);
        return res.end();
      }
      res.end(body);
    });

    for (const [name, text] of [
      ["alpha", "Good morning. The meeting starts at nine."],
      ["bravo", "Please bring the quarterly report."],
      ["charlie", "Thank you all for coming today."],
    ]) {
      wavs[name] = path.join(work, `${name}.wav`);
      speak(wavs[name], text);
    }
    mediaHost = http.createServer((req, res) => {
      mediaLog.push(req.url);
      const [, mode, name] = req.url.split("/");
      const file = wavs[name?.replace(/\.wav$/, "")];
      if (!file) {
        res.writeHead(404);
        return res.end();
      }
      const body = fs.readFileSync(file);
      res.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": body.length });
      if (mode === "stall") return res.write(body.subarray(0, body.length >> 1));
      if (mode !== "slow") return res.end(body);
      // Twenty pieces, 150 ms apart: yt-dlp reports each.
      let at = 0;
      const step = Math.ceil(body.length / 20);
      const timer = setInterval(() => {
        if (at >= body.length) {
          clearInterval(timer);
          return res.end();
        }
        res.write(body.subarray(at, at + step));
        at += step;
      }, 150);
      req.on("close", () => clearInterval(timer));
    });
    for (const srv of [releaseHost, mediaHost]) await new Promise((r) => srv.listen(0, "127.0.0.1", r));
    process.env.NEMBROSA_TEST_YTDLP_HOST = `127.0.0.1:${releaseHost.address().port}`;
    mediaBase = `http://127.0.0.1:${mediaHost.address().port}`;

    h = await startHarness("link_panel", { screen: "1600x1000" });
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true });
    const model = path.join(dir, "ggml-test.bin");
    const g = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(g.status, 0, `model generator failed: ${g.stderr}`);
    projects = path.join(h.dirs.home, "Projects");
    fs.writeFileSync(
      path.join(dir, "app_config.json"),
      JSON.stringify({
        "model.path": model,
        "model.unloadTimeoutMinutes": 60,
        "transcription.modelOptions": { sampling_strategy: "greedy" },
        "transcription.projectsPath": projects,
      }),
    );
    // The install question is a window of its own: answering it needs a window manager.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    s = await h.newSession();
    await s.waitForPage();
    await s.waitFor(() => document.querySelector("#drop-zone") !== null, { what: "the home view" });
  });
  let caseNo = 0;
  afterEach(async () => {
    caseNo += 1;
    try {
      x11("import", ["-window", "root", path.join(artifactsDir(), `link_panel.after-${caseNo}.png`)]);
      fs.writeFileSync(path.join(artifactsDir(), `link_panel.after-${caseNo}.txt`), await s.execute(() => document.body.innerText));
    } catch {
      // the window may be gone
    }
  });
  after(async () => {
    if (h) await h.teardown();
    for (const srv of [releaseHost, mediaHost]) {
      srv?.closeAllConnections();
      srv?.close();
    }
    fs.rmSync(work, { recursive: true, force: true });
  });

  const installed = () => path.join(h.dirs.data, APP_ID, "yt-dlp_linux");
  const fromLink = () => click(() => [...document.querySelectorAll('[role="radio"]')].find((r) => r.textContent === "From link"));
  const config = () => JSON.parse(fs.readFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), "utf8"));

  test("yt-dlp is offered and installed from the release; the download notice's Cancel fails the first try", async () => {
    await fromLink();
    await answerQuestion();
    // The release's file stops halfway: the backend's notice shows it and cancels it.
    await s.waitFor(() => document.querySelector('[data-notice="download"]')?.textContent.includes("Downloading yt-dlp"), { what: "the download notice", timeoutMs: 20_000 });
    await painted();
    screenshot("link_panel.installing.png");
    await click(() => document.querySelector('[data-notice="download"] button[aria-label="Cancel"]'));
    const log = await s.waitFor(() => document.querySelector('[data-testid="error-log"]')?.textContent, { what: "the error modal", timeoutMs: 20_000 });
    assert.match(log, /Download cancelled/);
    await click(() => document.querySelector('[aria-modal="true"] button[aria-label="Close"]'));
    assert.equal(await s.execute(() => document.querySelector('[data-testid="panel-link"]')), null, "the tab stays on files");
    assert.equal(await s.execute(() => document.querySelector('[data-notice="download"]')?.textContent ?? null), null, "the download notice closed");
    assert.ok(!fs.existsSync(installed()), "nothing installed");

    release.holdExe = false;
    await fromLink();
    await answerQuestion();
    await s.waitFor(() => document.querySelector('[data-testid="panel-link"]') !== null, { what: "the link panel", timeoutMs: 30_000 });
    assert.ok(fs.readFileSync(installed()).equals(debianYtdlp), "Debian's yt-dlp from the release");
    assert.equal(release.exeRequests, 2);
    assert.equal(await s.execute(() => document.querySelector('[data-notice="download"]')), null, "the notice closed");
    const c = await until(() => config()["tools.ytDlpVersion"] === VERSION && config(), "the installed version stored");
    assert.equal(c["ui.homeTab"], "link");
    assert.ok(Math.abs(c["tools.ytDlpLastUpdateCheck"] - Date.now()) < 60_000, JSON.stringify(c));
  });

  test("three pasted links download one after another with progress and are transcribed", async () => {
    const links = [`${mediaBase}/fast/alpha.wav`, `${mediaBase}/slow/bravo.wav`, `${mediaBase}/fast/charlie.wav`];
    await pasteLinks(links);
    await painted();
    screenshot("link_panel.queued.png");
    assert.equal(await s.execute(() => document.querySelector('[data-testid="pending-count"]')?.textContent), "3");
    await watchPanel();
    mediaLog.length = 0;
    await clickText('[data-testid="panel-link"] button', "Daverizezi", true);
    await s.waitFor(() => document.querySelector('[data-testid="link-counter"]')?.textContent === "2 of 3", { what: "the second link", timeoutMs: 30_000 });
    await s.waitFor(() => /Downloading\.\.\. [1-9]\d*%/.test(document.querySelector('[data-testid="panel-link"] [role="progressbar"]')?.getAttribute("aria-label") ?? ""), { what: "the second link's progress" });
    await painted();
    screenshot("link_panel.downloading.png");
    await until(async () => (await rows()).length === 3, "three rows", { timeoutMs: 60_000 });
    const seen = await panelSeen();
    assert.deepEqual(seen.counters, ["1 of 3", "2 of 3", "3 of 3"]);
    assert.deepEqual(seen.current, links);
    const percents = seen.labels.map((l) => Number(/(\d+)%/.exec(l)?.[1]));
    assert.ok(percents.some((p) => p > 0 && p < 100), `a percentage between: ${JSON.stringify(seen.labels)}`);
    // In turn: all of a link's requests come before the next link's first.
    const order = mediaLog.map((u) => u.split("/")[2]);
    const runs = order.filter((name, i) => name !== order[i - 1]);
    assert.deepEqual(runs, ["alpha.wav", "bravo.wav", "charlie.wav"], JSON.stringify(mediaLog));

    await s.waitFor(() => document.querySelectorAll('section[aria-labelledby="file-list-heading"] li[data-status="done"]').length === 3, {
      what: "the three transcribed",
      timeoutMs: 90_000,
    });
    // Each saved as a project with the downloaded audio beside it.
    const saved = await until(() => {
      const all = savedProjects(projects);
      return Object.keys(all).length === 3 && all;
    }, "three projects saved");
    const sources = Object.keys(saved);
    for (const source of sources) {
      assert.match(source, /\.m4a$/);
      assert.ok(saved[source] > 0, `segments from ${source}`);
    }
    await until(() => config()["ui.homeTab"] === "file", "the home tab stored as files");
  });

  test("a cancel during the second of three queues the first only", async () => {
    // The session's toolbar starts anew (the sidebar is folded away during a session).
    await clickText("button", "New");
    await s.waitFor(() => document.querySelector("#drop-zone") !== null, { what: "the idle home" });
    // yt-dlp is there now: the tab opens without a question.
    await fromLink();
    await s.waitFor(() => document.querySelector('[data-testid="panel-link"]') !== null, { what: "the link panel" });
    const links = [`${mediaBase}/fast/charlie.wav`, `${mediaBase}/stall/alpha.wav`, `${mediaBase}/fast/bravo.wav`];
    await pasteLinks(links);
    mediaLog.length = 0;
    await clickText('[data-testid="panel-link"] button', "Daverizezi", true);
    await s.waitFor(() => document.querySelector('[data-testid="link-counter"]')?.textContent === "2 of 3", { what: "the second link", timeoutMs: 30_000 });
    // The stalled download has received half its bytes.
    await s.waitFor(() => /Downloading\.\.\. [1-9]\d*%/.test(document.querySelector('[data-testid="panel-link"] [role="progressbar"]')?.getAttribute("aria-label") ?? ""), { what: "the second link's progress", timeoutMs: 30_000 });
    await painted();
    screenshot("link_panel.before-cancel.png");
    await clickText('[data-testid="panel-link"] button', "Cancel");
    // The first link's audio is transcribed and saved: a fourth project.
    const saved = await until(() => {
      const all = savedProjects(projects);
      return Object.keys(all).length === 4 && all;
    }, "the first link's project", { timeoutMs: 60_000 });
    assert.ok(Object.values(saved).every((n) => n > 0), JSON.stringify(saved));
    // The downloaded paths are queued in one go, so a second would be there now;
    // a session of one job shows no file list.
    assert.equal(await s.execute(() => document.querySelector('section[aria-labelledby="file-list-heading"]')), null, "one job only");
    assert.deepEqual(mediaLog.filter((u) => u.includes("bravo")), [], "the third link was never fetched");
    await until(() => !h.programProcesses().some((p) => p.includes("yt-dlp_linux")), "the cancelled yt-dlp ended");
  });
});

// The transcript view's AI in the real program: a file transcribed by the real
// server with a generated model is summarised in three parts and asked two
// questions by a loopback AI service; the summary and the thread are kept in
// the job's project and shown again after a restart.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { dragFiles, startDragSource } from "./drag.mjs";
import { startFakeAi } from "./fake_ai.mjs";
import { decodePng, imageStats } from "./png.mjs";

const { realServer, modelGen } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-transcript-ai-"));
if (!skip) process.env.PATH = `${serverStandIn(work, { real: realServer, fake: realServer }).binDir}:${process.env.PATH}`;
after(() => fs.rmSync(work, { recursive: true, force: true }));

const PROMPT = "Summarize this: {transcript}";
const SUMMARY = "## Call summary\n\n- The **budget** was approved\n- Next call on Friday";
const THREAD = [
  { question: "Who approved the budget?", answer: "The **board** approved it." },
  { question: "When is the next call?", answer: "On *Friday*, at nine." },
];

let h;
let s;
let ai;
let projects;
const call = path.join(work, "media", "Team call.wav");

function run(tool, args) {
  const r = spawnSync(tool, args, { env: h ? h.env() : process.env, encoding: "utf8", timeout: 60_000 });
  if (r.status !== 0) throw new Error(`${tool} ${args.join(" ")}: ${r.status} ${r.stderr}`);
  return r.stdout;
}

async function startSession() {
  s = await h.newSession();
  await s.waitForPage();
}

// The whole screen as the user sees it, checked not to be blank.
async function drawn(file) {
  await s.evaluate(() => document.fonts.ready);
  await s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const target = path.join(artifactsDir(), file);
  run("import", ["-window", "root", target]);
  const stats = imageStats(decodePng(fs.readFileSync(target)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${file}: ${JSON.stringify(stats)}`);
}

const setConfig = (key, value) =>
  s.evaluate(
    async (k, v) => {
      const config = await window.__NEMBROSA__.store.load("app_config.json");
      await config.set(k, v);
      await config.save();
    },
    key,
    value,
  );

function aiSettings(contextTokens) {
  return {
    connection: { platform: "ollama", model: "test-model", contextTokens, ollamaBaseUrl: ai.url, claudeApiKey: "", openaiApiKey: "" },
    tasks: {
      summary: { enabled: true, autoOnFinish: false, preset: "custom", prompt: PROMPT },
      dictation: { enabled: false, preset: "punctuation", prompt: "{text}" },
    },
  };
}

// Greedy chunking as the budget rules cut a transcript: each line costs its
// UTF-8 length plus one, a chunk is closed before it would pass the room.
function chunkCount(lines, room) {
  let count = 0;
  let cost = 0;
  let open = false;
  for (const line of lines) {
    const c = Buffer.byteLength(line) + 1;
    if (open && cost + c > room) {
      count += 1;
      cost = 0;
    }
    cost += c;
    open = true;
  }
  return count + 1;
}
const roomFor = (contextTokens) => Math.max(1, contextTokens - Math.min(8192, Math.floor(contextTokens / 4)) - 1024) * 4 - Buffer.byteLength(PROMPT.replace("{transcript}", ""));

// A context size that cuts these lines into three chunks, in the middle of the
// sizes that do, so a byte more or less in the text does not change the count.
function contextForThreeParts(lines) {
  const three = [];
  for (let t = 1100; t < 40_000; t++) if (chunkCount(lines, roomFor(t)) === 3) three.push(t);
  assert.ok(three.length > 0, `no context size gives three parts for ${JSON.stringify(lines)}`);
  return three[Math.floor(three.length / 2)];
}

const summaryTab = () =>
  s.execute(() => {
    const tab = document.querySelector("[data-summary-tab]");
    if (!tab) return null;
    return {
      summary: (tab.querySelector("[data-summary]")?.textContent ?? "").replace(/\s+/g, " ").trim(),
      headings: [...tab.querySelectorAll("[data-summary] h2")].map((e) => e.textContent),
      bold: [...tab.querySelectorAll("strong")].map((e) => e.textContent),
      questions: [...tab.querySelectorAll("[data-thread-entry] [data-question]")].map((e) => e.textContent),
      answers: [...tab.querySelectorAll("[data-thread-entry] [data-markdown]")].map((e) => e.innerHTML),
      pending: tab.querySelector("[data-thread-pending]") !== null,
    };
  });

const clickButton = (label) =>
  s.execute((l) => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === l && !x.disabled);
    if (!b) return false;
    b.click();
    return true;
  }, label);

const record = () => {
  const folder = fs.readdirSync(projects).find((f) => f.startsWith("File-Team call-"));
  return folder ? JSON.parse(fs.readFileSync(path.join(projects, folder, "transcript.json"), "utf8")) : null;
};

async function ask(question) {
  await s.execute((q) => {
    const box = document.querySelector('[data-summary-tab] input[aria-label="Ask about this transcript"]');
    // React tracks the value it set; the native setter makes the change its own.
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(box, q);
    box.dispatchEvent(new Event("input", { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  }, question);
}

describe("the transcript view's AI in the program", { skip }, () => {
  before(async () => {
    const tools = missingTools().concat(missingTools(["espeak-ng", "ffmpeg", "openbox", "xdotool", "import"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    fs.mkdirSync(path.dirname(call), { recursive: true });
    const model = path.join(work, "model.bin");
    run(modelGen, ["whisper", model, "--seed", "1"]);
    const said = path.join(work, "said.wav");
    run("espeak-ng", ["-w", said, "Good morning everyone. The board approved the budget. Our next call is on Friday at nine."]);
    // Past one 30 s window: the generated model then gives dozens of short lines.
    run("ffmpeg", ["-loglevel", "error", "-y", "-stream_loop", "6", "-i", said, "-c", "copy", call]);
    ai = await startFakeAi();

    h = await startHarness("transcript_ai", { screen: "1600x1000" });
    await startSession();
    const folder = await s.invoke("get_models_folder");
    assert.equal(folder.ok, true, JSON.stringify(folder.error));
    fs.mkdirSync(folder.value, { recursive: true });
    const chosen = path.join(folder.value, "ggml-test.bin");
    fs.copyFileSync(model, chosen);
    await s.delete();
    await startSession();
    await until(async () => (await s.evaluate(async () => (await window.__NEMBROSA__.store.load("app_config.json")).get("model.path"))) === chosen, "the model chosen");
    // Greedy decoding keeps the random-weight model's job short.
    await setConfig("transcription.modelOptions", { sampling_strategy: "greedy" });
    await setConfig("ai", aiSettings(65536));
    projects = path.join(h.dirs.home, "Documents", "Nembrosa Daverizezi");
  });
  after(async () => {
    if (h) await h.teardown();
    if (ai) await ai.close();
  });

  test("a transcribed job is summarised in three parts, asked two questions, and keeps both in its project", async () => {
    const source = await startDragSource(h, [call]);
    const g = (await s.invoke("test_window_geometry", { label: "main" })).value;
    await s.waitFor(() => document.getElementById("drop-zone") !== null, { what: "the idle home" });
    await sleep(1000);
    assert.equal(await dragFiles(h, source, { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) }), "end dropped");
    source.stop();
    await until(() => (record()?.segments.length ?? 0) > 0 || null, "the transcribed project", { timeoutMs: 120_000, intervalMs: 200 });
    await s.waitFor(() => document.querySelector("[data-row]") !== null, { what: "the transcript shown" });

    const lines = record().segments.map((seg) => seg.text.trim());
    assert.ok(lines.length >= 3, `the model gave too few lines for three parts: ${JSON.stringify(lines)}`);
    const contextTokens = contextForThreeParts([...lines, ""]);
    await setConfig("ai", aiSettings(contextTokens));

    // Three parts answered one after another, slowly enough to watch the counter.
    ai.script(
      { text: "- Part one: greetings", delayMs: 400 },
      { text: "- Part two: the budget", delayMs: 400 },
      { text: "- Part three: the next call", delayMs: 400 },
      { pieces: ["## Call summary\n\n- The **budget**", " was approved\n- Next call", " on Friday\n"], pieceDelayMs: 250 },
    );
    await s.execute(() => {
      window.__seenParts = [];
      window.__partsObserver = new MutationObserver(() => {
        const t = document.querySelector("[data-summary-progress]")?.textContent;
        if (t && !window.__seenParts.includes(t)) window.__seenParts.push(t);
      });
      window.__partsObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await s.waitFor(() => document.querySelector("[data-summarize-menu] button[aria-haspopup]")?.textContent.trim() === "Summarize", { what: "the summarize menu" });
    await s.execute(() => document.querySelector("[data-summarize-menu] button[aria-haspopup]").click());
    await s.waitFor(() => document.querySelectorAll('[data-summarize-menu] [role="menuitem"]').length === 2, { what: "the menu open" });
    await drawn("transcript-ai-menu.png");
    await s.execute(() => document.querySelector('[data-summarize-menu] [role="menuitem"]').click());
    await s.waitFor(() => document.querySelector("[data-summary-progress]") !== null, { what: "the parts' progress" });
    await drawn("transcript-ai-parts.png");

    await until(async () => (await summaryTab())?.summary === "Call summary The budget was approved Next call on Friday" || null, "the summary shown", {
      timeoutMs: 30_000,
    }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await summaryTab())}`));
    const seenParts = await s.execute(() => window.__seenParts);
    assert.deepEqual(seenParts, ["SummarizingPart 1 of 3", "SummarizingPart 2 of 3", "SummarizingPart 3 of 3"]);
    const requests = ai.requests.filter((r) => r.service === "ollama");
    assert.deepEqual(requests.map((r) => r.stream), [false, false, false, true]);
    // Each part carries its own chunk of the transcript; the last request the three answers under their headers.
    const chunks = requests.slice(0, 3).map((r) => r.body.prompt.replace("Summarize this: ", ""));
    assert.deepEqual(chunks.join("\n").split("\n").filter(Boolean), lines.filter(Boolean));
    assert.equal(
      requests[3].body.prompt,
      "Summarize this: --- Part 1 of 3 ---\n- Part one: greetings\n\n--- Part 2 of 3 ---\n- Part two: the budget\n\n--- Part 3 of 3 ---\n- Part three: the next call",
    );
    await until(() => record()?.summary === SUMMARY || null, "the summary in the project");
    assert.deepEqual((await summaryTab()).headings, ["Call summary"]);

    // Two questions; the second carries the first as earlier context.
    ai.script({ pieces: ["The **board**", " approved it."], pieceDelayMs: 200 }, { pieces: ["On *Friday*,", " at nine."], pieceDelayMs: 200 });
    for (const [i, entry] of THREAD.entries()) {
      await ask(entry.question);
      await until(async () => ((await summaryTab()).questions.length === i + 1 && !(await summaryTab()).pending) || null, `the answer to question ${i + 1}`, {
        timeoutMs: 20_000,
      });
    }
    const asked = ai.requests.filter((r) => r.service === "ollama").slice(4);
    assert.equal(asked.length, 2);
    assert.ok(asked[0].body.prompt.endsWith(`Question: ${THREAD[0].question}`), asked[0].body.prompt);
    assert.ok(asked[1].body.prompt.includes(`Earlier questions:\nQ: ${THREAD[0].question}\nA: ${THREAD[0].answer}`), asked[1].body.prompt);
    await until(() => record()?.thread?.length === 2 || null, "the thread in the project");
    assert.deepEqual(record().thread, THREAD);
    assert.deepEqual((await summaryTab()).questions, THREAD.map((e) => e.question));
    await s.execute(() => document.activeElement?.blur());
    await drawn("transcript-ai-summary-tab.png");
  });

  test("after a restart the project shows its summary and thread again", async () => {
    await s.delete();
    await startSession();
    const recent = await until(
      () => s.execute(() => [...document.querySelectorAll("aside [data-path]")].find((r) => r.textContent.includes("File-Team call"))?.dataset.path ?? null),
      "the project in the recents",
      { timeoutMs: 15_000 },
    );
    await s.execute((p) => document.querySelector(`[data-path="${CSS.escape(p)}"] button`).click(), recent);
    await s.waitFor(() => document.querySelector("[data-row]") !== null, { what: "the reopened transcript" });
    assert.equal(await clickButton("Summary"), true, "a Summary tab");
    const shown = await until(async () => {
      const tab = await summaryTab();
      return tab?.questions.length === 2 ? tab : null;
    }, "the reopened summary tab");
    assert.deepEqual(shown.headings, ["Call summary"]);
    assert.deepEqual(shown.bold, ["budget", "board"]);
    assert.deepEqual(shown.questions, THREAD.map((e) => e.question));
    assert.match(shown.answers[1], /<em>Friday<\/em>/);
    await drawn("transcript-ai-after-restart.png");
  });
});

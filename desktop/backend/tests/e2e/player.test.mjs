// The media player in the real program: a local WAV plays through the asset
// address and our GStreamer source, its time advances, and a seek request of
// the transcript view moves it. The bar is bundled from the interface's sources
// and mounted at the foot of the program's own page.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { appUnderTest, until } from "./harness.mjs";
import { bundleScript, pageTestsDir } from "../../../web/tests/page/support.mjs";

const app = appUnderTest("player", { before, after });

// Mono 16-bit PCM: a tone, so a real decoder and sink have something to play.
function toneWav(seconds, rate = 16000) {
  const samples = seconds * rate;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

describe("media player bar", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa player "));
  const wav = path.join(dir, "tone é.wav");
  fs.writeFileSync(wav, toneWav(8));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  let script;
  before(async () => {
    script = await bundleScript(path.join(pageTestsDir, "fixtures/player.tsx"), "nembrosaPlayer", {
      define: {
        "process.env.NODE_ENV": '"production"',
        __NEMBROSA_SUPPORT_EMAIL__: '"support@nembrosa.example"',
        __NEMBROSA_MODEL_CATALOG_URL__: '""',
        __NEMBROSA_MODELS_RELEASE__: '""',
        __NEMBROSA_TEST_MODEL_CATALOG__: "false",
      },
      esbuild: { jsx: "automatic" },
    });
  });

  const media = () => app.s.execute(() => {
    const el = document.querySelector("#player-under-test audio");
    return el && { src: el.getAttribute("src"), paused: el.paused, time: el.currentTime, duration: el.duration, error: el.error?.message ?? el.error?.code ?? null };
  });
  const shownLength = () => app.s.execute(() => document.querySelector("#player-under-test [data-clock=duration]")?.textContent ?? null);
  // What the transcript row's "Play from here" sends; the position reports that followed.
  const seekAndPlay = async (seconds) => {
    await app.s.execute((at) => {
      window.__playerTimes = [];
      window.dispatchEvent(new CustomEvent("nembrosa:player-seek", { detail: { seconds: at } }));
    }, seconds);
    await until(async () => {
      const m = await media();
      return !m.paused && m.time >= seconds && m.time < 8;
    }, `playback from ${seconds} s`, { timeoutMs: 10_000 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await media())}`));
    const reports = await app.s.execute(() => window.__playerTimes);
    assert.deepEqual(reports[0], { seconds, playing: true });
    return reports;
  };

  test("plays a local WAV through the asset address, and a seek request moves it", async () => {
    await app.s.execute(`${script}\nwindow.nembrosaPlayer = nembrosaPlayer;\nnembrosaPlayer.mount(arguments[0], arguments[1]);`, "tone é.wav", wav);
    // The length comes from the page's probe; the bar's own element reads nothing yet.
    await until(async () => (await shownLength()) === "0:08", "the media's length", { timeoutMs: 15_000 })
      .catch(async (e) => assert.fail(`${e.message}: ${await shownLength()} ${JSON.stringify(await media())}`));
    assert.equal((await media()).src, null);

    await app.s.click(await app.s.find("#player-under-test button[aria-label=Play]"));
    await until(async () => Number.isFinite((await media())?.duration), "the media's metadata", { timeoutMs: 15_000 })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await media())}`));
    const loaded = await media();
    assert.ok(Math.abs(loaded.duration - 8) < 0.05, JSON.stringify(loaded));
    assert.match(loaded.src, /^asset:\/\/localhost\//);
    await until(async () => {
      const m = await media();
      return !m.paused && m.time > 1;
    }, "playback to advance past 1 s", { timeoutMs: 10_000 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await media())}`));
    const played = await app.s.execute(() => window.__playerTimes.filter((t) => t.playing).map((t) => t.seconds));
    assert.ok(played.length > 5, `few position reports: ${played.length}`);
    assert.ok(played.at(-1) > played[0], JSON.stringify(played.slice(0, 5)));
    await app.s.screenshot("player-playing.png");

    await seekAndPlay(5.5);

    // Played to its end: back at 0, not playing.
    await until(async () => (await media()).paused, "the end of the media", { timeoutMs: 10_000 });
    await until(async () => {
      const last = await app.s.execute(() => window.__playerTimes.at(-1));
      return last.seconds === 0 && last.playing === false;
    }, "the end reported as 0", { timeoutMs: 5_000 });
    assert.equal((await media()).time, 0);
  });

  test("a seek request before anything was read loads the media and plays from there", async () => {
    await app.s.execute(() => document.getElementById("player-under-test")?.remove());
    await app.s.execute("nembrosaPlayer.mount(arguments[0], arguments[1]);", "tone é.wav", wav);
    await until(async () => (await shownLength()) === "0:08", "the media's length", { timeoutMs: 15_000 });
    assert.equal((await media()).src, null);
    const reports = await seekAndPlay(4.5);
    assert.ok(reports.every((r) => r.seconds >= 4.5 || !r.playing), JSON.stringify(reports.slice(0, 8)));
    await app.s.execute(() => window.dispatchEvent(new CustomEvent("nembrosa:player-toggle")));
    await until(async () => (await media()).paused, "the pause", { timeoutMs: 5_000 });
  });

  test("the bar in Arabic runs right to left with its texts from the catalogue", async () => {
    await app.s.execute(() => document.getElementById("player-under-test")?.remove());
    await app.s.execute("nembrosaPlayer.mount(arguments[0], arguments[1], 'ar-SA');", "tone é.wav", wav);
    await until(async () => (await shownLength()) === "0:08", "the media's length", { timeoutMs: 15_000 });
    const bar = await app.s.execute(() => ({
      dir: document.documentElement.dir,
      play: document.querySelector("#player-under-test button[aria-label]:not([data-media-path])")?.getAttribute("aria-label"),
      save: [...document.querySelectorAll("#player-under-test button")].at(-1)?.textContent,
    }));
    assert.deepEqual(bar, { dir: "rtl", play: "تشغيل", save: "حفظ" });
    await app.s.screenshot("player-arabic.png");
  });

  test("the page's duration probe reads the file's metadata", async () => {
    const seconds = await app.s.evaluate((file) => nembrosaPlayer.probe(file), wav);
    assert.equal(seconds, 8);
    const none = await app.s.evaluate((file) => nembrosaPlayer.probe(file), dir);
    assert.equal(none, null);
  });
});

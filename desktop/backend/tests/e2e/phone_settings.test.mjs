// The Phone, Agents and Advanced settings in the real program: the Phone
// section starts the handoff and shows the pairing link's QR code, a pairing
// by the test peer over loopback closes the pairing view with its notice,
// phones are revoked one by one and all at once; the agent skill installs for
// both agents while the real server's API runs; and the reset empties the
// settings file and the test keyring, stops the handoff and keeps every file
// outside the models folder. Screenshots come from the X screen.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, artifactsDir, builtPrograms, missingTools, serverStandIn, startHarness, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";
import { keyringTool, startKeyring } from "./keyring.mjs";
import { freeUdpPort, runPeer } from "./phone.mjs";

const jsQR = createRequire(new URL("../../../web/package.json", import.meta.url))("jsqr");
const buildRoot = path.resolve(path.dirname(appPath()), "..", "..");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-phone-"));
const server = serverStandIn(work, { real: path.join(buildRoot, "bin", "nembrosa-transcribe-server"), fake: path.join(path.dirname(appPath()), "fake_transcribe_server") });
server.use("real");
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

// The phone sends one header (and what `extra` adds).
const peer = (port, endpointId, header, extra = []) => runPeer(port, endpointId, ["--header", JSON.stringify(header), ...extra], { timeout: 120 });

describe("phone, agents and reset settings", () => {
  let h;
  let s;
  let port;
  let keyringEnv;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    port = await freeUdpPort();
    h = await startHarness("phone_settings", { env: { NEMBROSA_HANDOFF_LISTEN: `127.0.0.1:${port}`, PWA_ORIGIN: "https://phone.test" } });
    keyringEnv = await startKeyring(h);
    s = await h.newSession();
    await s.waitForPage();
  });
  after(async () => {
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const call = async (cmd, args = {}) => {
    const r = await s.invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  const configFile = () => path.join(h.dirs.data, APP_ID, "app_config.json");
  const config = () => JSON.parse(fs.readFileSync(configFile(), "utf8"));

  async function openSettings(id) {
    if (await s.evaluate(() => document.querySelector("[data-settings-section]") !== null)) {
      await s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
      await s.waitFor(() => document.querySelector("[data-settings-section]") === null, { what: "the dialog to close" });
    }
    await s.waitFor(
      (i) => {
        const open = document.querySelector("[data-settings-section]");
        if (!open) window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: i } }));
        return open?.getAttribute("data-settings-section") === i;
      },
      { what: `the settings on ${id}` },
      id,
    );
  }
  // Clicks the dialog's enabled button (or switch) whose text or label is `name`.
  const press = (name) =>
    s.waitFor(
      (n) => {
        const d = document.querySelector('[role="dialog"]');
        const el = [...(d?.querySelectorAll("button, [role=switch]") ?? [])].find(
          (b) => !b.disabled && (b.getAttribute("aria-label") === n || b.textContent.trim().startsWith(n)),
        );
        el?.click();
        return Boolean(el);
      },
      { what: `the ${name} control` },
      name,
    );
  const phoneView = () => s.evaluate(() => document.querySelector("[data-phone]")?.getAttribute("data-phone") ?? null);
  const notices = () => s.evaluate(() => document.body.innerText);

  async function screenshot(name) {
    await s.evaluate(() => document.fonts.ready);
    await s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const file = path.join(artifactsDir(), `phone_settings-${name}.png`);
    h.x11("import", ["-window", "root", file]);
    const img = decodePng(fs.readFileSync(file));
    const stats = imageStats(img);
    assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
    return img;
  }

  test("the section starts the handoff, shows the QR code, closes on a pairing and revokes phones", async () => {
    await openSettings("phone");
    await s.waitFor(() => document.querySelector('[data-phone="section"] [role=switch]:not([disabled])') !== null, { what: "the switch" });
    await screenshot("section-off");
    await s.evaluate(() => document.querySelector('[data-phone="section"] [role=switch]').click());
    await until(async () => (await phoneView()) === "pairing", "the pairing view");
    await s.waitFor(() => document.querySelector('svg[aria-label="Pairing QR code"]') !== null, { what: "the QR code" });
    const status = await call("handoff_status");
    assert.equal(status.enabled, true);

    // The code on the screen reads back as the pairing link.
    const img = await screenshot("pairing");
    const rgba = new Uint8ClampedArray(img.width * img.height * 4);
    for (let i = 0; i < img.width * img.height; i++) {
      for (let c = 0; c < 3; c++) rgba[i * 4 + c] = img.pixels[i * img.channels + Math.min(c, img.channels - 1)];
      rgba[i * 4 + 3] = 255;
    }
    assert.equal(jsQR(rgba, img.width, img.height)?.data, status.pairingUrl);

    const code = status.pairingUrl.slice(-32);
    const first = await peer(port, status.endpointId, { token: code, deviceToken: "00112233445566778899aabbccddeeff", deviceName: "Test phone", op: "pair" });
    assert.equal(first.code, 0, first.stderr);
    await until(async () => (await phoneView()) === "section", "the pairing view to close");
    await until(async () => (await notices()).includes("Phone connected"), "the Phone connected notice");
    await s.waitFor(() => document.body.innerText.includes("Test phone"), { what: "the paired phone listed" });

    const next = await call("handoff_status");
    const second = await peer(port, next.endpointId, { token: next.pairingUrl.slice(-32), deviceToken: "ffeeddccbbaa99887766554433221100", deviceName: "Second phone", op: "pair" });
    assert.equal(second.code, 0, second.stderr);
    await s.waitFor(() => document.body.innerText.includes("Second phone"), { what: "the second phone listed" });
    await screenshot("section-paired");

    await press("Revoke Test phone");
    await s.waitFor(() => !document.body.innerText.includes("Test phone"), { what: "the first phone revoked" });
    assert.deepEqual((await call("handoff_status")).devices.map((d) => d.name), ["Second phone"]);
    // "Revoke all" shows with two phones or more: pair one more.
    const third = await call("handoff_status");
    assert.equal((await peer(port, third.endpointId, { token: third.pairingUrl.slice(-32), deviceToken: "0123456789abcdef0123456789abcdef", deviceName: "Third phone", op: "pair" })).code, 0);
    await s.waitFor(() => document.body.innerText.includes("Third phone"), { what: "the third phone listed" });
    await press("Revoke all");
    await s.waitFor(() => document.body.innerText.includes("No phones paired yet."), { what: "every phone revoked" });
    assert.deepEqual((await call("handoff_status")).devices, []);
  });

  test("a phone's recording, transcribed by the real server, becomes a project listed in the recents", async () => {
    const missing = missingTools(["espeak-ng"]);
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    const folder = await call("get_models_folder");
    fs.mkdirSync(folder, { recursive: true });
    const model = path.join(folder, "ggml-phone.bin");
    const gen = spawnSync(builtPrograms().modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(gen.status, 0, gen.stderr);
    await s.evaluate(async (m) => {
      const config = await window.__NEMBROSA__.store.load("app_config.json");
      await config.set("model.path", m);
      await config.save();
    }, model);
    const speech = path.join(work, "memo.wav");
    const said = spawnSync("espeak-ng", ["-w", speech, "The quick brown fox jumps over the lazy dog."], { encoding: "utf8" });
    assert.equal(said.status, 0, said.stderr);

    const status = (await call("handoff_status")).enabled ? await call("handoff_status") : await call("handoff_start");
    const deviceToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    const paired = await peer(port, status.endpointId, { token: status.pairingUrl.slice(-32), deviceToken, deviceName: "Memo phone", op: "pair" });
    assert.equal(paired.code, 0, paired.stderr);
    const listed = () => s.evaluate(() => document.querySelector("[data-testid=recents-list]")?.innerText ?? "");
    const before = await listed();

    const run = await peer(port, status.endpointId, { token: deviceToken, filename: "memo.wav", lang: "en" }, ["--audio", speech]);
    assert.equal(run.code, 0, run.stderr);
    const done = JSON.parse(run.stdout.trim().split("\n").at(-1));
    assert.equal(done.type, "done", run.stdout);
    // The main window saves it as a project: the recents list it.
    await until(async () => (await listed()).includes("Record-") && (await listed()) !== before, "the phone's transcript in the recents");
    const projects = path.join(h.dirs.home, "Documents", "Nembrosa Daverizezi");
    const saved = fs.readdirSync(projects).filter((f) => f.startsWith("Record-"));
    assert.equal(saved.length, 1, saved.join(", "));
    const record = JSON.parse(fs.readFileSync(path.join(projects, saved[0], "transcript.json"), "utf8"));
    assert.equal(record.segments.map((x) => x.text).join(""), done.text);
  });

  test("the skill installs for both agents while the API server runs", async () => {
    const url = await call("start_api_server", { unloadTimeoutMinutes: 5 });
    const serverSkill = (await (await fetch(`${url}/skill`)).text()).trimEnd();
    await openSettings("api");
    await s.waitFor(() => document.body.innerText.includes("Install skill for Claude Code"), { what: "the skill rows" });
    const files = { "Install skill for Claude Code": path.join(h.dirs.home, ".claude", "skills", "nembrosa-transcribe", "SKILL.md") };
    await press("Install skill for Claude Code");
    await until(() => fs.existsSync(files["Install skill for Claude Code"]), "the Claude Code skill file");
    await press("Install skill for Codex");
    const codexDir = path.join(h.dirs.home, ".codex", "skills", "nembrosa-transcribe");
    await until(() => fs.existsSync(path.join(codexDir, "SKILL.md")), "the Codex skill file");
    for (const file of [files["Install skill for Claude Code"], path.join(codexDir, "SKILL.md")]) {
      const text = fs.readFileSync(file, "utf8");
      assert.ok(text.startsWith("---\nname: nembrosa-transcribe\n"), text.slice(0, 80));
      assert.ok(text.includes(`---\n\n${serverSkill}\n\n## The base URL changes every run`), "the server's /skill text is the first block");
      assert.ok(text.includes(`\`${url}\``));
      assert.ok(text.includes(`  ${configFile()}`), "the config path");
      // The default projects folder is named and now exists.
      const folder = path.join(h.dirs.home, "Documents", "Nembrosa Daverizezi");
      assert.ok(text.includes(`  ${folder}`));
      assert.ok(fs.statSync(folder).isDirectory());
    }
    await until(async () => (await notices()).includes("Skill installed to"), "the installed notice");
    await screenshot("agents");
  });

  test("reset empties the settings and the keyring, stops the handoff and keeps files outside the models folder", async () => {
    assert.equal((await call("handoff_status")).enabled, true);
    await call("plugin:credentials|set", { name: "ai.claudeApiKey", value: "sk-e2e-reset" });
    assert.equal(keyringTool(keyringEnv, "lookup", "ai.claudeApiKey"), "sk-e2e-reset");
    const outside = path.join(h.dirs.home, "keep-me.bin");
    fs.writeFileSync(outside, "not a model");
    await s.evaluate((p) => localStorage.setItem("model_path", p), outside);
    await until(() => Object.keys(config()).length > 0, "some settings in the file");

    await s.evaluate(() => (window.__e2eBeforeReset = true));
    await openSettings("advanced");
    await press("Reset Nembrosa Daverizezi");
    const title = "Reset Nembrosa Daverizezi";
    const id = await until(() => h.x11("xdotool", ["search", "--onlyvisible", "--name", title]).trim().split("\n")[0] || null, "the confirmation");
    h.x11("xdotool", ["windowfocus", "--sync", id]);
    h.x11("xdotool", ["key", "Return"]);

    await until(() => {
      try {
        return Object.keys(config()).length === 0 ? true : null;
      } catch {
        return null;
      }
    }, "an empty settings file");
    await until(() => keyringTool(keyringEnv, "lookup", "ai.claudeApiKey") === null, "the keyring entry gone");
    assert.equal(keyringTool(keyringEnv, "lookup", "ai.openaiApiKey"), null);
    assert.equal(fs.readFileSync(outside, "utf8"), "not a model");
    // The page was loaded anew at "/": no dialog, no state of the page before.
    await until(async () => (await s.evaluate(() => window.__e2eBeforeReset === undefined && location.pathname === "/")) || null, "the page loaded anew");
    await s.waitForPage();
    assert.equal(await s.evaluate(() => localStorage.getItem("model_path")), null);
    assert.equal(await s.evaluate(() => document.querySelector("[data-settings-section]")), null);
    assert.equal((await call("handoff_status")).enabled, false);
  });
});

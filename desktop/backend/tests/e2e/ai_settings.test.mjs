// The AI settings and their API keys in the real program, with a real Secret
// Service (gnome-keyring, unlocked with a test password) on the test's private
// bus: keys planted in the settings file and in the legacy local-storage entry
// are moved into the keyring and blanked, a typed key goes to the keyring and
// never to app_config.json, the main window alone reaches the store, and a
// locked keyring is refused with a clear error. Screenshots of the AI Assistant
// section and a prompt page are taken from the X screen.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appUnderTest, artifactsDir, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";
import { startFakeAi } from "./fake_ai.mjs";
import { keyringTool, startKeyring } from "./keyring.mjs";

let keyringEnv;

const app = appUnderTest("ai_settings", {
  before,
  after,
  prepare: async (h) => {
    keyringEnv = await startKeyring(h);
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(
      path.join(dir, "app_config.json"),
      JSON.stringify({
        ai: { connection: { platform: "claude", model: "claude-sonnet-5", contextTokens: 65536, claudeApiKey: "sk-e2e-in-file", openaiApiKey: "" } },
        "summarize.llm": { platform: "openai", openaiApiKey: "sk-e2e-in-legacy", claudeApiKey: "" },
      }),
      { mode: 0o600 },
    );
  },
});

const keyring = (...args) => keyringTool(keyringEnv, ...args);
const configText = () => fs.readFileSync(path.join(app.h.dirs.data, APP_ID, "app_config.json"), "utf8");
const config = () => JSON.parse(configText());

async function openSettings(id) {
  if (await app.s.evaluate(() => document.querySelector("[data-settings-section]") !== null)) {
    await app.s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await app.s.waitFor(() => document.querySelector("[data-settings-section]") === null, { what: "the dialog to close" });
  }
  // Sent again until the dialog is there: right after a reload the layout may not listen yet.
  await app.s.waitFor(
    (i) => {
      const open = document.querySelector("[data-settings-section]");
      if (!open) window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: i } }));
      return open?.getAttribute(i.includes("-") ? "data-settings-page" : "data-settings-section") === i;
    },
    { what: `the settings on ${id}` },
    id,
  );
}

// The control labelled `label` in the dialog (its <label for>, or aria-label).
const fieldValue = (label) =>
  app.s.evaluate((l) => {
    const d = document.querySelector('[role="dialog"]');
    const byFor = [...d.querySelectorAll("label")].find((x) => x.textContent.trim() === l);
    const el = byFor ? document.getElementById(byFor.htmlFor) : d.querySelector(`[aria-label="${l}"]`);
    return el ? el.value : null;
  }, label);
// Typed as the page sees typing: React hears the input event of the native setter.
const typeInto = (label, text) =>
  app.s.evaluate(
    (l, t) => {
      const d = document.querySelector('[role="dialog"]');
      const byFor = [...d.querySelectorAll("label")].find((x) => x.textContent.trim() === l);
      const el = byFor ? document.getElementById(byFor.htmlFor) : d.querySelector(`[aria-label="${l}"]`);
      if (!el) throw new Error(`no field ${l}`);
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(el, t);
      el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
    },
    label,
    text,
  );
const alerts = () => app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"] [role="alert"]')].map((a) => a.textContent));

async function screenshot(name) {
  await app.s.evaluate(() => document.fonts.ready);
  await app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const file = path.join(artifactsDir(), `ai_settings-${name}.png`);
  app.h.x11("import", ["-window", "root", file]);
  const stats = imageStats(decodePng(fs.readFileSync(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
}

describe("AI settings and the API keys", () => {
  test("keys planted in the settings file move into the keyring and are blanked in the file", async () => {
    await until(() => keyring("lookup", "ai.claudeApiKey") === "sk-e2e-in-file" && keyring("lookup", "ai.openaiApiKey") === "sk-e2e-in-legacy", "both keys in the keyring", { timeoutMs: 15_000 });
    await until(() => !configText().includes("sk-e2e"), "the file without the keys", { timeoutMs: 10_000 });
    const c = config();
    assert.equal(c.ai.connection.claudeApiKey, "");
    assert.equal(c["summarize.llm"].openaiApiKey, "");
    // The legacy record stays, only its key is gone.
    assert.equal(c["summarize.llm"].platform, "openai");
    const items = keyring("items").filter((i) => i.attributes.application === APP_ID);
    assert.deepEqual(
      items.map((i) => [i.label, i.attributes.entry, i.attributes["xdg:schema"]]).sort(),
      [
        ["Nembrosa Daverizezi: ai.claudeApiKey", "ai.claudeApiKey", "com.nembrosa.daverizezi.Credential"],
        ["Nembrosa Daverizezi: ai.openaiApiKey", "ai.openaiApiKey", "com.nembrosa.daverizezi.Credential"],
      ],
    );
  });

  test("a key in the legacy local-storage entry moves into an empty keyring entry and is blanked there", async () => {
    assert.equal((await app.s.invoke("plugin:credentials|delete", { name: "ai.openaiApiKey" })).ok, true);
    assert.equal(keyring("lookup", "ai.openaiApiKey"), null);
    await app.s.evaluate(() => localStorage.setItem("prefs_llm_config", JSON.stringify({ platform: "openai", openaiApiKey: "sk-e2e-entry", claudeApiKey: "" })));
    await app.s.evaluate(() => location.reload());
    await app.s.waitForPage();
    await until(() => keyring("lookup", "ai.openaiApiKey") === "sk-e2e-entry", "the entry's key in the keyring", { timeoutMs: 15_000 });
    await app.s.waitFor(() => !localStorage.getItem("prefs_llm_config").includes("sk-"), { what: "the legacy entry blanked" });
    assert.equal(JSON.parse(await app.s.evaluate(() => localStorage.getItem("prefs_llm_config"))).platform, "openai");
  });

  test("the store answers the main window only, and refuses unknown entries", async () => {
    const got = await app.s.invoke("plugin:credentials|get", { name: "ai.claudeApiKey" });
    assert.deepEqual([got.ok, got.value], [true, "sk-e2e-in-file"]);
    const unknown = await app.s.invoke("plugin:credentials|get", { name: "login" });
    assert.deepEqual([unknown.ok, unknown.error], [false, 'there is no credential entry "login"']);
    await app.s.inWindow("meeting-prompt");
    try {
      const refused = await app.s.invoke("plugin:credentials|get", { name: "ai.claudeApiKey" });
      assert.deepEqual([refused.ok, refused.error], [false, "Command plugin:credentials|get not allowed by ACL"]);
    } finally {
      await app.s.inWindow("main");
    }
  });

  test("a typed key round-trips through the keyring and never reaches app_config.json", async () => {
    await openSettings("ai");
    await app.s.waitFor(() => document.querySelector('[role="dialog"] input[type="password"]')?.value === "sk-e2e-in-file", { what: "the stored key in its field" });
    await typeInto("Claude API key", "sk-e2e-typed-key");
    await typeInto("Model", "claude-e2e-model");
    await until(() => keyring("lookup", "ai.claudeApiKey") === "sk-e2e-typed-key", "the typed key in the keyring");
    await until(() => config().ai.connection.model === "claude-e2e-model", "the model in the file");
    assert.ok(!configText().includes("sk-e2e"), configText());
    await screenshot("section");

    // A new page reads it back from the keyring.
    await app.s.evaluate(() => location.reload());
    await app.s.waitForPage();
    await openSettings("ai");
    await app.s.waitFor(() => document.querySelector('[role="dialog"] input[type="password"]')?.value === "sk-e2e-typed-key", { what: "the key read back after a reload" });
    await typeInto("Claude API key", "");
    await until(() => keyring("lookup", "ai.claudeApiKey") === null, "the emptied key removed from the keyring");
  });

  test("the prompt pages choose a preset and edit the prompt", async () => {
    await openSettings("ai-summary");
    await typeInto("Start from", "meeting-notes");
    await until(() => config().ai.tasks?.summary?.preset === "meeting-notes", "the preset in the file");
    assert.match(await fieldValue("Prompt"), /structured meeting notes in \{language\}/);
    await screenshot("summary-page");
    await openSettings("ai-dictation");
    await typeInto("Prompt", "Fix this:");
    assert.deepEqual(await alerts(), ["The prompt needs {text} somewhere, or the model never sees the text."]);
    await until(() => config().ai.tasks?.dictation?.preset === "custom", "the custom prompt in the file");
    await screenshot("dictation-page");
  });

  test("Test connection reaches a loopback service through the program and shows what went wrong", async () => {
    const ai = await startFakeAi();
    try {
      await openSettings("ai");
      await typeInto("Platform", "ollama");
      await app.s.waitFor(() => [...document.querySelectorAll('[role="dialog"] label')].some((l) => l.textContent === "Ollama URL"), { what: "the Ollama fields" });
      assert.equal(await fieldValue("Model"), "gemma4:e2b");
      await typeInto("Ollama URL", ai.url);
      const run = () => app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Run check").click());
      await run();
      await app.s.waitFor(() => /Works · \d+ ms/.test(document.querySelector('[role="dialog"]').innerText), { what: "a working check" });
      assert.equal(ai.requests.length, 1);
      assert.equal(ai.requests[0].service, "ollama");
      assert.equal(ai.requests[0].body.model, "gemma4:e2b");
      ai.script({ status: 404, message: "model 'gemma4:e2b' not found" });
      await run();
      await app.s.waitFor(() => document.querySelector('[role="dialog"]').innerText.includes("Check failed"), { what: "a failed check" });
      assert.match((await alerts()).join("\n"), /model 'gemma4:e2b' not found/);
      // The check sits low in the section: scroll it into view for the picture.
      await app.s.evaluate(() => {
        for (const el of document.querySelectorAll('[role="dialog"] *'))
          if (el.scrollHeight > el.clientHeight + 4 && getComputedStyle(el).overflowY !== "visible") el.scrollTop = el.scrollHeight;
      });
      await screenshot("section-check-failed");
      await typeInto("Platform", "claude");
    } finally {
      ai.close();
    }
  });

  test("a locked keyring is refused with a clear error and the key is kept nowhere", async () => {
    keyring("lock");
    const read = await app.s.invoke("plugin:credentials|get", { name: "ai.openaiApiKey" });
    assert.equal(read.ok, false);
    assert.match(String(read.error), /could not read "ai\.openaiApiKey" in the system keyring: the system keyring is locked/);
    await openSettings("ai");
    await typeInto("Claude API key", "sk-e2e-while-locked");
    await app.s
      .waitFor(() => [...document.querySelectorAll('[role="dialog"] [role="alert"]')].some((a) => a.textContent.includes("Could not keep")), { what: "the locked keyring's error", timeoutMs: 20_000 })
      .catch(async (e) => {
        throw new Error(`${e.message}; shown: ${JSON.stringify(await alerts())}; log: ${JSON.stringify(app.h.logLines().filter((l) => l.target?.includes("credentials")))}`);
      });
    const shown = (await alerts()).join("\n");
    assert.match(shown, /^Could not keep the API key in the system keyring: could not save "ai\.claudeApiKey" in the system keyring: the system keyring is locked/m);
    await typeInto("Model", "claude-after-lock");
    await until(() => config().ai.connection.model === "claude-after-lock", "the model in the file");
    assert.ok(!configText().includes("sk-e2e-while-locked"));
    assert.ok(!(await app.s.evaluate(() => JSON.stringify(localStorage))).includes("sk-e2e-while-locked"));
  });
});

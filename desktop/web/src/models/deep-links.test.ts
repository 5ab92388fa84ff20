import { afterEach, describe, expect, it } from "vitest";
import { freshPage, settle } from "../test/mock-window";
import { resetToastsForTests, toast } from "../views/toast";
import { builtinCatalog, parseModelCatalog, type CatalogModel, type ModelCatalog } from "./catalog";
import { catalogInstallState } from "./downloads";
import {
  classifyLinkTarget,
  extractLinkTarget,
  handleDeepLink,
  isDeepLink,
  judgeDeepLink,
  launchDeepLink,
  PUBLIC_LINK_HOSTS,
  secondLaunchDeepLink,
  type DeepLinkVerdict,
} from "./deep-links";

afterEach(() => resetToastsForTests());

const TURBO = builtinCatalog.models.find((m) => m.id === "whisper-large-v3-turbo")!;
const TURBO_FILE = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
const TURBO_MIRROR = "https://github.com/nembrosa/downloads/releases/download/models/ggml-large-v3-turbo.bin";
const OTHER_FILE = "https://huggingface.co/someone/else/resolve/main/ggml-other.bin";
const link = (target: string) => `nembrosa://download?url=${target}`;
const models = builtinCatalog.models;

describe("download links", () => {
  it("are recognised by their prefix, whatever the case and surrounding space", () => {
    const cases: [string, boolean][] = [
      ["nembrosa://download?url=x", true],
      ["nembrosa://download/?url=x", true],
      ["  NEMBROSA://DOWNLOAD?URL=X  ", true],
      ["nembrosa://download", false],
      ["nembrosa://open?url=x", false],
      ["https://download?url=x", false],
      ["/home/me/talk.wav", false],
    ];
    for (const [text, want] of cases) expect(isDeepLink(text), text).toBe(want);
  });

  it("extract_link_target finds the target, decoding an encoded scheme separator", () => {
    const cases: [string, string | null][] = [
      [link(TURBO_FILE), TURBO_FILE],
      [`nembrosa://download/?url=${TURBO_FILE}`, TURBO_FILE],
      // Later parameters belong to the target.
      [link(`${TURBO_FILE}?download=true&x=1`), `${TURBO_FILE}?download=true&x=1`],
      [`nembrosa://download?x=1&url=${TURBO_FILE}`, TURBO_FILE],
      [`  ${link(`  ${TURBO_FILE}  `)}  `, TURBO_FILE],
      [link(encodeURIComponent(TURBO_FILE)), TURBO_FILE],
      [link("HTTPS%3A%2F%2Fhuggingface.co%2Fa.bin"), "HTTPS://huggingface.co/a.bin"],
      [link("http%3a%2F%2Fhuggingface.co%2Fa.bin"), "http://huggingface.co/a.bin"],
      // Only an encoded scheme separator makes the target decoded.
      [link("https://huggingface.co/a%20b.bin"), "https://huggingface.co/a%20b.bin"],
      // A broken escape is no target.
      [link("https%3A%2F%2Fhuggingface.co%2F%.bin"), null],
      // The parameter name is matched as written.
      [link(TURBO_FILE).toUpperCase(), null],
      ["nembrosa://download?xurl=https://huggingface.co/a.bin", null],
      ["nembrosa://download?x=1", null],
      [link(""), null],
      [link("   "), null],
      ["nembrosa://open?url=https://huggingface.co/a.bin", null],
    ];
    for (const [text, want] of cases) expect(extractLinkTarget(text), text).toBe(want);
  });

  it("classify_link_target refuses, names the catalog model, or calls the target unverified", () => {
    type Want = { kind: "refused"; reason: string; url: string | null } | { kind: "catalog"; url: string } | { kind: "unverified"; url: string };
    const cases: [string | null, Want][] = [
      [null, { kind: "refused", reason: "invalid", url: null }],
      ["not a url", { kind: "refused", reason: "invalid", url: "not a url" }],
      ["http://huggingface.co/a.bin", { kind: "refused", reason: "insecure", url: "http://huggingface.co/a.bin" }],
      ["ftp://huggingface.co/a.bin", { kind: "refused", reason: "insecure", url: "ftp://huggingface.co/a.bin" }],
      ["https://user@huggingface.co/a.bin", { kind: "refused", reason: "host", url: "https://user@huggingface.co/a.bin" }],
      ["https://user:pw@huggingface.co/a.bin", { kind: "refused", reason: "host", url: "https://user:pw@huggingface.co/a.bin" }],
      ["https://huggingface.co:8443/a.bin", { kind: "refused", reason: "host", url: "https://huggingface.co:8443/a.bin" }],
      ["https://huggingface.co:443/a.bin", { kind: "unverified", url: "https://huggingface.co/a.bin" }],
      // The catalog: the file or a mirror, query and fragment ignored.
      [`${TURBO_FILE}?download=true#top`, { kind: "catalog", url: `${TURBO_FILE}?download=true#top` }],
      [TURBO_MIRROR, { kind: "catalog", url: TURBO_MIRROR }],
      ["https://HuggingFace.co:443/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin", { kind: "catalog", url: TURBO_FILE }],
      [OTHER_FILE, { kind: "unverified", url: OTHER_FILE }],
      ["https://github.com/nembrosa/downloads/releases/download/models/unknown.bin", { kind: "unverified", url: "https://github.com/nembrosa/downloads/releases/download/models/unknown.bin" }],
      // No sub-domains, no look-alikes.
      ["https://cdn.huggingface.co/a.bin", { kind: "refused", reason: "host", url: "https://cdn.huggingface.co/a.bin" }],
      ["https://huggingface.co.example.com/a.bin", { kind: "refused", reason: "host", url: "https://huggingface.co.example.com/a.bin" }],
      ["https://example.com/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin", { kind: "refused", reason: "host", url: "https://example.com/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin" }],
    ];
    for (const [target, want] of cases) {
      const got = classifyLinkTarget(target, models, PUBLIC_LINK_HOSTS);
      const { model, ...rest } = got as DeepLinkVerdict & { model?: CatalogModel };
      expect(rest, String(target)).toEqual(want);
      if (want.kind === "catalog") expect(model?.id, String(target)).toBe("whisper-large-v3-turbo");
    }
  });

  it("admits a port only for a listed host with that port", () => {
    const loopback = ["127.0.0.1:8443"];
    expect(classifyLinkTarget("https://127.0.0.1:8443/a.bin", [], loopback)).toEqual({ kind: "unverified", url: "https://127.0.0.1:8443/a.bin" });
    expect(classifyLinkTarget("https://127.0.0.1:9443/a.bin", [], loopback)).toMatchObject({ kind: "refused", reason: "host" });
    expect(classifyLinkTarget("https://127.0.0.1/a.bin", [], loopback)).toMatchObject({ kind: "refused", reason: "host" });
  });

  it("the public hosts are the hub and the downloads repository's site", () => {
    expect(PUBLIC_LINK_HOSTS).toEqual(["huggingface.co", "github.com"]);
  });

  it("a launch hands on its first link, a second launch only its first argument", () => {
    const a = link(TURBO_FILE);
    const b = link(OTHER_FILE);
    expect(launchDeepLink(["/usr/bin/app", "talk.wav", a, b])).toBe(a);
    expect(launchDeepLink(["/usr/bin/app", "--hidden"])).toBeUndefined();
    expect(secondLaunchDeepLink(["/usr/bin/app", a])).toBe(a);
    expect(secondLaunchDeepLink(["/usr/bin/app", "talk.wav", a])).toBeUndefined();
    expect(secondLaunchDeepLink(["/usr/bin/app"])).toBeUndefined();
  });
});

// A remote catalog with one model the built-in one lacks (on the allowed hub).
function remoteWith(extraUrl: string): ModelCatalog {
  const raw = {
    models: [
      { ...TURBO },
      { id: "remote-only", name: "Remote Only", languages: ["en"], tags: [], publisher: { name: "X" }, url: extraUrl, mirrors: [], description: { "en-US": "x" } },
    ],
  };
  return parseModelCatalog(raw)!;
}

describe("the second look at the remote catalog", () => {
  const counting = (answer: ModelCatalog | undefined) => {
    const asked = { n: 0 };
    return { asked, remote: async () => (asked.n++, answer) };
  };

  it("turns an unverified target into the remote model that names it", async () => {
    const { asked, remote } = counting(remoteWith(OTHER_FILE));
    const v = await judgeDeepLink(link(OTHER_FILE), builtinCatalog, remote, PUBLIC_LINK_HOSTS);
    expect(v.kind).toBe("catalog");
    expect(v.kind === "catalog" && v.model.id).toBe("remote-only");
    expect(asked.n).toBe(1);
  });

  it("keeps the first verdict when the remote catalog adds nothing, fails, or names other files", async () => {
    for (const answer of [undefined, parseModelCatalog({ models: [TURBO] }), remoteWith("https://huggingface.co/x/y/resolve/main/ggml-z.bin")]) {
      const { remote } = counting(answer);
      expect(await judgeDeepLink(link(OTHER_FILE), builtinCatalog, remote, PUBLIC_LINK_HOSTS)).toEqual({ kind: "unverified", url: OTHER_FILE });
    }
  });

  it("is not taken for any other verdict", async () => {
    for (const text of [link(TURBO_FILE), link("https://example.com/a.bin"), "nembrosa://download?x=1"]) {
      const { asked, remote } = counting(remoteWith(OTHER_FILE));
      await judgeDeepLink(text, builtinCatalog, remote, PUBLIC_LINK_HOSTS);
      expect(asked.n, text).toBe(0);
    }
  });
});

describe("handle_deep_link", () => {
  const judgeWith = (models: CatalogModel[] = builtinCatalog.models) => (text: string) =>
    judgeDeepLink(text, { models, helperModels: [], defaults: {} }, async () => undefined, PUBLIC_LINK_HOSTS);
  const errors: string[] = [];
  const services = { reportError: (m: string) => void errors.push(m) };

  function page(answers: boolean[] = [], online = true) {
    const { backend } = freshPage({ dialogAnswers: answers });
    backend.handle("get_models_folder", () => "/models");
    backend.handle("is_online", () => online);
    backend.handle("plugin:fs|exists", () => false);
    backend.handle("download_model", (a) => ({ status: "completed", path: a.path }));
    backend.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: ["en"], language_detection: false, streaming: false, translation: false, timestamps: true, text_prompts: false } }));
    errors.length = 0;
    return backend;
  }
  const texts = () => toast.list().map((n) => `${n.type}: ${n.title}`);

  it("refuses with the blocked-link message: the target, or the whole link when there is none", async () => {
    const cases: [string, string][] = [
      [link("http://huggingface.co/a.bin"), "http://huggingface.co/a.bin"],
      [link("https://example.com/a.bin"), "https://example.com/a.bin"],
      [link("https%3A%2F%2Fhuggingface.co%2F%.bin"), link("https%3A%2F%2Fhuggingface.co%2F%.bin")],
      [`  ${link(TURBO_FILE).toUpperCase()}`, link(TURBO_FILE).toUpperCase()],
    ];
    for (const [text, shown] of cases) {
      const b = page();
      await handleDeepLink(text, services, judgeWith());
      const [call] = b.callsOf("plugin:dialog|message");
      expect(call?.args).toMatchObject({
        title: "Download model",
        kind: "error",
        message: `Link blocked. Nembrosa Daverizezi downloads models only over HTTPS from its model catalog, huggingface.co or github.com:\n\n${shown}`,
      });
      expect(b.questions).toEqual([]);
      expect(b.callsOf("download_model")).toEqual([]);
    }
  });

  it("asks about a catalog model and installs it with its checksum after a yes", async () => {
    const b = page([true]);
    await handleDeepLink(link(`${TURBO_MIRROR}?x=1`), services, judgeWith());
    expect(b.questions).toEqual([
      { message: "Would you like to download the model from the website github.com?\n\nWhisper Large v3 Turbo", title: "Download model", kind: "info", okLabel: null, cancelLabel: null },
    ]);
    expect(b.callsOf("download_model").map((c) => c.args)).toEqual([
      { url: TURBO.url, path: "/models/whisper-large-v3-turbo.bin", integrity: { size: TURBO.size, sha256: TURBO.sha256 } },
    ]);
    expect(texts()).toEqual(["success: Whisper Large v3 Turbo installed"]);
  });

  it("tells an offline or busy install apart, and a no starts nothing", async () => {
    let b = page([true], false);
    await handleDeepLink(link(TURBO_FILE), services, judgeWith());
    expect(texts()).toEqual(["error: No Connection"]);
    expect(b.callsOf("download_model")).toEqual([]);

    resetToastsForTests();
    b = page([true]);
    catalogInstallState.update({ active: { id: "x", name: "X", progress: null } });
    try {
      await handleDeepLink(link(TURBO_FILE), services, judgeWith());
    } finally {
      catalogInstallState.update({ active: null });
    }
    expect(texts()).toEqual(["info: Downloading…"]);
    expect(b.callsOf("download_model")).toEqual([]);

    resetToastsForTests();
    b = page([false]);
    await handleDeepLink(link(TURBO_FILE), services, judgeWith());
    expect(b.questions).toHaveLength(1);
    expect(b.callsOf("download_model")).toEqual([]);
    expect(texts()).toEqual([]);
  });

  it("warns about an unverified file and downloads it without integrity, under a checked name", async () => {
    const cases: [string, string][] = [
      [OTHER_FILE, "/models/ggml-other.bin"],
      // Encoded separators stay characters of a name inside the models folder.
      ["https://huggingface.co/x/..%2F..%2Fevil.bin", "/models/..%2F..%2Fevil.bin"],
      // A name that is no model file name never becomes the path.
      ["https://huggingface.co/x/run.sh", "/models/ggml-model.bin"],
      ["https://huggingface.co/x/", "/models/ggml-model.bin"],
    ];
    for (const [target, path] of cases) {
      resetToastsForTests();
      const b = page([true]);
      await handleDeepLink(link(target), services, judgeWith());
      const url = new URL(target).href;
      expect(b.questions.map((q) => [q.kind, q.title, q.message])).toEqual([
        ["warning", "Download model", `Unverified model. It is not in the Nembrosa Daverizezi model catalog, so the app cannot check it. Download it only if you trust the source:\n\n${url}`],
      ]);
      expect(b.callsOf("download_model").map((c) => c.args)).toEqual([{ url, path, integrity: null }]);
      expect(texts()).toHaveLength(1);
    }
  });

  it("a .gguf model gets the not-in-this-build message instead of a question", async () => {
    const gguf = builtinCatalog.models.find((m) => m.url.endsWith(".gguf"))!;
    for (const target of [gguf.url, "https://huggingface.co/x/y/resolve/main/model-q8_0.GGUF"]) {
      const b = page([true]);
      await handleDeepLink(link(target), services, judgeWith());
      expect(b.questions).toEqual([]);
      expect(b.callsOf("plugin:dialog|message").map((c) => c.args)).toMatchObject([{ message: "This .gguf model does not run in this build.", title: "Download model" }]);
      expect(b.callsOf("download_model")).toEqual([]);
    }
  });

  it("a first model from a link becomes the current one; a chosen model stays", async () => {
    const memory = (initial: Record<string, unknown>) => {
      const values = new Map(Object.entries(initial));
      return { values, get: <T>(k: string, fallback: T) => (values.has(k) ? (values.get(k) as T) : fallback), set: (k: string, v: unknown) => void values.set(k, v) };
    };
    const cases: [string, Record<string, unknown>, string][] = [
      [link(TURBO_FILE), {}, "/models/whisper-large-v3-turbo.bin"],
      [link(OTHER_FILE), { "model.path": null }, "/models/ggml-other.bin"],
      [link(TURBO_FILE), { "model.path": "/models/mine.bin" }, "/models/mine.bin"],
      [link(OTHER_FILE), { "model.path": "/models/mine.bin" }, "/models/mine.bin"],
    ];
    for (const [text, initial, want] of cases) {
      page([true]);
      const settings = memory(initial);
      await handleDeepLink(text, { ...services, settings }, judgeWith());
      expect(settings.values.get("model.path"), `${text} ${JSON.stringify(initial)}`).toBe(want);
      expect(errors).toEqual([]);
    }
  });

  it("a failed download is reported, not swallowed", async () => {
    const b = page([true]);
    b.handle("download_model", () => {
      throw new Error("HTTP 404 Not Found");
    });
    await handleDeepLink(link(OTHER_FILE), services, judgeWith());
    await settle();
    expect(errors.join("\n")).toContain("HTTP 404 Not Found");
  });
});

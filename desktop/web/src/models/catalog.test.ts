import { describe, expect, it, vi } from "vitest";
import {
  builtinCatalog,
  catalogFileName,
  fetchRemoteCatalog,
  filterByAppVersion,
  findInstalledModel,
  formatModelSize,
  isNewerVersion,
  modelDisplayName,
  normalizeLanguage,
  parseModelCatalog,
  recommendModels,
} from "./catalog";

const SHA = "a".repeat(64);
const base = (over: Record<string, unknown> = {}) => ({
  id: "m1",
  name: "Model One",
  languages: ["en"],
  publisher: { name: "Pub" },
  url: "https://host.example/a/m1.bin",
  description: { "en-US": "One" },
  ...over,
});
const parseOne = (over: Record<string, unknown>) => parseModelCatalog({ models: [base(over)] })?.models[0];

describe("parsing a catalog", () => {
  it("refuses values without a models array or without one valid model", () => {
    expect(parseModelCatalog(null)).toBeUndefined();
    expect(parseModelCatalog({ models: {} })).toBeUndefined();
    expect(parseModelCatalog({ models: [base({ url: "http://host.example/m1.bin" }), base({ id: "-x" })] })).toBeUndefined();
  });

  it.each([
    ["a 63-digit sha256", { sha256: "a".repeat(63) }],
    ["a url without a model extension", { url: "https://host.example/m1.onnx" }],
    ["a language list holding only english", { languages: ["english"] }],
    ["no publisher name", { publisher: { url: "https://p.example" } }],
    ["no en-US description", { description: { "fr-FR": "Un" } }],
    ["an empty name", { name: "  " }],
  ])("drops an entry with %s", (_what, over) => {
    expect(parseOne(over)).toBeUndefined();
  });

  it("keeps a model with a null sha256, without checksum or mirrors", () => {
    const m = parseOne({ sha256: null, mirrors: ["https://m.example/m1.bin"] });
    expect(m?.sha256).toBeUndefined();
    expect(m?.mirrors).toEqual([]);
  });

  it("keeps valid mirrors only with a checksum, without the url itself or duplicates", () => {
    const m = parseOne({
      sha256: SHA.toUpperCase(),
      mirrors: ["https://m.example/m1.bin", "https://m.example/m1.bin", "https://host.example/a/m1.bin", "http://m.example/x.bin", "https://m.example/x.txt"],
    });
    expect(m?.sha256).toBe(SHA);
    expect(m?.mirrors).toEqual(["https://m.example/m1.bin"]);
  });

  it("filters tags and languages and drops malformed optional fields only", () => {
    const m = parseOne({
      tags: ["Recommended", "fast", "fast", "dictation", "other"],
      languages: [" EN ", "de", "english", "de", "*"],
      publisher: { name: " Pub ", url: "ftp://p.example" },
      size: 1.5,
      license: 7,
    });
    expect(m).toMatchObject({ tags: ["fast", "dictation"], languages: ["en", "de", "*"], publisher: { name: "Pub" } });
    expect(m?.publisher.url).toBeUndefined();
    expect(m?.size).toBeUndefined();
    expect(m?.license).toBeUndefined();
    expect(parseOne({ size: 0 })?.size).toBeUndefined();
    expect(parseOne({ size: 42 })?.size).toBe(42);
  });

  it("keeps the first of two ids equal without regard to case", () => {
    const c = parseModelCatalog({ models: [base({ id: "Foo", name: "First" }), base({ id: "foo", name: "Second" })] });
    expect(c?.models.map((m) => m.name)).toEqual(["First"]);
  });

  it("validates defaults against the kept models and keeps region codes in upper case", () => {
    const c = parseModelCatalog({
      models: [base(), base({ id: "bad", url: "https://x.example/bad.txt" })],
      defaults: { IL: "m1", " il ": "m1", "*": "bad", USAX: "m1", fr: "nothing" },
    });
    expect(c?.defaults).toEqual({ IL: "m1", il: "m1" });
  });

  it("parses helper models, the first of an id winning", () => {
    const helper = { id: "vad", filename: "v.bin", url: "https://h.example/v.bin", size: 10, sha256: SHA };
    const c = parseModelCatalog({
      models: [base()],
      helperModels: [helper, { ...helper, filename: "other.bin" }, { ...helper, id: "x", size: 0 }],
    });
    expect(c?.helperModels).toEqual([helper]);
  });

  it("carries the built-in catalog whole", () => {
    expect(builtinCatalog.models).toHaveLength(11);
    expect(builtinCatalog.helperModels.map((h) => h.filename)).toEqual(["ggml-silero-v6.2.0.bin", "nemotron-3-diarization-Q8_0.gguf"]);
    expect(builtinCatalog.defaults).toEqual({ he: "whisper-large-v3-turbo-he", IL: "whisper-large-v3-turbo-he", "*": "whisper-large-v3-turbo" });
    expect(builtinCatalog.models[0]!.mirrors).toHaveLength(1);
    expect(catalogFileName(builtinCatalog.models[0]!)).toBe("whisper-large-v3-turbo.bin");
  });
});

describe("ordering for a language", () => {
  const ids = (r: ReturnType<typeof recommendModels>) => ({ primary: r.primary.map((m) => m.id), multilingual: r.multilingual.map((m) => m.id), recommendedId: r.recommendedId });
  const models = filterByAppVersion(builtinCatalog.models, "1.2.1");

  it.each([
    ["en", ["whisper-large-v3-turbo", "parakeet-tdt-0.6b-v3", "mkrausz-parakeet-tdt-0.6b-v3", "nemotron-3.5-asr-streaming-0.6b"], ["whisper-tiny"], "whisper-large-v3-turbo"],
    ["he", ["whisper-large-v3-turbo-he", "nemotron-3.5-asr-streaming-0.6b"], ["whisper-large-v3-turbo", "whisper-tiny"], "whisper-large-v3-turbo-he"],
    ["*", ["whisper-large-v3-turbo", "whisper-tiny"], [], "whisper-large-v3-turbo"],
  ])("recommends for %s", (lang, primary, multilingual, recommendedId) => {
    expect(ids(recommendModels(models, lang))).toEqual({ primary, multilingual, recommendedId });
  });

  it("leaves out models with a minimum version until the version is known or when it is older", () => {
    const withMin = (v: string) => filterByAppVersion(builtinCatalog.models, v).some((m) => m.minAppVersion !== undefined);
    expect(withMin("")).toBe(false);
    expect(withMin("1.2.0")).toBe(false);
    expect(withMin("1.2.1")).toBe(true);
    expect(withMin("1.10")).toBe(true);
  });
});

describe("languages and versions", () => {
  it.each([
    ["Hebrew (Israel)", "he"],
    ["iw", "he"],
    ["nb-NO", "no"],
    ["pt_BR", "pt"],
    [" French ", "fr"],
    ["auto", undefined],
    ["", undefined],
    ["Klingonese", undefined],
  ])("normalizes %j to %j", (text, code) => {
    expect(normalizeLanguage(text)).toBe(code);
  });

  it.each([
    ["1.10", "1.9", true],
    ["1.2", "1.2.0", false],
    ["1.2.1", "1.2.1", false],
    ["beta", "1.0", false],
    ["1.0", "", true],
    ["1.0", "x.1", true],
    ["2", "10", false],
  ])("is_newer_version(%s, %s) is %s", (a, b, want) => {
    expect(isNewerVersion(a, b)).toBe(want);
  });
});

describe("installed models and presentation", () => {
  const models = builtinCatalog.models;
  const turbo = models.find((m) => m.id === "whisper-large-v3-turbo")!;
  const hebrew = models.find((m) => m.id === "whisper-large-v3-turbo-he")!;
  const file = (name: string) => ({ name, path: `/models/${name}` });

  it("recognises a model by its catalog name first, then by an unshared source name", () => {
    expect(findInstalledModel(models, turbo, [file("GGML-LARGE-V3-TURBO.BIN")], "/models/GGML-LARGE-V3-TURBO.BIN")).toEqual({ path: "/models/GGML-LARGE-V3-TURBO.BIN", selected: true });
    expect(findInstalledModel(models, turbo, [file("ggml-large-v3-turbo.bin"), file("whisper-large-v3-turbo.bin")], null)).toEqual({ path: "/models/whisper-large-v3-turbo.bin", selected: false });
    expect(findInstalledModel(models, hebrew, [file("ggml-model.bin")], null)).toBeUndefined();
    expect(findInstalledModel(models, hebrew, [file("whisper-large-v3-turbo-he.bin")], null)?.path).toBe("/models/whisper-large-v3-turbo-he.bin");
  });

  it.each([
    [1624555275, "en-US", "1.6 GB"],
    [77691713, "en-US", "78 MB"],
    [885098, "en-US", "1 MB"],
    [3095033483, "fr-FR", "3,1 Go"],
  ])("formats %d bytes in %s as %s", (bytes, locale, text) => {
    expect(formatModelSize(bytes, locale).replace(/\s/g, " ")).toBe(text);
  });

  it.each([
    ["ggml-large-v3-turbo.bin", "Large V3 Turbo"],
    ["ggml-model.bin", "Custom model"],
    ["GGML_MODEL.GGUF", "GGML MODEL"],
    ["whisper-tiny.bin", "Whisper Tiny"],
    ["ggml.bin", "Custom model"],
    ["my__odd--name.gguf", "My Odd Name"],
  ])("shows %s as %s", (name, shown) => {
    expect(modelDisplayName(name)).toBe(shown);
  });
});

describe("the remote catalog", () => {
  const ok = (body: unknown, status = 200) => async () => new Response(JSON.stringify(body), { status });

  it("parses a good answer and gives nothing for a bad status, an invalid catalog or no address", async () => {
    expect((await fetchRemoteCatalog("https://c.example/catalog.json", ok({ models: [base()] })))?.models.map((m) => m.id)).toEqual(["m1"]);
    expect(await fetchRemoteCatalog("https://c.example/catalog.json", ok({ models: [base()] }, 404))).toBeUndefined();
    expect(await fetchRemoteCatalog("https://c.example/catalog.json", ok({ models: [base({ id: "" })] }))).toBeUndefined();
    const never = vi.fn();
    expect(await fetchRemoteCatalog("", never)).toBeUndefined();
    expect(never).not.toHaveBeenCalled();
  });

  it("gives up after ten seconds with a warning", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const hang = (_u: string, init: { signal: AbortSignal }) =>
      new Promise<Response>((_r, reject) => init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    const result = fetchRemoteCatalog("https://c.example/catalog.json", hang);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[models] using the bundled catalog:", expect.anything());
    vi.useRealTimers();
  });
});

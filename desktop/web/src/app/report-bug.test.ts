import { beforeEach, describe, expect, it } from "vitest";
import { bridgeFor, freshPage } from "../test/mock-window";
import { bugBody, bugMailLink, bugSubject, cleanLogLine, collectDiagnostics, reportIssue, SUPPORT_ADDRESS } from "./report-bug";

describe("bug report", () => {
  it.each([
    ["2026-12-19T05:35:32.123Z ERROR nembrosa_daverizezi::server: model failed", "nembrosa_daverizezi::server: model failed"],
    ["2026-12-19 05:35:32 [WARN]: slow disk", "slow disk"],
    ["  info:   error: panicked at   src/main.rs  ", "panicked at src/main.rs"],
    ["panicked at 'index out of range'", "'index out of range'"],
    ['{"fields":{"message":"  disk full  "}}', "disk full"],
    ['{"fields":{"message":42}}', ""],
    ["{not json", ""],
    ["Error: Command x not found", "Command x not found"],
  ])("cleans %j to %j", (line, clean) => {
    expect(cleanLogLine(line)).toBe(clean);
  });

  it("takes the subject from the first telling line, cut to 90 characters", () => {
    expect(bugSubject('{"fields":{"level":"ERROR"}}\nERROR: disk full')).toBe("disk full");
    expect(bugSubject("No message found\nInvalid JSON\nabc\nreal cause")).toBe("real cause");
    expect(bugSubject("\n\n")).toBe("App reports bug");
    // The cut falls right after a blank, which goes too.
    expect(bugSubject("a".repeat(88) + " bbbbbbbbbb")).toBe("a".repeat(88) + "…");
    expect(bugSubject("y".repeat(90))).toBe("y".repeat(90));
    expect(bugSubject("y".repeat(91))).toBe("y".repeat(89) + "…");
  });

  it("sends a long log as its last 1,500 characters", () => {
    const log = "first line\n" + "a".repeat(1000) + "b".repeat(989);
    expect(log).toHaveLength(2000);
    expect(bugBody(log)).toBe("first line\n\nWhat happened:\n\n\n---\n…\n" + "a".repeat(511) + "b".repeat(989));
    expect(bugBody("short")).toBe("short\n\nWhat happened:\n\n\n---\nshort");
  });

  it("writes every reserved byte as %XX and blanks as %20 in the mail link", () => {
    expect(SUPPORT_ADDRESS).toBe("support@nembrosa.example");
    expect(bugMailLink("it's (50% + 1) & more?")).toBe(
      "mailto:support@nembrosa.example?subject=Bug%20report%3A%20it%27s%20%2850%25%20%2B%201%29%20%26%20more%3F" +
        "&body=it%27s%20%2850%25%20%2B%201%29%20%26%20more%3F%0A%0AWhat%20happened%3A%0A%0A%0A---%0Ait%27s%20%2850%25%20%2B%201%29%20%26%20more%3F",
    );
  });
});

describe("diagnostics", () => {
  let page: ReturnType<typeof freshPage>;
  beforeEach(() => {
    page = freshPage({ stores: { "app_config.json": { "model.path": "/models/ggml-small.bin" } } });
    page.backend
      .handle("get_commit_hash", () => "2c31034")
      .handle("get_models_folder", () => "/models")
      .handle("get_build_features", () => ["cpu", "vad"])
      .handle("is_avx2_enabled", () => true)
      .handle("get_logs", () =>
        [
          '{"fields":{"message":"started"}}',
          '{"level":"ERROR","fields":{"message":"model failed to load"}}',
          '{"level":"ERROR","fields":{}}',
          "ERROR raw text line",
        ].join("\n"),
      )
      .handle("plugin:fs|read_dir", () => [
        { name: "ggml-small.bin", isDirectory: false, isFile: true, isSymlink: false },
        { name: "notes.txt", isDirectory: false, isFile: true, isSymlink: false },
        { name: "ggml-tiny.bin", isDirectory: false, isFile: true, isSymlink: false },
      ]);
  });

  it("summarises the machine, the build and the error lines of the log", async () => {
    const bridge = bridgeFor(page.api);
    await bridge.open();
    expect(await collectDiagnostics(bridge)).toBe(
      [
        "App Version: Nembrosa Daverizezi 1.2.1",
        "Commit Hash: 2c31034",
        "Arch: x86_64",
        "Platform: linux",
        "Kernel Version: 12",
        "OS Version: 12",
        "OS: linux",
        "Models: ggml-small.bin, ggml-tiny.bin",
        "Default Model: ggml-small.bin",
        "Build Features: cpu, vad",
        "AVX2: true",
        "",
        "",
        "<details>",
        "<summary>logs</summary>",
        "",
        "```console",
        "model failed to load",
        "No message found",
        "Invalid JSON",
        "```",
        "</details>",
      ].join("\n"),
    );
  });

  it("carries the failure of any command instead, and the report still goes out", async () => {
    page.backend.handle("get_build_features", () => {
      throw "Command get_build_features not found";
    });
    expect(await collectDiagnostics(bridgeFor(page.api))).toBe("Couldn't collect logs Command get_build_features not found");
    await reportIssue("ERROR: disk full", bridgeFor(page.api));
    expect(page.backend.opened).toHaveLength(1);
    const url = new URL(page.backend.opened[0]!);
    expect(url.searchParams.get("subject")).toBe("Bug report: disk full");
    expect(url.searchParams.get("body")).toBe(
      "disk full\n\nWhat happened:\n\n\n---\nERROR: disk full\nCouldn't collect logs Command get_build_features not found",
    );
  });
});

import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { freshPage } from "../test/mock-window";
import { buildAgentSkill, copyAgentSkill, gatherSkillInputs, installSkillFor, SKILL_FRONT_MATTER, type SkillSources } from "./skill";

const golden = (name: string) => fs.readFileSync(path.join(__dirname, "golden", name), "utf8");

function sources(over: Partial<SkillSources> = {}): SkillSources & { fetched: string[] } {
  const fetched: string[] = [];
  return {
    fetched,
    fetchText: async (url) => (fetched.push(url), "# Local transcription API\n\nPOST /v1/audio/transcriptions with a file.\n\n \t\n"),
    agentPaths: async () => ({ server: "/opt/nd/bin/nembrosa-transcribe-server", app: "/opt/nd/bin/nembrosa-daverizezi" }),
    configPath: async () => "/home/ana/.local/share/nembrosa/app_config.json",
    projectsFolder: async () => "/home/ana/Documents/Nembrosa Daverizezi",
    platform: "linux",
    supportAddress: "support@nembrosa.example",
    ...over,
  };
}

const fail = async (): Promise<never> => {
  throw new Error("Command get_agent_paths not found");
};

describe("the agent skill document", () => {
  it("matches its golden file for fixed inputs, first block from the server's /skill", async () => {
    const s = sources();
    const body = buildAgentSkill(await gatherSkillInputs("http://127.0.0.1:41234", s));
    expect(s.fetched).toEqual(["http://127.0.0.1:41234/skill"]);
    expect(body).toBe(golden("skill.md"));
    expect(body.startsWith("# Local transcription API\n\nPOST /v1/audio/transcriptions with a file.\n\n## The base URL changes every run")).toBe(true);
    expect(body).not.toContain("name: nembrosa-transcribe");
  });

  it("puts the front matter only before the installed file's body", () => {
    expect(SKILL_FRONT_MATTER).toBe(
      "---\nname: nembrosa-transcribe\ndescription: Work with Nembrosa Daverizezi — read saved transcripts, transcribe audio through the local Nembrosa Daverizezi API, and read or change Nembrosa Daverizezi settings.\n---\n\n",
    );
  });

  it("installs front matter and body, and copies the body alone", async () => {
    const page = freshPage();
    const installed: unknown[] = [];
    page.backend.handle("install_agent_skill", (a) => (installed.push(a), "/home/ana/.codex/skills/nembrosa-transcribe/SKILL.md"));
    const body = buildAgentSkill(await gatherSkillInputs("http://127.0.0.1:41234", sources()));
    expect(await installSkillFor("codex", "http://127.0.0.1:41234", sources())).toBe("/home/ana/.codex/skills/nembrosa-transcribe/SKILL.md");
    expect(installed).toEqual([{ target: "codex", contents: SKILL_FRONT_MATTER + body }]);
    await copyAgentSkill("http://127.0.0.1:41234", sources());
    expect(page.backend.clipboardText).toBe(body);
  });

  it("falls back to its texts when the local facts are missing, and names no executable path", async () => {
    const body = buildAgentSkill(await gatherSkillInputs("http://127.0.0.1:1", sources({ agentPaths: fail, configPath: fail, projectsFolder: fail })));
    expect(body).toContain("a standalone executable, next to the Nembrosa Daverizezi executable.");
    expect(body).not.toContain("/opt/nd/bin");
    expect(body).toContain("  <the user's documents folder>/Nembrosa Daverizezi");
    expect(body).toContain('dir="$HOME/Documents/Nembrosa Daverizezi"');
    expect(body).toContain("  (ask the user to open Settings → API & Agents → Config file)");
  });

  it("fails when the server's skill text cannot be fetched", async () => {
    await expect(gatherSkillInputs("http://127.0.0.1:1", sources({ fetchText: async () => Promise.reject(new TypeError("connection refused")) }))).rejects.toThrow("connection refused");
  });

  it("uses the platform's default dictation shortcut", async () => {
    expect(buildAgentSkill(await gatherSkillInputs("http://x", sources({ platform: "macos" })))).toContain('"dictation.shortcut": "Alt+Space"');
  });
});

// The agent skill document: the running server's own "/skill" text followed by
// what only the application knows (its folders, binaries and settings file).
import { SUPPORT_ADDRESS } from "../app/report-bug";
import { projectStore } from "../projects/store";
import { invoke } from "../shell";
import { clipboard, http } from "../shell/plugins";

export interface AgentSkillInputs {
  baseUrl: string;
  serverSkill: string;
  transcriptsFolder: string | null;
  configPath: string | null;
  dictationShortcut: string;
  serverBinary: string | null;
  appBinary: string | null;
  supportAddress: string;
}

export const SKILL_FRONT_MATTER = [
  "---",
  "name: nembrosa-transcribe",
  "description: Work with Nembrosa Daverizezi — read saved transcripts, transcribe audio through the local Nembrosa Daverizezi API, and read or change Nembrosa Daverizezi settings.",
  "---",
  "",
]
  .map((line) => `${line}\n`)
  .join("");

export function buildAgentSkill(i: AgentSkillInputs): string {
  const baseUrlBlock = [
    "## The base URL changes every run",
    "",
    `When this skill was installed the API answered at \`${i.baseUrl}\`. Do not rely on that: Nembrosa Daverizezi binds a free port on every run, and the API server is a switch in the app that is off by default.`,
    "",
    'While the server runs, the app writes its current base URL into the key "api.baseUrl" of the configuration file (its path is in the settings section below) and removes the key when the server stops. Treat that value as a hint only and confirm it with `GET <base>/health` before using it: a crash can leave a stale value behind.',
    "",
    'No key, or no answer from /health, means the server is off. Ask the user to turn it on in "Settings → API & Agents" only when it is really needed: most requests (summaries, action items, searching earlier transcripts) only read files from the transcripts folder, and even new audio can be transcribed without the server (next section).',
  ];
  const cli = [
    "# Transcribing without the API",
    "",
    i.serverBinary
      ? `The transcription server is also a standalone executable:\n\n  ${i.serverBinary}`
      : "The transcription server is also a standalone executable, next to the Nembrosa Daverizezi executable.",
    "",
    "It transcribes from the command line without a server, a port or a window. `--help` prints its usage. Its subcommands are `daverizezi`, `serve`, `pull` and `devices`. `daverizezi` needs a local whisper.cpp ggml model; the one the app uses is under `model.path` in the configuration file.",
    "",
    i.appBinary ? `The application itself is:\n\n  ${i.appBinary}` : "The application itself is the Nembrosa Daverizezi executable.",
    "",
    "Do not drive the application from the shell. When the user would be better served by the app, say so and let them open it; never launch a window program on the user's machine without asking.",
  ];
  const transcripts = [
    "# Nembrosa Daverizezi transcripts",
    "",
    "Everything the user saved lives under one folder:",
    "",
    i.transcriptsFolder ? `  ${i.transcriptsFolder}` : "  <the user's documents folder>/Nembrosa Daverizezi",
    "",
    "Two layouts sit side by side:",
    "",
    "- a project folder `<name>-<yyyyMMdd-HHmmss>/` holding `transcript.json` next to a copy of the audio (`audio.<ext>`);",
    "- the older flat file `<name>-<yyyyMMdd-HHmmss>.transcript.json`.",
    "",
    "Both hold the same record:",
    "",
    "~~~json",
    JSON.stringify(
      {
        version: 1,
        name: "team-standup",
        sourcePath: "/path/to/the/original/media.mp3",
        createdAt: "2026-08-20T09:30:15.000Z",
        language: "english",
        modelPath: "/path/to/ggml-medium.bin",
        audioFile: "audio.mp3",
        segments: [{ start: 0, stop: 2400, text: "Quick recap of yesterday." }],
        summary: "optional — the last AI summary made in Nembrosa Daverizezi",
      },
      null,
      2,
    ),
    "~~~",
    "",
    "`start` and `stop` are hundredths of a second from the start of the audio. `segments[].speaker` is an optional speaker number. `audioFile` is relative to the project folder (project saves only).",
    "",
    "## Finding the latest transcript",
    "",
    "The newest file is the wrong test: a project's record is one level down, and modification times change when files are copied or moved. Sort on the `-yyyyMMdd-HHmmss` stamp of the entry name instead (local time, sortable as text):",
    "",
    "1. List the direct children of the folder.",
    "2. For a folder the record is its `transcript.json` (skip folders without one); take a file only when it ends in `.transcript.json`.",
    "3. Sort by the stamp of the folder name, or of the file name without `.transcript.json`, descending; entries without a stamp go last.",
    '4. The first entry wins; its "createdAt" confirms it.',
    "",
    "~~~sh",
    `dir=${shellQuote(i.transcriptsFolder) ?? '"$HOME/Documents/Nembrosa Daverizezi"'}`,
    'for entry in "$dir"/*; do',
    '  if [ -d "$entry" ]; then record="$entry/transcript.json"; [ -f "$record" ] || continue',
    '  else case "$entry" in *.transcript.json) record="$entry" ;; *) continue ;; esac; fi',
    '  base=$(basename "$entry" .transcript.json)',
    "  stamp=$(printf '%s' \"$base\" | grep -oE '[0-9]{8}-[0-9]{6}$' || echo 00000000-000000)",
    "  printf '%s\\t%s\\n' \"$stamp\" \"$record\"",
    "done | sort | tail -n 1 | cut -f 2-",
    "~~~",
  ];
  const settings = [
    "# Nembrosa Daverizezi settings",
    "",
    "The app keeps its settings in one JSON file, safe to read and edit:",
    "",
    i.configPath ? `  ${i.configPath}` : "  (ask the user to open Settings → API & Agents → Config file)",
    "",
    "The keys are flat and named after the setting they control, for example:",
    "",
    "~~~json",
    JSON.stringify(
      {
        "general.theme": "dark",
        "general.displayLanguage": "en-US",
        "transcription.recognizeSpeakers": false,
        "transcription.modelOptions": { lang: "en", n_threads: 4 },
        "dictation.shortcut": i.dictationShortcut,
      },
      null,
      2,
    ),
    "~~~",
    "",
    "The app watches the file, so an edit applies at once without a restart. Write the whole file atomically: a temporary file beside it, then a rename over it.",
    "",
    `Questions about the app: ${i.supportAddress}`,
  ];
  const noTask = [
    "# When invoked without a task",
    "",
    "Read the latest transcript first and say which one it is (file name and date), so the user can redirect you. Then offer a few concrete next steps drawn from its content: a meeting with commitments suggests action items with owners; a solo dictation suggests cleaning it into prose or summarising it; an interview suggests key quotes and themes.",
    "",
    "Worth offering when the transcript supports it: action items with owners and deadlines, a short summary, decisions made, open questions, a proposed follow-up email. Match the length to the transcript. Offer rather than assume, and confirm before writing any file.",
    "",
    "You read transcripts from disk and call the local API; anything else (mail, calendars) is only possible with the user's own agent tools, so offer to write a first version, not to send it.",
  ];
  return [i.serverSkill.trimEnd(), baseUrlBlock.join("\n"), cli.join("\n"), transcripts.join("\n"), settings.join("\n"), noTask.join("\n")].join("\n\n");
}

function shellQuote(path: string | null): string | null {
  return path === null ? null : `'${path.replaceAll("'", `'\\''`)}'`;
}

export function defaultDictationShortcut(platform: string): string {
  return platform === "macos" ? "Alt+Space" : "Ctrl+Space";
}

export interface SkillSources {
  fetchText: (url: string) => Promise<string>;
  agentPaths: () => Promise<{ server: string | null; app: string | null }>;
  configPath: () => Promise<string>;
  projectsFolder: () => Promise<string>;
  platform: string;
  supportAddress: string;
}

const orNull = async <T,>(what: string, p: () => Promise<T>): Promise<T | null> => {
  try {
    return await p();
  } catch (e) {
    console.error(`[skill] ${what} unavailable:`, e);
    return null;
  }
};

// Each local fact falls back to none; the server's text does not.
export async function gatherSkillInputs(baseUrl: string, s: SkillSources): Promise<AgentSkillInputs> {
  const serverSkill = await s.fetchText(`${baseUrl}/skill`);
  const paths = await orNull("agent paths", s.agentPaths);
  return {
    baseUrl,
    serverSkill,
    transcriptsFolder: await orNull("transcripts folder", s.projectsFolder),
    configPath: await orNull("config path", s.configPath),
    dictationShortcut: defaultDictationShortcut(s.platform),
    serverBinary: paths?.server ?? null,
    appBinary: paths?.app ?? null,
    supportAddress: s.supportAddress,
  };
}

export function shellSkillSources(projectsPath: () => string | null): SkillSources {
  return {
    fetchText: async (url) => (await http.fetch(url)).text(),
    agentPaths: () => invoke("get_agent_paths"),
    configPath: () => invoke("get_config_path"),
    projectsFolder: () => projectStore.projectsFolder(projectsPath()),
    platform: "linux",
    supportAddress: SUPPORT_ADDRESS,
  };
}

export async function copyAgentSkill(baseUrl: string, sources: SkillSources): Promise<void> {
  await clipboard.writeText(buildAgentSkill(await gatherSkillInputs(baseUrl, sources)));
}

export async function installSkillFor(target: "claude" | "codex", baseUrl: string, sources: SkillSources): Promise<string> {
  const contents = SKILL_FRONT_MATTER + buildAgentSkill(await gatherSkillInputs(baseUrl, sources));
  return invoke("install_agent_skill", { target, contents });
}

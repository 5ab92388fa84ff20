// A real Secret Service for a suite: gnome-keyring on the suite's private bus,
// its files in the harness's folders, unlocked with a test password. Start it
// before the program: a keyring the bus would start on demand runs with the
// test runner's own home. Without a display its unlock prompter cannot open,
// so a locked keyring refuses at once instead of waiting for a person.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const KEYRING_PASSWORD = "e2e-keyring-password";

// Resolves with the environment that reaches it (for keyring_tool.py).
export async function startKeyring(h) {
  const env = h.env();
  delete env.DISPLAY;
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], { env, stdio: ["pipe", "ignore", "pipe"] });
  h.children.push(daemon);
  let err = "";
  daemon.stderr.on("data", (d) => (err += d));
  daemon.stdin.end(KEYRING_PASSWORD);
  // Waited for without activating it.
  await until(
    () => spawnSync("gdbus", ["wait", "--session", "--timeout", "1", "org.freedesktop.secrets"], { env }).status === 0,
    `the keyring on the private bus (${err})`,
    { timeoutMs: 15_000 },
  );
  return env;
}

// keyring_tool.py with these arguments: its JSON answer.
export function keyringTool(env, ...args) {
  const r = spawnSync("/usr/bin/python3", [path.join(here, "keyring_tool.py"), ...args], { env, encoding: "utf8", timeout: 20_000 });
  if (r.status !== 0) throw new Error(`keyring_tool ${args.join(" ")}: ${r.status} ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Files dragged onto the program's windows as a file manager would: a small GTK
// window offering text/uri-list (tests/fakes/drag_source, NEMBROSA_E2E_DRAG_SOURCE,
// set by CTest) and xdotool moving the pointer with the button held.
//
//   const source = await startDragSource(h, ["/abs/folder", "/abs/a b.mp3"]);
//   await dragFiles(h, source, { x: 900, y: 500 });              // dropped there
//   await dragFiles(h, source, { x: 900, y: 500 }, { drop: false }); // in and back out
import { spawn, spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { until } from "./harness.mjs";

// Pauses between pointer steps: long enough for both sides to answer each XDND
// position message on a loaded machine, short enough to keep a drag under a second or two.
const STEP_MS = 40;

const xdotool = (h, args) => h.x11("xdotool", args);

// The source window at the top left corner of the screen (240 x 160), offering
// `items`: absolute paths, or URIs passed on as they are.
export async function startDragSource(h, items) {
  const exe = process.env.NEMBROSA_E2E_DRAG_SOURCE;
  if (!exe) throw new Error("NEMBROSA_E2E_DRAG_SOURCE is not set (CTest sets it)");
  const child = spawn(exe, items, { env: h.env(), stdio: ["ignore", "pipe", "pipe"] });
  h.children.push(child);
  const lines = [];
  let stderr = "";
  let partial = "";
  child.stdout.on("data", (c) => {
    partial += c;
    const parts = partial.split("\n");
    partial = parts.pop();
    lines.push(...parts);
  });
  child.stderr.on("data", (c) => (stderr += c));
  await until(() => {
    if (child.exitCode !== null) throw new Error(`drag_source exited with ${child.exitCode}: ${stderr}`);
    return lines.includes("ready");
  }, "the drag source window", { timeoutMs: 10_000 });
  const id = await until(() => {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^drag-source$"], { env: h.env(), encoding: "utf8" });
    return r.stdout.trim().split("\n").filter(Boolean)[0];
  }, "the drag source's X window");
  const g = Object.fromEntries(xdotool(h, ["getwindowgeometry", "--shell", id]).trim().split("\n").map((l) => l.split("=")));
  return {
    child,
    id,
    centre: { x: Number(g.X) + Math.floor(Number(g.WIDTH) / 2), y: Number(g.Y) + Math.floor(Number(g.HEIGHT) / 2) },
    // "end dropped" or "end failed", one per finished drag.
    ends: () => lines.filter((l) => l.startsWith("end ")),
    stop: () => child.kill("SIGTERM"),
  };
}

async function moveInSteps(h, from, to, steps) {
  for (let i = 1; i <= steps; i++) {
    const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
    xdotool(h, ["mousemove", String(x), String(y)]);
    await sleep(STEP_MS);
  }
}

// Presses on the source, moves in steps onto `at` (screen pixels), wiggles
// there so the target gets several motions, then releases (drop) or first goes
// back onto the source (drop: false, a drag that leaves again). `whileOver`,
// if given, is awaited while the pointer still holds the drag over `at` (to
// look at the window mid-drag). Resolves with the source's outcome once the drag has ended.
export async function dragFiles(h, source, at, { drop = true, whileOver } = {}) {
  const before = source.ends().length;
  const start = source.centre;
  xdotool(h, ["mousemove", String(start.x), String(start.y)]);
  await sleep(STEP_MS);
  xdotool(h, ["mousedown", "1"]);
  await sleep(STEP_MS);
  // Past GTK's drag threshold while still on the source.
  await moveInSteps(h, start, { x: start.x + 20, y: start.y + 10 }, 4);
  await moveInSteps(h, { x: start.x + 20, y: start.y + 10 }, at, 12);
  await moveInSteps(h, at, { x: at.x + 15, y: at.y + 15 }, 4);
  if (whileOver) {
    try {
      await whileOver();
    } catch (e) {
      xdotool(h, ["mouseup", "1"]);
      throw e;
    }
  }
  if (!drop) await moveInSteps(h, { x: at.x + 15, y: at.y + 15 }, start, 12);
  xdotool(h, ["mouseup", "1"]);
  return until(() => source.ends()[before], "the end of the drag", { timeoutMs: 10_000 });
}

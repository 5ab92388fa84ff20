// The phone's side of the handoff suites: the test peer, run against the
// program's endpoint on loopback.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import path from "node:path";
import { appPath } from "./harness.mjs";

export const testPeer = process.env.NEMBROSA_E2E_TEST_PEER || path.join(path.dirname(appPath()), "nembrosa-test-peer");

// A UDP port nothing listens on now, for the endpoint to bind.
export async function freeUdpPort() {
  const socket = dgram.createSocket("udp4");
  await new Promise((resolve) => socket.bind(0, "127.0.0.1", resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

// Runs the test peer against the endpoint; resolves with its status and output.
export function runPeer(port, endpointId, args, { onSpawn, timeout = 30 } = {}) {
  const child = spawn(testPeer, ["--address", `127.0.0.1:${port}`, "--id", endpointId, "--timeout", String(timeout), ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (c) => (stdout += c));
  child.stderr.on("data", (c) => (stderr += c));
  onSpawn?.(child);
  return new Promise((resolve) => child.once("close", (code) => resolve({ code, stdout, stderr })));
}

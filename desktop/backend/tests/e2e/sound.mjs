// The paced test microphone: a private sound server whose null sink, fed by a
// 440 Hz sine, the program's ALSA reads through its monitor as "Test microphone"
// ("alsa:nembrosa_mic").
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { until } from "./harness.mjs";

// Starts the server for harness `h` (its script goes in `work`) and returns its process.
export async function startTestMicrophone(h, work) {
  // The program's ALSA finds the server through XDG_RUNTIME_DIR/pulse/native.
  const socket = path.join(h.dirs.runtime, "pulse", "native");
  fs.mkdirSync(path.dirname(socket), { mode: 0o700 });
  const script = path.join(work, "default.pa");
  fs.writeFileSync(
    script,
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "load-module module-null-sink sink_name=nembrosa_null rate=48000 channels=2",
      "load-module module-sine sink=nembrosa_null frequency=440",
      "",
    ].join("\n"),
  );
  const pulse = spawn(
    "setpriv",
    ["--pdeathsig", "KILL", "--", "pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
      "--use-pid-file=no", "--system=false", "--log-target=stderr", "--log-level=error"],
    { stdio: "ignore", env: h.env() },
  );
  await until(() => fs.existsSync(socket), "the sound server's socket", { timeoutMs: 10_000 });
  fs.writeFileSync(
    path.join(h.dirs.home, ".asoundrc"),
    `pcm.nembrosa_mic {\n type pulse\n server "unix:${socket}"\n device "nembrosa_null.monitor"\n` +
      ` hint { show on description "Test microphone" }\n}\n`,
  );
  return pulse;
}

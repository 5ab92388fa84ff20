import "./style.css";
import { invoke, InvokeError } from "./shell";

function show(id: string, text: string): void {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = text;
  el.hidden = false;
}

async function start(): Promise<void> {
  try {
    const version = await invoke("plugin:app|version");
    show("version", `Version ${version}`);
  } catch (e) {
    const message = e instanceof InvokeError ? e.message : String(e);
    show("error", `Could not ask the program for its version: ${message}`);
  }
}

void start();

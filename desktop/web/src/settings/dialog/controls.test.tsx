import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetCatalogueForTests } from "../../i18n/catalogue";
import { keyCaps, NumberStepper, ShortcutRecorder } from "./controls";

beforeEach(() => resetCatalogueForTests());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Stepper(props: { initial: number; min: number; max: number; step?: number; onChange?: (v: number) => void; never?: boolean }) {
  const [v, setV] = useState(props.initial);
  return (
    <NumberStepper
      label="Value"
      value={v}
      min={props.min}
      max={props.max}
      {...(props.step !== undefined ? { step: props.step } : {})}
      {...(props.never ? { format: (x: number) => (x === 0 ? "Never" : null), unit: "minutes" } : {})}
      onChange={(n) => {
        props.onChange?.(n);
        setV(n);
      }}
    />
  );
}

const field = () => screen.getByRole("textbox", { name: "Value" }) as HTMLInputElement;

describe("the number stepper", () => {
  it("steps once on a press, then every 60 ms after 400 ms until released", () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    render(<Stepper initial={10} min={0} max={100} onChange={(v) => seen.push(v)} />);
    const plus = screen.getByRole("button", { name: "Increase" });
    act(() => {
      fireEvent.pointerDown(plus, { button: 0 });
    });
    expect(seen).toEqual([11]);
    act(() => vi.advanceTimersByTime(399));
    expect(seen).toEqual([11]);
    act(() => vi.advanceTimersByTime(1 + 60 * 3));
    expect(seen).toEqual([11, 12, 13, 14]);
    act(() => {
      fireEvent.pointerUp(plus);
      vi.advanceTimersByTime(1000);
    });
    expect(seen).toEqual([11, 12, 13, 14]);
    expect(field().value).toBe("14");
  });

  it("shows Never at 0 and does not go below it while held", () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    render(<Stepper initial={10} min={0} max={1440} step={5} never onChange={(v) => seen.push(v)} />);
    act(() => {
      fireEvent.pointerDown(screen.getByRole("button", { name: "Decrease" }), { button: 0 });
      vi.advanceTimersByTime(2000);
    });
    expect(seen).toEqual([5, 0]);
    expect(field().value).toBe("Never");
    expect(screen.getByText("minutes")).toBeTruthy();
  });

  it.each([
    ["0,35", "0.4"],
    ["7", "1"],
    ["-3", "0"],
    ["abc", "0.5"],
    ["", "0.5"],
  ])("commits typed %j as %j (bounds 0..1, step 0.1)", (typed, shown) => {
    render(<Stepper initial={0.5} min={0} max={1} step={0.1} />);
    fireEvent.focus(field());
    fireEvent.change(field(), { target: { value: typed } });
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.blur(field());
    expect(field().value).toBe(shown);
  });

  it("drops the edit on Escape and steps on the arrow keys", () => {
    const seen: number[] = [];
    render(<Stepper initial={3} min={1} max={8} onChange={(v) => seen.push(v)} />);
    fireEvent.focus(field());
    fireEvent.change(field(), { target: { value: "6" } });
    fireEvent.keyDown(field(), { key: "Escape" });
    fireEvent.blur(field());
    expect(seen).toEqual([]);
    expect(field().value).toBe("3");
    fireEvent.keyDown(field(), { key: "ArrowUp" });
    fireEvent.keyDown(field(), { key: "ArrowDown" });
    fireEvent.keyDown(field(), { key: "ArrowDown" });
    expect(seen).toEqual([4, 3, 2]);
  });
});

function Recorder({ initial, onStore }: { initial: string; onStore?: (s: string) => void }) {
  const [v, setV] = useState(initial);
  return (
    <ShortcutRecorder
      value={v}
      defaultValue="CmdOrCtrl+Shift+R"
      mac={false}
      onChange={(s) => {
        onStore?.(s);
        setV(s);
      }}
    />
  );
}

const caps = (el: HTMLElement) => Array.from(el.querySelectorAll("kbd")).map((k) => k.textContent);

describe("the shortcut recorder", () => {
  it("stores Ctrl+Shift+D as CmdOrCtrl+Shift+D on Linux; D alone keeps capturing", () => {
    const stored: string[] = [];
    render(<Recorder initial="CmdOrCtrl+Shift+R" onStore={(s) => stored.push(s)} />);
    const button = screen.getByRole("button", { name: "Change shortcut" });
    expect(caps(button)).toEqual(["Ctrl", "Shift", "R"]);
    fireEvent.click(button);
    expect(button.textContent).toBe("Press the keys…");
    fireEvent.keyDown(window, { key: "d", code: "KeyD" });
    expect(caps(button)).toEqual(["D"]);
    expect(stored).toEqual([]);
    fireEvent.keyDown(window, { key: "Control", code: "ControlLeft", ctrlKey: true });
    expect(caps(button)).toEqual(["Ctrl"]);
    fireEvent.keyDown(window, { key: "D", code: "KeyD", ctrlKey: true, shiftKey: true });
    expect(stored).toEqual(["CmdOrCtrl+Shift+D"]);
    expect(button.getAttribute("aria-pressed")).toBe("false");
    expect(caps(button)).toEqual(["Ctrl", "Shift", "D"]);
    // Differs from the default: the reset sits beside the field.
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(stored).toEqual(["CmdOrCtrl+Shift+D", "CmdOrCtrl+Shift+R"]);
  });

  it("keeps the old value on Escape and offers the presets while capturing", () => {
    const stored: string[] = [];
    render(<Recorder initial="Alt+Space" onStore={(s) => stored.push(s)} />);
    const button = screen.getByRole("button", { name: "Change shortcut" });
    fireEvent.click(button);
    const panel = screen.getByRole("dialog", { name: "Press the keys…" });
    expect(panel.textContent).toContain("Hold ⌘, ⌃, ⌥ or ⇧ as well");
    const presets = Array.from(panel.querySelectorAll("button[aria-pressed]"));
    expect(presets.map((p) => [caps(p as HTMLElement).join("+"), p.getAttribute("aria-pressed")])).toEqual([
      ["Ctrl+Shift+Space", "false"],
      ["Alt+Space", "true"],
      ["Ctrl+Shift+D", "false"],
      ["Ctrl+Shift+V", "false"],
    ]);
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(stored).toEqual([]);
    expect(caps(button)).toEqual(["Alt", "Space"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["CmdOrCtrl+Shift+R", false, ["Ctrl", "Shift", "R"]],
    ["CmdOrCtrl+Shift+R", true, ["⌘", "⇧", "R"]],
    ["Super+Alt+Enter", false, ["Win", "Alt", "Enter"]],
    ["Control+Option+Up", true, ["⌃", "⌥", "↑"]],
    ["Ctrl+Backspace+Tab+Space", false, ["Ctrl", "Backspace", "Tab", "Space"]],
    ["Cmd+Num5", false, ["⌘", "Num5"]],
    ["", false, []],
  ])("shows %j as key caps (macOS %s)", (text, mac, expected) => {
    expect(keyCaps(text, mac)).toEqual(expected);
  });
});

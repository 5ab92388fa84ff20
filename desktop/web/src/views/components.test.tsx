import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetCatalogueForTests } from "../i18n/catalogue";
import { ConfirmDialog } from "./confirm-dialog";
import { Dialog } from "./dialog";
import { NoticeStack, ProgressNoticeProvider, useProgressNotice } from "./notices";
import { SearchSelect, type SearchGroup } from "./search-select";
import { Tabs } from "./tabs";
import { resetToastsForTests, toast } from "./toast";

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
  resetToastsForTests();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.documentElement.removeAttribute("dir");
});

const shown = () => toast.list().map((n) => [n.id, n.title, n.body]);

describe("notices", () => {
  it("number their ids per notice sent and replace one sent again with its id in place", () => {
    expect(toast.info("one")).toBe("toast-1");
    expect(toast.send("two", { id: "fixed" })).toBe("fixed");
    expect(toast.success("three")).toBe("toast-3");
    toast.send("two again", { id: "fixed", description: "new text" });
    expect(shown()).toEqual([
      ["toast-1", "one", null],
      ["fixed", "two again", "new text"],
      ["toast-3", "three", null],
    ]);
  });

  it("last 3 s, errors 6 s, Infinity until dismissed; sending again restarts the timer", () => {
    vi.useFakeTimers();
    toast.success("saved");
    toast.error("broke");
    toast.info("stays", { duration: Infinity, id: "sticky" });
    vi.advanceTimersByTime(2999);
    expect(toast.list().map((n) => n.title)).toEqual(["saved", "broke", "stays"]);
    vi.advanceTimersByTime(1);
    expect(toast.list().map((n) => n.title)).toEqual(["broke", "stays"]);
    toast.error("broke", { id: "toast-2", description: "again" });
    vi.advanceTimersByTime(5999);
    expect(toast.list().map((n) => n.title)).toEqual(["broke", "stays"]);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(600_000);
    expect(toast.list().map((n) => n.title)).toEqual(["stays"]);
    expect(toast.list()[0]?.timeout).toBe(0);
  });

  it("run the action without onClose; the close button, the timer and clear call onClose", () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    render(<NoticeStack />);
    act(() => {
      toast.warning("with action", { action: { label: "Undo", onClick: () => calls.push("undo") }, onClose: () => calls.push("closed 1") });
      toast.error("closed by hand", { onClose: () => calls.push("closed 2") });
      toast.info("timed", { onClose: () => calls.push("closed 3") });
      toast.info("cleared", { duration: Infinity, onClose: () => calls.push("closed 4") });
    });
    expect(screen.getAllByRole("alert").map((n) => n.textContent)).toEqual(["closed by hand"]);
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(calls).toEqual(["undo"]);
    const closeButtons = screen.getAllByRole("button", { name: "Close" });
    fireEvent.click(closeButtons[0]!);
    expect(calls).toEqual(["undo", "closed 2"]);
    act(() => vi.advanceTimersByTime(3000));
    expect(calls).toEqual(["undo", "closed 2", "closed 3"]);
    act(() => toast.dismiss());
    expect(calls).toEqual(["undo", "closed 2", "closed 3", "closed 4"]);
    expect(toast.list()).toEqual([]);
  });
});

function TwoDialogs() {
  const [open, setOpen] = useState({ a: false, b: false });
  return (
    <>
      <button type="button" onClick={() => setOpen({ a: true, b: false })}>
        opener
      </button>
      <Dialog open={open.a} onClose={() => setOpen((o) => ({ ...o, a: false }))} title="First">
        <button type="button" onClick={() => setOpen((o) => ({ ...o, b: true }))}>
          more
        </button>
        <input aria-label="name" data-autofocus="" />
      </Dialog>
      <Dialog open={open.b} onClose={() => setOpen((o) => ({ ...o, b: false }))} title="Second" closeable={open.b}>
        <p>nothing to focus</p>
      </Dialog>
    </>
  );
}

describe("dialogs", () => {
  it("stack: Escape closes only the top one, focus goes in and comes back, the body is marked meanwhile", () => {
    render(<TwoDialogs />);
    const opener = screen.getByRole("button", { name: "opener" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "name" }));
    expect(document.body.classList.contains("modal-open")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "more" }));
    const second = screen.getByRole("dialog", { name: "Second" });
    // Without a flagged element the first focusable one, its close button, takes the focus.
    expect(document.activeElement).toBe(second.querySelector("button"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Second" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "First" })).toBeTruthy();
    expect(document.body.classList.contains("modal-open")).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.classList.contains("modal-open")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it("keep Tab inside and ignore Escape, backdrop and close button when not closeable", () => {
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="Locked" closeable={false}>
        <button type="button">a</button>
        <button type="button">b</button>
      </Dialog>,
    );
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    const [a, b] = [screen.getByRole("button", { name: "a" }), screen.getByRole("button", { name: "b" })];
    expect(document.activeElement).toBe(a);
    b.focus();
    fireEvent.keyDown(b, { key: "Tab" });
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(b);
    fireEvent.keyDown(b, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector("[data-dialog-backdrop]")!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("confirmation: the stated defaults, the focus on No, and every way out cancels", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<ConfirmDialog open onConfirm={onConfirm} onCancel={onCancel} />);
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.textContent).toContain("Are you sure you want to perform this action?");
    expect(dialog.textContent).toContain("This action can not be undone!");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "No" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector("[data-dialog-backdrop]")!);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "No" }));
    expect(onCancel).toHaveBeenCalledTimes(4);
    fireEvent.click(screen.getByRole("button", { name: "Yes" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it("confirmation: its own texts, and no confirming while loading", () => {
    const onConfirm = vi.fn();
    render(<ConfirmDialog open onConfirm={onConfirm} onCancel={() => {}} title="Delete?" confirmText="Delete" cancelText="Keep" loading />);
    expect(screen.getByRole("alertdialog").textContent).toContain("Delete?");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Keep" })).toBeTruthy();
  });
});

const GROUPS: SearchGroup[] = [
  { label: "Popular", items: [{ code: "en", label: "English", emphasis: true }, { code: "fr", label: "French" }] },
  { label: null, items: [{ code: "tr", label: "Turkish" }] },
];

function Picker({ onSelect, groups = GROUPS }: { onSelect: (c: string) => void; groups?: SearchGroup[] }) {
  const [query, setQuery] = useState("");
  const shownGroups = groups.map((g) => ({ ...g, items: g.items.filter((i) => i.label.toLowerCase().includes(query.toLowerCase())) }));
  return <SearchSelect value="fr" onSelect={onSelect} groups={shownGroups} query={query} onQueryChange={setQuery} triggerLabel="French" ariaLabel="Language" />;
}

describe("searchable list", () => {
  const active = () => document.querySelector('[data-active="true"]')?.textContent;

  it("moves with the arrows within the items, selects with Enter, and Escape leaves the dialog open", () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="Pick">
        <Picker onSelect={onSelect} />
      </Dialog>,
    );
    const field = screen.getByRole("combobox", { name: "Language" });
    expect((field as HTMLInputElement).value).toBe("French");
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    onClose.mockClear();
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(screen.getByRole("listbox")).toBeTruthy();
    expect(active()).toBe("English");
    for (let i = 0; i < 5; i++) fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(active()).toBe("Turkish");
    for (let i = 0; i < 5; i++) fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(active()).toBe("English");
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onSelect).toHaveBeenCalledWith("fr");
  });

  it("filters as typed, back to the first item, and says when nothing matches", () => {
    const onSelect = vi.fn();
    render(<Picker onSelect={onSelect} />);
    const field = screen.getByRole("combobox");
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.change(field, { target: { value: "t" } });
    expect(active()).toBe("Turkish");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onSelect).toHaveBeenCalledWith("tr");
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.change(field, { target: { value: "zz" } });
    expect(screen.getByRole("listbox").textContent).toBe("No matches");
    fireEvent.keyDown(field, { key: "Tab" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect((field as HTMLInputElement).value).toBe("French");
  });
});

describe("tabs", () => {
  const TABS = [
    { id: "a", label: "Transcript" },
    { id: "b", label: "Disabled", disabled: true },
    { id: "c", label: "Summary" },
    { id: "d", label: "Chat" },
  ];
  function TabsUnderTest() {
    const [selected, setSelected] = useState("a");
    return <Tabs tabs={TABS} selected={selected} onSelect={setSelected} ariaLabel="Views" />;
  }
  const selected = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent;

  it.each([
    ["ltr", ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "End", "Home"], ["Summary", "Chat", "Transcript", "Chat", "Chat", "Transcript"]],
    ["rtl", ["ArrowRight", "ArrowRight", "ArrowLeft", "ArrowLeft"], ["Chat", "Summary", "Chat", "Transcript"]],
  ])("in %s documents move by arrow, skip disabled tabs and wrap around", (dir, keys, expected) => {
    document.documentElement.setAttribute("dir", dir);
    render(<TabsUnderTest />);
    const seen: (string | undefined)[] = [];
    for (const key of keys) {
      fireEvent.keyDown(document.activeElement === document.body ? screen.getAllByRole("tab")[0]! : document.activeElement!, { key });
      seen.push(selected());
      expect(document.activeElement?.textContent).toBe(selected());
    }
    expect(seen).toEqual(expected);
    expect(screen.getAllByRole("tab").map((t) => t.tabIndex)).toEqual(expected.at(-1) === "Transcript" ? [0, -1, -1, -1] : expect.anything());
  });
});

function ProgressProbe({ steps }: { steps: ((p: ReturnType<typeof useProgressNotice>) => void)[] }) {
  const p = useProgressNotice();
  return (
    <>
      {steps.map((step, i) => (
        <button key={i} type="button" onClick={() => step(p)}>
          {`step ${i}`}
        </button>
      ))}
    </>
  );
}

describe("progress notice", () => {
  it("is one info notice until closed, updated in place, with the rounded share", () => {
    render(
      <ProgressNoticeProvider>
        <ProgressProbe
          steps={[(p) => p.setOpen(true), (p) => p.setProgress(41.6), (p) => p.setMessage("Exporting"), (p) => p.setOpen(false)]}
        />
      </ProgressNoticeProvider>,
    );
    const step = (i: number) => fireEvent.click(screen.getByRole("button", { name: `step ${i}` }));
    step(0);
    expect(toast.list().map((n) => [n.type, n.title, n.body, n.timeout])).toEqual([["info", "Loading...", null, 0]]);
    step(1);
    step(2);
    expect(toast.list().map((n) => [n.title, n.body])).toEqual([["Exporting", "42%"]]);
    step(3);
    expect(toast.list()).toEqual([]);
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TranscriptAiProvider } from "../ai/provider";
import { UpdaterProvider } from "../app/updater";
import { SessionContext, type SessionValue } from "../session/context";
import { fakeJob, fakeQueue, fakeSession } from "../test/fake-session";
import { SettingsProvider } from "../settings/provider";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { ErrorModalProvider } from "./error-modal";
import { TOGGLE_SIDEBAR } from "./frame-actions";
import { MainLayout } from "./main-layout";
import { ProgressNoticeProvider } from "./notices";

afterEach(() => {
  cleanup();
  history.replaceState(null, "", "/");
});

function sessionWith(jobCount: number, fields: Partial<SessionValue> = {}): SessionValue {
  const jobs = Array.from({ length: jobCount }, (_, i) => fakeJob(`job${i}`));
  return fakeSession({ queue: fakeQueue({ jobs }), ...fields });
}

async function layout(session: SessionValue | null, sidebarStored?: string) {
  const page = freshPage();
  if (sidebarStored) localStorage.setItem("nembrosa_sidebar_collapsed", sidebarStored);
  const bridge = bridgeFor(page.api);
  await bridge.open();
  const tree = (s: SessionValue | null): ReactNode => (
    <SettingsProvider bridge={bridge}>
      <ErrorModalProvider>
        <UpdaterProvider>
          <ProgressNoticeProvider>
            {s ? (
              <SessionContext.Provider value={s}>
                <TranscriptAiProvider>
                  <MainLayout />
                </TranscriptAiProvider>
              </SessionContext.Provider>
            ) : (
              <MainLayout />
            )}
          </ProgressNoticeProvider>
        </UpdaterProvider>
      </ErrorModalProvider>
    </SettingsProvider>
  );
  let view!: ReturnType<typeof render>;
  await act(async () => {
    view = render(tree(session));
    await settle();
  });
  return {
    ...page,
    show: async (s: SessionValue) => {
      await act(async () => {
        view.rerender(tree(s));
        await settle();
      });
    },
  };
}

// Collapsed, the sidebar is not drawn at all; the toggle tells its state.
const expanded = () => {
  const pressed = screen.getByRole("button", { name: "Toggle recents" }).getAttribute("aria-pressed");
  const drawn = screen.queryByLabelText("Recents", { selector: "aside" }) !== null;
  return pressed === String(drawn) ? pressed : `pressed ${pressed}, drawn ${drawn}`;
};

describe("the recents sidebar", () => {
  it("collapses once when the queue grows past one job, and stays as set by hand", async () => {
    const toggles: number[] = [];
    const count = () => toggles.push(1);
    window.addEventListener(TOGGLE_SIDEBAR, count);
    try {
      const { show } = await layout(sessionWith(0));
      expect(expanded()).toBe("true");
      await show(sessionWith(1));
      expect(expanded()).toBe("true");
      await show(sessionWith(2));
      expect([expanded(), toggles.length, localStorage.getItem("nembrosa_sidebar_collapsed")]).toEqual(["false", 1, "collapsed"]);
      // Expanded again by hand: more jobs keep it so, and so does a shrinking queue.
      fireEvent.click(screen.getByRole("button", { name: "Toggle recents" }));
      await show(sessionWith(3));
      await show(sessionWith(1));
      expect([expanded(), toggles.length]).toEqual(["true", 2]);
      // From one job to two again is a new rise.
      await show(sessionWith(2));
      expect([expanded(), toggles.length]).toEqual(["false", 3]);
    } finally {
      window.removeEventListener(TOGGLE_SIDEBAR, count);
    }
  });

  it("does not expand a collapsed sidebar when the queue grows", async () => {
    const { show } = await layout(sessionWith(0), "collapsed");
    expect(expanded()).toBe("false");
    await show(sessionWith(4));
    expect(expanded()).toBe("false");
  });

  it("takes no room when collapsed", async () => {
    await layout(null);
    fireEvent.click(screen.getByRole("button", { name: "Toggle recents" }));
    expect(document.querySelector("aside")).toBeNull();
  });
});

// The frame's own tooltip, not the native one: a native title would stay behind where
// the button was when the click moves the layout.
describe("tooltips", () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, () => SessionValue | null, string]>([
    ["the sidebar toggle", () => null, "Toggle recents"],
    // The file list shows from two files on.
    ["a running file's cancel cross", () => fakeSession({ mode: "working", queue: fakeQueue({ jobs: [fakeJob("a", { status: "running", progress: 10 }), fakeJob("b")] }) }), "Cancel this file"],
  ])("%s: shown 300 ms after the pointer enters, gone with the click", async (_name, session, label) => {
    await layout(session());
    const button = screen.getByRole("button", { name: label });
    expect(button.hasAttribute("title")).toBe(false);
    vi.useFakeTimers();
    act(() => {
      fireEvent.pointerEnter(button.parentElement!);
      vi.advanceTimersByTime(299);
    });
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip").textContent).toBe(label);
    fireEvent.click(button);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("the drop overlay", () => {
  it.each<[string, Partial<SessionValue>, number, boolean]>([
    ["idle home, dragging", { dragging: true, mode: "idle" }, 0, false],
    ["working, dragging", { dragging: true, mode: "working" }, 2, true],
    ["done, dragging", { dragging: true, mode: "done" }, 1, true],
    ["working, no drag", { dragging: false, mode: "working" }, 2, false],
  ])("%s", async (_name, fields, jobs, shown) => {
    await layout(sessionWith(jobs, fields));
    expect(screen.queryByText("Drop to add to the queue") !== null).toBe(shown);
  });

  it("needs no session above the layout", async () => {
    await layout(null);
    expect(screen.queryByText("Drop to add to the queue")).toBeNull();
    expect(screen.getByRole("navigation", { name: "Toolbar" })).toBeTruthy();
  });
});

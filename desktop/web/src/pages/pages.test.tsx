import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Root } from "../app/root";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { selectRootView, type RootView } from "./windows";

afterEach(() => {
  cleanup();
  document.documentElement.className = "";
  history.replaceState(null, "", "/");
});

describe("window views", () => {
  it.each([
    ["?window=meeting-prompt", "meeting-prompt"],
    ["?window=dictation-indicator", "dictation-indicator"],
    ["?window=main", "main"],
    ["?window=settings", "main"],
    ["?window=Meeting-Prompt", "main"],
    ["?window=constructor", "main"],
    ["", "main"],
  ])("%j selects %s", (search, view) => {
    expect(selectRootView(search)).toBe(view);
  });

  it.each<[RootView, string]>([
    ["meeting-prompt", "meeting-prompt-window"],
    ["dictation-indicator", "dictation-indicator-window"],
  ])("the %s window draws its own page", async (view, rootClass) => {
    const page = freshPage({}, view);
    await act(async () => {
      render(<Root view={view} bridge={bridgeFor(page.api)} />);
      await settle();
    });
    expect(document.documentElement.classList.contains(rootClass)).toBe(true);
    expect(screen.queryByRole("navigation")).toBeNull();
  });
});

describe("main window routes", () => {
  // The program opens "/index.html", the page tests and the development server "/".
  it.each(["/", "/index.html", "/no-such-view"])("%s shows the home view in the content area", async (path) => {
    history.replaceState(null, "", path);
    const page = freshPage();
    await act(async () => {
      render(<Root view="main" bridge={bridgeFor(page.api)} />);
      await settle();
    });
    const content = document.getElementById("content");
    expect(content?.textContent).toContain("Drop audio, video or a folder here");
    expect(screen.getByRole("navigation", { name: "Toolbar" })).toBeTruthy();
  });
});

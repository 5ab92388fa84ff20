import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { freshPage } from "../test/mock-window";
import { ErrorModalView } from "./error-modal";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("the error modal's reset", () => {
  it("resets at once, asking nothing: handoff stopped, store and keys empty, storage cleared, / loaded", async () => {
    const page = freshPage({ stores: { "app_config.json": { "general.theme": "dark", "handoff.enabled": true, "api.baseUrl": "http://127.0.0.1:9" } } });
    page.backend.handle("handoff_stop", () => null);
    page.backend.secrets.set("ai.claudeApiKey", "sk-1");
    page.backend.secrets.set("ai.openaiApiKey", "sk-2");
    localStorage.setItem("migrations", "3");
    const load = vi.spyOn(window.location, "assign").mockImplementation(() => undefined);
    render(<ErrorModalView open log="boom" onDismiss={() => undefined} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Reset Nembrosa Daverizezi" }));
    });
    await waitFor(() => expect(load).toHaveBeenCalledWith("/"));
    const order = page.backend.calls.map((c) => c.cmd).filter((c) => c === "handoff_stop" || c.startsWith("plugin:store|delete") || c.startsWith("plugin:credentials"));
    expect(order[0]).toBe("handoff_stop");
    expect(page.backend.callsOf("plugin:dialog|ask")).toEqual([]);
    expect(page.backend.storeContents()).toEqual({});
    expect([...page.backend.secrets.keys()]).toEqual([]);
    expect(localStorage.length).toBe(0);
  });
});

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { freshPage, settle } from "../test/mock-window";
import { ErrorModalProvider } from "../views/error-modal";
import { DeepLinkIntake, resetDeepLinkIntakeForTests } from "./deep-link-intake";

afterEach(() => {
  cleanup();
  resetDeepLinkIntakeForTests();
});

const refused = (n: number) => `nembrosa://download?url=https://example.com/${n}.bin`;
const shown = (messages: { message: string }[]) => messages.map((m) => m.message.split("\n\n")[1]);

async function mount(argv: string[]) {
  const { backend } = freshPage();
  backend.handle("get_argv", () => argv);
  const view = await act(async () => {
    const v = render(
      <ErrorModalProvider>
        <DeepLinkIntake />
      </ErrorModalProvider>,
    );
    await settle();
    return v;
  });
  return { backend, view };
}

describe("the intake of download links", () => {
  it("handles the launch's first link once per page, and the first argument of each later launch", async () => {
    const { backend, view } = await mount(["/usr/bin/app", "talk.wav", refused(1), refused(2)]);
    expect(shown(backend.messages)).toEqual(["https://example.com/1.bin"]);

    // A remount (the page's tree built again) does not read the launch again.
    view.unmount();
    await act(async () => {
      render(
        <ErrorModalProvider>
          <DeepLinkIntake />
        </ErrorModalProvider>,
      );
      await settle();
    });
    expect(backend.messages).toHaveLength(1);

    await act(async () => {
      backend.emit("single-instance", ["/usr/bin/app", refused(3)]);
      backend.emit("single-instance", ["/usr/bin/app", "talk.wav", refused(4)]);
      backend.emit("single-instance", ["/usr/bin/app"]);
      await settle();
    });
    expect(shown(backend.messages)).toEqual(["https://example.com/1.bin", "https://example.com/3.bin"]);
  });

  it("a launch without a link asks nothing", async () => {
    const { backend } = await mount(["/usr/bin/app", "--hidden"]);
    expect(backend.messages).toEqual([]);
    expect(backend.questions).toEqual([]);
  });
});

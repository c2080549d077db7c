import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ConfirmHost, askConfirm, type ConfirmOptions } from "./confirm";

describe("askConfirm", () => {
  afterEach(cleanup);
  it.each([
    ["an action that cannot be undone starts on Cancel", { irreversible: true }, "Cancel"],
    ["another question starts on its answer", {}, "Delete"],
  ] as const)("%s", async (_n, extra, focused) => {
    const { getByText } = render(<ConfirmHost />);
    const opts: ConfirmOptions = { title: "Delete file?", message: "a.txt is deleted from disk.", confirmLabel: "Delete", danger: true, ...extra };
    let answer: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answer = askConfirm(opts);
    });
    expect(document.activeElement).toBe(getByText(focused));
    fireEvent.click(document.activeElement!);
    expect(await answer).toBe(focused === "Delete");
  });
});

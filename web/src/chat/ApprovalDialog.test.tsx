import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { ApprovalDialog } from "./ApprovalDialog";
import { APPROVAL_ARM_MS } from "./approval";

// "Allow command?" arrives on its own, while the user may be typing: no key
// or click meant for something else may answer it.
describe("ApprovalDialog", () => {
  let post: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.useFakeTimers();
    post = vi.fn().mockResolvedValue({ status: "ok" });
    vi.spyOn(api, "post").mockImplementation(post as typeof api.post);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.body.innerHTML = "";
  });

  const keyAt = (el: Element, key: string) => fireEvent.keyDown(el, { key, bubbles: true, cancelable: true });

  // Where the user types: the composer, or the code editor's own input.
  const composerField = () => {
    const el = document.createElement("textarea");
    document.body.appendChild(el);
    return el;
  };
  const editorInput = () => {
    const editor = document.createElement("div");
    editor.className = "monaco-editor";
    const el = document.createElement("div");
    el.tabIndex = 0;
    editor.appendChild(el);
    document.body.appendChild(editor);
    return el;
  };
  it.each([
    ["a command, typing in the composer", composerField, false, "Allow once"],
    ["a destructive command, typing in the composer", composerField, true, "Reject"],
    ["a command, typing in the code editor", editorInput, false, "Allow once"],
  ])("asking for %s leaves the field alone; Tab comes to the question", async (_n, field, destructive, start) => {
    const composer = field();
    composer.focus();
    const onDone = vi.fn();
    const { getByRole, getByText } = render(<ApprovalDialog req={{ id: "p1", command: "ls -la", destructive }} onDone={onDone} />);
    expect(document.activeElement).toBe(composer);
    getByRole("note");
    // The user goes on typing, with spaces, Enter and Escape: all of it is
    // the field's, long after the question appeared.
    for (const key of [" ", "n", "e", "x", "t", "Enter", "Escape"]) keyAt(composer, key);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 4));
    expect(document.activeElement).toBe(composer);
    expect(post).not.toHaveBeenCalled();
    expect(onDone).not.toHaveBeenCalled();
    // Tab brings focus to where the question starts; only a moment later
    // does that button answer.
    fireEvent.keyDown(window, { key: "Tab" });
    const button = getByText(start);
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    expect(post).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS));
    fireEvent.click(button);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(post).toHaveBeenCalledWith("/api/commands/approve", { id: "p1", decision: destructive ? "reject" : "allow_once" });
  });

  it("answers nothing for a moment after it appears, then on purpose", async () => {
    const { getByText } = render(<ApprovalDialog req={{ id: "p2", command: "make test", destructive: false }} onDone={() => {}} />);
    const allow = getByText("Allow once");
    expect(document.activeElement).toBe(allow);
    // A click or Escape the moment it appears is not a decision.
    expect(allow.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(allow);
    fireEvent.keyDown(window, { key: "Escape" });
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS - 1));
    fireEvent.click(allow);
    expect(post).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(allow.getAttribute("aria-disabled")).toBeNull();
    fireEvent.click(allow);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(post).toHaveBeenCalledTimes(1);
    expect(post).toHaveBeenCalledWith("/api/commands/approve", { id: "p2", decision: "allow_once" });
  });

  it("takes a click from the field being typed in once it has been there a moment", async () => {
    const composer = document.createElement("textarea");
    document.body.appendChild(composer);
    composer.focus();
    const { getByText } = render(<ApprovalDialog req={{ id: "p4", command: "ls", destructive: false }} onDone={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS));
    // A click focuses the button before it clicks it.
    const allow = getByText("Always allow");
    fireEvent.pointerDown(allow);
    fireEvent.mouseDown(allow);
    allow.focus();
    fireEvent.click(allow);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(post).toHaveBeenCalledWith("/api/commands/approve", { id: "p4", decision: "allow" });
  });

  it("names the thread it waits in when that is not the one on screen", () => {
    const { getByText } = render(<ApprovalDialog req={{ id: "p3", command: "ls", destructive: false, sessionId: "t2" }} thread="Fix the build" onDone={() => {}} />);
    getByText("It waits in the thread “Fix the build”.");
  });
});

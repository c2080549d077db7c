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
  const terminalInput = () => {
    const term = document.createElement("div");
    term.className = "xterm";
    const el = document.createElement("textarea");
    term.appendChild(el);
    document.body.appendChild(term);
    return el;
  };
  const nameField = () => {
    const el = document.createElement("input");
    document.body.appendChild(el);
    return el;
  };
  it.each([
    ["a command, typing in the composer", composerField, false, "Allow once"],
    ["a destructive command, typing in the composer", composerField, true, "Reject"],
    ["a command, typing in the code editor", editorInput, false, "Allow once"],
    ["a command, typing in the terminal", terminalInput, false, "Allow once"],
    ["a command, typing a new name", nameField, false, "Allow once"],
  ])("asking for %s leaves the field alone; F6 comes to the question", async (_n, field, destructive, start) => {
    const composer = field();
    composer.focus();
    const onDone = vi.fn();
    const { getByRole, getByText } = render(<ApprovalDialog req={{ id: "p1", command: "ls -la", destructive }} onDone={onDone} />);
    expect(document.activeElement).toBe(composer);
    expect(getByRole("note").textContent).toContain("Press F6 to answer here.");
    // The user goes on typing, with Tab (the editor's indent, the shell's
    // completion), spaces, Enter and Escape: all of it is the field's, long
    // after the question appeared.
    for (const key of [" ", "n", "Tab", "e", "x", "Tab", "t", "Enter", "Escape", "ArrowUp"]) {
      keyAt(composer, key);
      expect(document.activeElement).toBe(composer);
    }
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 4));
    keyAt(composer, "Tab");
    keyAt(composer, " ");
    keyAt(composer, "Enter");
    expect(document.activeElement).toBe(composer);
    expect(post).not.toHaveBeenCalled();
    expect(onDone).not.toHaveBeenCalled();
    // F6 brings focus to where the question starts; only a moment later
    // does that button answer.
    keyAt(composer, "F6");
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

  // Keys held down when the question comes (it takes focus when nothing on
  // the page has it) answer nothing once it takes answers: Enter repeats,
  // Space presses its button on the way up, Escape repeats. A new press
  // after that is an answer. In the browser a key whose default is
  // prevented presses no button.
  it.each([
    ["Enter", "Enter"],
    ["Space", " "],
  ])("%s held from before presses no button; a new press does", async (_n, key) => {
    // Down before the question came, then repeating while it is there.
    expect(fireEvent.keyDown(document.body, { key, cancelable: true })).toBe(true);
    const { getByText } = render(<ApprovalDialog req={{ id: "h1", command: "rm -rf build", destructive: false }} onDone={() => {}} />);
    const allow = getByText("Allow once");
    expect(document.activeElement).toBe(allow);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 3));
    for (let i = 0; i < 5; i++) expect(fireEvent.keyDown(allow, { key, repeat: true, cancelable: true })).toBe(false);
    expect(fireEvent.keyUp(allow, { key, cancelable: true })).toBe(false);
    // Pressed before it took answers and let go after: not an answer either.
    cleanup();
    const { getByText: again } = render(<ApprovalDialog req={{ id: "h2", command: "rm -rf build", destructive: false }} onDone={() => {}} />);
    const allow2 = again("Allow once");
    expect(fireEvent.keyDown(allow2, { key, cancelable: true })).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 3));
    expect(fireEvent.keyUp(allow2, { key, cancelable: true })).toBe(false);
    // A new press once it takes answers goes through.
    expect(fireEvent.keyDown(allow2, { key, cancelable: true })).toBe(true);
    expect(fireEvent.keyUp(allow2, { key, cancelable: true })).toBe(true);
  });

  it("an Escape held from before the question came does not reject it; a new one does", async () => {
    const { getByText } = render(<ApprovalDialog req={{ id: "h3", command: "make", destructive: false }} onDone={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 3));
    for (let i = 0; i < 5; i++) fireEvent.keyDown(getByText("Allow once"), { key: "Escape", repeat: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(post).not.toHaveBeenCalled();
    fireEvent.keyDown(getByText("Allow once"), { key: "Escape" });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(post).toHaveBeenCalledWith("/api/commands/approve", { id: "h3", decision: "reject" });
  });

  it("a Space pressed in the composer and let go on its button answers nothing", async () => {
    const composer = composerField();
    composer.focus();
    const { getByText } = render(<ApprovalDialog req={{ id: "h4", command: "make", destructive: false }} onDone={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 3));
    expect(fireEvent.keyDown(composer, { key: " ", cancelable: true })).toBe(true);
    const allow = getByText("Allow once");
    allow.focus();
    await act(() => vi.advanceTimersByTimeAsync(APPROVAL_ARM_MS * 3));
    expect(fireEvent.keyUp(allow, { key: " ", cancelable: true })).toBe(false);
  });

  // Trusting a command for good is never where Tab lands first: from where
  // the question starts Tab goes round to its ×, Shift+Tab to Reject, and
  // from a click on its text (focus on the dialog) Tab goes to × first.
  it("puts Always allow out of the way of Tab", () => {
    const composer = composerField();
    composer.focus();
    const { getByText, getByRole, getByTitle } = render(<ApprovalDialog req={{ id: "t1", command: "ls -la", destructive: false }} onDone={() => {}} />);
    const dialog = getByRole("dialog");
    const order = [...dialog.querySelectorAll("button")].map((b) => b.textContent || b.title);
    expect(order).toEqual(["Close", "Always allow", "Reject", "Allow once"]);
    keyAt(composer, "F6");
    expect(document.activeElement).toBe(getByText("Allow once"));
    keyAt(document.activeElement!, "Tab");
    expect(document.activeElement).toBe(getByTitle("Close"));
  });

  it("names the thread it waits in when that is not the one on screen", () => {
    const { getByText, getByRole } = render(<ApprovalDialog req={{ id: "p3", command: "ls", destructive: false, sessionId: "t2" }} thread="Fix the build" onDone={() => {}} />);
    getByText("It waits in another thread:");
    expect(getByRole("dialog").querySelector(".quoted .folder-text")?.textContent).toBe("Fix the build");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { describeFocusExit, installFocusExit } from "./focusExit";

// The page around an embedded editor: what F6 reaches from inside it, and
// that the editor itself never sees the key.
describe("F6 leaves the terminal and the code editors", () => {
  let uninstall: () => void;
  beforeEach(() => {
    document.body.innerHTML = `
      <button id="top">top</button>
      <div class="xterm"><textarea id="shell"></textarea></div>
      <button id="skipped" tabindex="-1">skipped</button>
      <div style="display: none"><button id="hidden">hidden</button></div>
      <div class="monaco-diff-editor">
        <div class="monaco-editor"><textarea id="left"></textarea></div>
        <div class="monaco-editor"><textarea id="right"></textarea></div>
      </div>
      <textarea id="message" aria-label="Message"></textarea>
      <div class="monaco-editor"><textarea id="last"></textarea></div>`;
    uninstall = installFocusExit();
  });
  afterEach(() => uninstall());

  const press = (from: string, init: KeyboardEventInit) => {
    const el = document.getElementById(from)!;
    el.focus();
    const seen = vi.fn();
    el.addEventListener("keydown", seen);
    el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    return { at: document.activeElement?.id, seen: seen.mock.calls.length };
  };

  it.each([
    ["terminal, forward", "shell", false, "left"],
    ["terminal, back", "shell", true, "top"],
    ["one side of a diff leaves the whole diff", "left", false, "message"],
    ["the other side, back", "right", true, "shell"],
    ["the last editor wraps to the top", "last", false, "top"],
  ])("%s", (_n, from, shiftKey, to) => {
    expect(press(from, { key: "F6", shiftKey })).toEqual({ at: to, seen: 0 });
  });

  it.each([
    ["Tab stays the shell's", "shell", { key: "Tab" }],
    ["F6 with a modifier is the shell's", "shell", { key: "F6", ctrlKey: true }],
    ["F6 outside an editor is left alone", "message", { key: "F6" }],
  ])("%s", (_n, from, init) => {
    expect(press(from, init)).toEqual({ at: from, seen: 1 });
  });
});

// The editors name their way out to a screen reader as the terminal does.
describe("describeFocusExit", () => {
  it("describes the element that takes the keys inside a region, once, beside what described it", () => {
    document.body.innerHTML = `
      <span id="hint">F6 moves focus out</span>
      <div class="monaco-editor"><textarea id="input" aria-describedby="own"></textarea></div>
      <textarea id="message"></textarea>`;
    const input = document.getElementById("input")!;
    expect(describeFocusExit(input, "hint")).toBe(true);
    expect(describeFocusExit(input, "hint")).toBe(true);
    expect(input.getAttribute("aria-describedby")).toBe("own hint");
    const message = document.getElementById("message")!;
    expect(describeFocusExit(message, "hint")).toBe(false);
    expect(message.hasAttribute("aria-describedby")).toBe(false);
  });
});

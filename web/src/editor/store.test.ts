import { describe, expect, it } from "vitest";
import { EditorStore } from "./store";

// An editor takes focus only when the user moves to its tab: tabs the page
// restores at load, or that the arrow keys pass over, leave focus alone.
describe("EditorStore focus moves", () => {
  it.each([
    ["a restored tab", (s: EditorStore) => s.openFile("a.txt", undefined, { quiet: true }), null],
    ["a tab the arrow keys show", (s: EditorStore) => (s.openFile("a.txt", undefined, { quiet: true }), s.openFile("b.txt", undefined, { quiet: true }), s.activate("file:a.txt", { quiet: true })), null],
    ["a file the user opens", (s: EditorStore) => s.openFile("a.txt", 3), "file:a.txt"],
    ["a tab the user picks", (s: EditorStore) => (s.openFile("a.txt", undefined, { quiet: true }), s.openFile("b.txt", undefined, { quiet: true }), s.activate("file:a.txt")), "file:a.txt"],
    ["a diff the user opens", (s: EditorStore) => s.openGitDiff("", "a.txt", "unstaged"), "diff::unstaged:a.txt"],
  ] as const)("%s", (_n, act, moved) => {
    const s = new EditorStore();
    act(s);
    expect(s.get().focus.id).toBe(moved);
    expect(s.get().focus.n).toBe(moved ? 1 : 0);
  });
});

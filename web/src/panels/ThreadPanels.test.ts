import { describe, expect, it } from "vitest";
import { activityBadgeClass, activityLabel, docsGitNote, isDocument } from "./ThreadPanels";

describe("activityLabel", () => {
  it.each([
    ["file", "Read src/a.ts", "read"],
    ["file", "Ran git status --short", "run"],
    ["file", "Rejected rm -rf src", "rejected"],
    ["file", "Refused make all", "refused"],
    ["file", "Verified npm test", "test"],
    ["file", "Wrote notes.txt", "edit"],
    ["file", "Proposed calc.py", "edit"],
    ["file", "Proposed deleting old.txt", "delete"],
    ["file", 'Grepped "x" in workspace', "search"],
    ["file", "Working open ticket", "tool"],
    ["file", "", "tool"],
    ["test", "Command: git --version ", "command"],
    ["plan", "Plan ready", "plan"],
  ])("%s %s → %s", (kind, title, want) => {
    expect(activityLabel({ kind, title })).toBe(want);
  });
});

describe("activityBadgeClass", () => {
  it.each([
    ["success", "ok"],
    ["failed", "err"],
    ["error", "err"],
    ["rejected", "warn"],
    ["refused", "warn"],
    ["running", ""],
    [undefined, ""],
  ])("%s → %s", (status, want) => {
    expect(activityBadgeClass(status)).toBe(want);
  });
});

describe("isDocument", () => {
  it.each([
    ["goal.md", true],
    ["round-2.md", true],
    ["session.json", false],
    ["activity.json", false],
    ["changes.json", false],
    ["loop-progress.json", false],
  ])("%s", (name, want) => {
    expect(isDocument(name)).toBe(want);
  });
});

// Nothing to show is "committed" only when git does not leave the thread out.
describe("docsGitNote", () => {
  it.each([
    [{ status: " M .quendal/sessions/t/goal.md\n" }, " M .quendal/sessions/t/goal.md".trim()],
    [{ status: "", ignored: true }, "thread documents are not in git: the folder's .gitignore leaves them out"],
    [{ status: "" }, "thread documents are committed"],
    [{ status: "?? .quendal/sessions/t/\n", ignored: true }, "?? .quendal/sessions/t/"],
  ])("%j", (g, want) => {
    expect(docsGitNote(g)).toBe(want);
  });
});

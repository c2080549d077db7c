import { describe, expect, it } from "vitest";
import type { PendingChangeSet, PendingFileChange } from "../api/types";
import { fileChangeState, undoLeftHeadline } from "./changeState";

const file = (path: string, after = "new\n"): PendingFileChange => ({ path, changeType: "modified", before: "old\n", after, diff: "" }) as PendingFileChange;
const set = (id: string, status: PendingChangeSet["status"], files: PendingFileChange[] | null): PendingChangeSet => ({ id, sessionId: "t", createdAt: "", status, files });

describe("fileChangeState", () => {
  it.each([
    ["still pending", [set("a", "pending", [file("x.txt"), file("y.txt")])], "pending", "a"],
    ["kept with its set", [set("a", "kept", [file("x.txt")])], "kept", "a"],
    ["undone", [set("a", "undone", [file("x.txt")])], "undone", "a"],
    ["kept alone: a new kept set took it", [set("a", "pending", [file("y.txt")]), set("b", "kept", [file("x.txt")])], "kept", "b"],
    ["discarded from its set", [set("a", "pending", [file("y.txt")])], "discarded", "a"],
    ["the whole set discarded", [set("a", "discarded", null)], "discarded", "a"],
    ["an older kept set does not count", [set("old", "kept", [file("x.txt")]), set("a", "discarded", null)], "discarded", "a"],
    ["the set is gone", [], "discarded", "a"],
  ] as const)("%s", (_n, sets, status, setId) => {
    const got = fileChangeState([...sets], "a", "x.txt");
    expect(got.status).toBe(status);
    expect(got.setId).toBe(setId);
    expect(got.file?.path ?? null).toBe(status === "discarded" ? null : "x.txt");
  });
});

describe("undoLeftHeadline", () => {
  it.each([
    [[], ""],
    [[{ path: "calc.py", reason: "r" }], "Undo left 1 file as it is, because it changed after the keep:"],
    [
      [
        { path: "calc.py", reason: "r" },
        { path: "plan.md", reason: "r" },
      ],
      "Undo left 2 files as they are, because they changed after the keep:",
    ],
  ])("%j", (left, want) => expect(undoLeftHeadline(left)).toBe(want));
});

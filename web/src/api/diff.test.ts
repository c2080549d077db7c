import { describe, expect, it } from "vitest";
import { DIFF_TOO_LARGE, diffStats, parseListingDiff, parseUnifiedDiff } from "./diff";

describe("parseListingDiff", () => {
  it("numbers old and new lines of a full listing", () => {
    const rows = parseListingDiff("  a\n- b\n+ c\n  \n");
    expect(rows).toEqual([
      { kind: "context", text: "a", oldLine: 1, newLine: 1 },
      { kind: "del", text: "b", oldLine: 2 },
      { kind: "add", text: "c", newLine: 2 },
      { kind: "context", text: "", oldLine: 3, newLine: 3 },
    ]);
    expect(diffStats(rows)).toEqual({ added: 1, removed: 1 });
  });

  it("keeps the too-large note as a note and treats empty as no rows", () => {
    expect(parseListingDiff(DIFF_TOO_LARGE)).toEqual([{ kind: "note", text: DIFF_TOO_LARGE }]);
    expect(parseListingDiff("")).toEqual([]);
    expect(parseListingDiff(undefined)).toEqual([]);
  });

  it("does not mistake content that starts with a marker for the marker", () => {
    // "+ + x" is an added line whose own text is "+ x".
    expect(parseListingDiff("+ + x\n- - y\n")).toEqual([
      { kind: "add", text: "+ x", newLine: 1 },
      { kind: "del", text: "- y", oldLine: 1 },
    ]);
  });
});

describe("parseUnifiedDiff", () => {
  it("follows hunk headers for line numbers and keeps headers as meta", () => {
    const diff = [
      "diff --git a/f.txt b/f.txt",
      "index 1..2 100644",
      "--- a/f.txt",
      "+++ b/f.txt",
      "@@ -3,3 +3,3 @@ ctx",
      " keep",
      "-old",
      "+new",
      "\\ No newline at end of file",
      "",
    ].join("\n");
    const rows = parseUnifiedDiff(diff);
    expect(rows.slice(0, 4).every((r) => r.kind === "meta")).toBe(true);
    expect(rows[4]).toEqual({ kind: "hunk", text: "@@ -3,3 +3,3 @@ ctx" });
    expect(rows[5]).toEqual({ kind: "context", text: "keep", oldLine: 3, newLine: 3 });
    expect(rows[6]).toEqual({ kind: "del", text: "old", oldLine: 4 });
    expect(rows[7]).toEqual({ kind: "add", text: "new", newLine: 4 });
    expect(rows[8].kind).toBe("meta");
  });

  it("shows the no-diff note as meta", () => {
    expect(parseUnifiedDiff("(no diff — file may be unchanged for this view)")).toEqual([
      { kind: "meta", text: "(no diff — file may be unchanged for this view)" },
    ]);
  });
});

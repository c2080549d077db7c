import { describe, expect, it } from "vitest";
import { DIFF_TOO_LARGE, NEWLINE_ADDED, NEWLINE_REMOVED, diffStats, parseListingDiff, parseUnifiedDiff } from "./diff";

describe("parseListingDiff", () => {
  it("numbers old and new lines of a full listing", () => {
    // Both texts end in a newline: the empty line after it is not shown.
    const rows = parseListingDiff("  a\n- b\n+ c\n  \n");
    expect(rows).toEqual([
      { kind: "context", text: "a", oldLine: 1, newLine: 1 },
      { kind: "del", text: "b", oldLine: 2 },
      { kind: "add", text: "c", newLine: 2 },
    ]);
    expect(diffStats(rows)).toEqual({ added: 1, removed: 1 });
  });

  // Listings as the backend stores them (each text split at "\n"), counted
  // as a reader counts lines.
  it.each([
    ["a new one-line file", "+ hi\n+ \n", 1, 0, []],
    ["a new file without a final newline", "+ hi\n", 1, 0, []],
    ["a deleted one-line file", "- bye\n- \n", 0, 1, []],
    ["a new empty line in the middle", "  a\n+ \n  b\n  \n", 1, 0, []],
    ["an empty last line removed", "  a\n  \n- \n", 0, 1, []],
    ["an empty line kept before added text", "  a\n  \n+ b\n", 2, 0, [NEWLINE_REMOVED]],
    ["only the final newline added", "  a\n+ \n", 0, 0, [NEWLINE_ADDED]],
    ["only the final newline removed", "  a\n- \n", 0, 0, [NEWLINE_REMOVED]],
    ["a line added to a file without a final newline", "  a\n+ b\n+ \n", 1, 0, [NEWLINE_ADDED]],
  ])("%s", (_n, listing, added, removed, notes) => {
    const rows = parseListingDiff(listing);
    expect(diffStats(rows)).toEqual({ added, removed });
    expect(rows.filter((r) => r.kind === "note").map((r) => r.text)).toEqual(notes);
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

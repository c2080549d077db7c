import { describe, expect, it } from "vitest";
import { BACKUP_SEALING_TEXT, restoreSkippedText } from "./ManagerSections";

describe("backups", () => {
  it("names the entries a restore left out", () => {
    expect(restoreSkippedText({ ok: true, sessionId: "t1", skipped: [] })).toBeNull();
    expect(restoreSkippedText({ ok: true, sessionId: "t1" })).toBeNull();
    expect(restoreSkippedText({ ok: true, sessionId: "t1", skipped: [{ name: "docs/ln", type: "symlink" }] })).toBe(
      "Restored into t1 without 1 entry a restore never writes: docs/ln (symlink).",
    );
    expect(restoreSkippedText({ ok: true, sessionId: "t2", skipped: [{ name: "a", type: "symlink" }, { name: "b", type: "hardlink" }] })).toBe(
      "Restored into t2 without 2 entries a restore never writes: a (symlink), b (hardlink).",
    );
  });

  it("says what the sealing protects against, and what it does not", () => {
    expect(BACKUP_SEALING_TEXT).toMatch(/tokens come from the manager/);
    expect(BACKUP_SEALING_TEXT).toMatch(/not private from the manager service/);
  });
});

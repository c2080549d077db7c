import { describe, expect, it } from "vitest";
import { WAITING_FOR_APPROVAL, approvalStatus } from "./approval";

describe("approvalStatus", () => {
  const ran = { status: "Ran rm -rf src" };
  it.each([
    ["rejected", "reject", "Rejected rm -rf src"],
    ["allowed once", "allow_once", "Ran rm -rf src"],
    ["always allowed", "allow", "Ran rm -rf src"],
  ] as const)("waits, then reads %s", (_n, decision, after) => {
    const waiting = approvalStatus(ran, "asked", "rm -rf src");
    expect(waiting.status).toBe(WAITING_FOR_APPROVAL);
    expect(approvalStatus(waiting, decision, "rm -rf src").status).toBe(after);
  });

  it("leaves a line that moved on alone", () => {
    const moved = { ...approvalStatus(ran, "asked", "x"), status: "Planning next moves" };
    expect(approvalStatus(moved, "reject", "x").status).toBe("Planning next moves");
  });
});

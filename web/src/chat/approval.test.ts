import { describe, expect, it } from "vitest";
import { WAITING_FOR_APPROVAL, addOwnApproval, approvalStatus, dropJobApprovals, mergeWaiting, type QueuedApproval } from "./approval";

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

// The page's queue of questions: its own turns' (followed by their streams)
// and those the backend lists for turns that run elsewhere.
describe("approval queue", () => {
  const own = { id: "a", command: "ls", destructive: false, jobId: "j1" };
  const listed = { id: "b", command: "make", destructive: true, sessionId: "t2" };

  it.each([
    ["a listed question joins, with its thread", [own], [listed], ["a", "b"]],
    ["one that is no longer listed was answered or ended elsewhere", [own, listed], [], ["a"]],
    ["the page's own stays while its stream runs", [own], [], ["a"]],
    ["nothing twice", [own, listed], [listed, { ...own, jobId: undefined }], ["a", "b"]],
    ["a listed entry without a command is not a question", [], [{ id: "c", command: "", destructive: false }], []],
  ] as [string, QueuedApproval[], QueuedApproval[], string[]][])("%s", (_n, queue, list, ids) => {
    const merged = mergeWaiting(queue, list);
    expect(merged.map((q) => q.id)).toEqual(ids);
    if (ids.includes("b")) expect(merged.find((q) => q.id === "b")).toMatchObject({ sessionId: "t2", destructive: true });
  });

  it("the page's turn takes a question it had seen listed, and drops its questions once it moves on", () => {
    const queue = addOwnApproval(mergeWaiting([], [listed]), listed, "j2");
    expect(queue).toEqual([{ ...listed, jobId: "j2" }]);
    expect(addOwnApproval(queue, own, "j1").map((q) => q.id)).toEqual(["b", "a"]);
    expect(dropJobApprovals([...queue, own], "j2")).toEqual([own]);
    const same = [own];
    expect(dropJobApprovals(same, "nothing")).toBe(same);
  });
});

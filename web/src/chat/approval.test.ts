import { describe, expect, it } from "vitest";
import { AnswerKeys, WAITING_FOR_APPROVAL, addOwnApproval, approvalStatus, dropJobApprovals, mergeWaiting, type QueuedApproval } from "./approval";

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

  // A thread's live events list that thread's waiting questions: they add
  // and drop questions of that thread only.
  it.each([
    ["a question of the thread answered on another page goes", [own, listed], "t2", [], ["a"]],
    ["one asked there joins, named by the thread", [own], "t2", [{ id: "c", command: "make", destructive: false }], ["a", "c"]],
    ["other threads' questions stay", [listed], "t1", [], ["b"]],
    ["the page's own stay with their streams", [{ ...own, sessionId: "t1" }], "t1", [], ["a"]],
  ] as [string, QueuedApproval[], string, QueuedApproval[], string[]][])("thread events: %s", (_n, queue, thread, list, ids) => {
    const merged = mergeWaiting(queue, list, { thread });
    expect(merged.map((q) => q.id)).toEqual(ids);
    if (ids.includes("c")) expect(merged.find((q) => q.id === "c")?.sessionId).toBe("t2");
  });

  // A list asked for before a question came, answered after the thread's
  // live events brought it, does not take it away; a later list does.
  it("a list speaks for the questions the page knew of when it asked", () => {
    const fromEvents = mergeWaiting([], [listed], { thread: "t2", now: 5 });
    expect(fromEvents.map((q) => q.id)).toEqual(["b"]);
    expect(mergeWaiting(fromEvents, [], { asOf: 4, now: 6 }).map((q) => q.id)).toEqual(["b"]);
    expect(mergeWaiting(fromEvents, [], { asOf: 6, now: 7 })).toEqual([]);
    // Listed questions keep their count too.
    expect(mergeWaiting([], [listed], { asOf: 1, now: 2 })[0].seen).toBe(2);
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

// Which presses of Enter and Space may reach a question's buttons.
describe("AnswerKeys", () => {
  it.each([
    ["a press after it takes answers", [["down", "Enter", false, true]], [true]],
    ["a held key repeats: never", [["down", "Enter", false, true], ["down", "Enter", true, true]], [true, false]],
    ["a repeat of a key it never saw go down", [["down", " ", true, true], ["up", " "]], [false, false]],
    ["a press before it took answers, let go after", [["down", " ", false, false], ["up", " "]], [false, false]],
    ["Space pressed and let go after", [["down", " ", false, true], ["down", " ", true, true], ["up", " "]], [true, false, true]],
    ["other keys pass", [["down", "x", true, false], ["up", "Tab"]], [true, true]],
  ] as [string, (["down", string, boolean, boolean] | ["up", string])[], boolean[]][])("%s", (_n, events, want) => {
    const keys = new AnswerKeys();
    expect(events.map((e) => (e[0] === "down" ? keys.down(e[1], e[2], e[3]) : keys.up(e[1])))).toEqual(want);
  });
});

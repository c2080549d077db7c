import { waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { followThreadList, type ThreadListChange } from "./threadEvents";

// Each request gets the next reply: a stream body (ended, or kept open) or a
// refusal.
function replies(...answers: ({ text: string; open?: boolean } | { status: number })[]) {
  const fetch = vi.fn(async (_u: string, init: RequestInit) => {
    const a = answers.shift() ?? { text: "", open: true };
    if ("status" in a) return new Response(JSON.stringify({ error: "no workspace" }), { status: a.status });
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode(a.text));
        if (!a.open) c.close();
        init.signal?.addEventListener("abort", () => {
          try {
            c.error(new DOMException("aborted", "AbortError"));
          } catch {
            /* closed */
          }
        });
      },
    });
    return new Response(body, { status: 200 });
  });
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

afterEach(() => vi.unstubAllGlobals());

const frame = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

describe("followThreadList", () => {
  it("lists when ready and after missed changes, passes changes on, and skips what it cannot read", async () => {
    const made = { change: "made", id: "a", listed: true, thread: { id: "a", goal: "A", createdAt: "c", updatedAt: "u", status: "created" } };
    replies({
      text: [
        frame("ready", {}),
        frame("thread", made),
        frame("thread", { change: "renamed", id: "a" }),
        frame("thread", { change: "deleted" }),
        frame("heartbeat", { at: "t" }),
        frame("resync", {}),
        frame("thread", { change: "deleted", id: "a" }),
      ].join(""),
      open: true,
    });
    const seen: string[] = [];
    const stop = followThreadList({ onReady: () => seen.push("list"), onChange: (c: ThreadListChange) => seen.push(`${c.change} ${c.id}`) });
    await waitFor(() => expect(seen).toEqual(["list", "made a", "list", "deleted a"]));
    stop();
  });

  it("opens the stream again when it ends or is refused, and lists again each time", async () => {
    const fetch = replies({ text: frame("ready", {}) }, { status: 400 }, { text: frame("ready", {}), open: true });
    const seen: string[] = [];
    const stop = followThreadList({ onReady: () => seen.push("list"), onChange: () => seen.push("change") }, 1, 4);
    await waitFor(() => expect(fetch).toHaveBeenCalledTimes(3));
    await waitFor(() => expect(seen).toEqual(["list", "list", "list"]));
    stop();
    expect(fetch.mock.calls.every(([u]) => u === "/api/workspace/thread-events")).toBe(true);
  });

  it("stops for good when told, also while a stream is about to be opened again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const fetch = replies({ text: frame("ready", {}) }, { text: frame("ready", {}) });
      let lists = 0;
      let stop = () => {};
      const ended = new Promise<void>((resolve) => {
        stop = followThreadList({ onReady: () => (++lists, resolve()), onChange: () => {} }, 50, 50);
      });
      await ended;
      // The stream ended after "ready": a new one waits for its pause.
      for (let i = 0; i < 10_000 && vi.getTimerCount() === 0; i++) await Promise.resolve();
      expect(vi.getTimerCount()).toBe(1);
      stop();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(fetch).toHaveBeenCalledTimes(1);
      expect(lists).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

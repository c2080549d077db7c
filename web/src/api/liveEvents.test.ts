import { afterEach, describe, expect, it, vi } from "vitest";
import { LOOP_WATCH_GAVE_UP, watchSession } from "./liveEvents";

function streamReply(text: string, keepOpen = false) {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_u: string, init: RequestInit) => {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode(text));
          if (!keepOpen) c.close();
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
    }),
  );
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const snap = (status: string, loopRunning = false) => JSON.stringify({ session: { id: "s", status }, loopRunning, loopStale: false, events: [] });

describe("watchSession", () => {
  it("passes snapshots on, ignores payloads without a session, and ends at terminal", async () => {
    streamReply(
      [
        `event: snapshot\ndata: ${snap("running", true)}\n\n`,
        `event: status\ndata: {"loopRunning":true}\n\n`,
        `event: heartbeat\ndata: {"at":"t1"}\n\n`,
        `event: terminal\ndata: ${snap("complete")}\n\n`,
        `event: status\ndata: ${snap("late")}\n\n`,
      ].join(""),
    );
    const seen: string[] = [];
    const ended = new Promise<string>((resolve) =>
      watchSession("s", {
        onSnapshot: (s, ev) => seen.push(`${ev}:${s.session.status}`),
        onHeartbeat: (at) => seen.push(`heartbeat:${at}`),
        onEnd: resolve,
      }),
    );
    expect(await ended).toBe("terminal");
    expect(seen).toEqual(["snapshot:running", "heartbeat:t1", "terminal:complete"]);
  });

  it("reports an error reply", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "thread not found" }), { status: 404 })));
    const errors: string[] = [];
    await new Promise((resolve) => watchSession("s", { onSnapshot: () => {}, onError: (m) => errors.push(m), onEnd: resolve }));
    expect(errors).toEqual(["thread not found"]);
  });

  it("gives up on a running loop after the watch limit", async () => {
    vi.useFakeTimers();
    streamReply(`event: snapshot\ndata: ${snap("running", true)}\n\n`, true);
    const errors: string[] = [];
    let end = "";
    watchSession("s", { onSnapshot: () => {}, onError: (m) => errors.push(m), onEnd: (r) => (end = r) }, 1000);
    await vi.advanceTimersByTimeAsync(1001);
    expect(errors).toEqual([LOOP_WATCH_GAVE_UP]);
    expect(end).toBe("limit");
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { LOOP_WATCH_GAVE_UP, followSession, loopJobsPending, watchSession } from "./liveEvents";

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

// Each call of fetch answers the next body, closed at its end.
function replies(bodies: string[]) {
  const f = vi.fn(async () => {
    const text = bodies.shift() ?? "";
    return new Response(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode(text));
          c.close();
        },
      }),
      { status: 200 },
    );
  });
  vi.stubGlobal("fetch", f);
  return f;
}

const withJob = (status: string, job: { kind: string; status: string } | null, loopRunning = false) =>
  JSON.stringify({ session: { id: "s", status, jobs: job ? [{ id: "j", ...job }] : [] }, loopRunning, loopStale: false });

describe("followSession", () => {
  it("tells pending loop and step jobs from others", () => {
    const snapOf = (kind: string, status: string) => JSON.parse(withJob("complete", { kind, status }));
    expect(loopJobsPending(snapOf("loop", "queued"))).toBe(true);
    expect(loopJobsPending(snapOf("step", "running"))).toBe(true);
    expect(loopJobsPending(snapOf("loop", "done"))).toBe(false);
    expect(loopJobsPending(snapOf("chat", "queued"))).toBe(false);
    expect(loopJobsPending(null)).toBe(false);
  });

  it("watches again while a queued loop has not started, and stops when it is done", async () => {
    vi.useFakeTimers();
    const f = replies([
      `event: snapshot\ndata: ${withJob("complete", { kind: "loop", status: "queued" })}\n\nevent: terminal\ndata: ${withJob("complete", { kind: "loop", status: "queued" })}\n\n`,
      `event: snapshot\ndata: ${withJob("running", { kind: "loop", status: "running" }, true)}\n\nevent: terminal\ndata: ${withJob("complete", { kind: "loop", status: "done" })}\n\n`,
    ]);
    const seen: string[] = [];
    const follower = followSession("s", { onSnapshot: (s, ev) => seen.push(`${ev}:${s.session.status}`) }, 500);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f).toHaveBeenCalledTimes(2);
    expect(seen).toEqual(["snapshot:complete", "terminal:complete", "snapshot:running", "terminal:complete"]);
    follower.stop();
  });

  it("starts a new watch for a run begun after the stream ended, and none once stopped", async () => {
    vi.useFakeTimers();
    const done = `event: terminal\ndata: ${withJob("complete", null)}\n\n`;
    const f = replies([done, done]);
    const follower = followSession("s", { onSnapshot: () => {} }, 500);
    await vi.advanceTimersByTimeAsync(2000);
    expect(f).toHaveBeenCalledTimes(1);
    follower.refollow();
    await vi.advanceTimersByTimeAsync(2000);
    expect(f).toHaveBeenCalledTimes(2);
    follower.stop();
    follower.refollow();
    expect(f).toHaveBeenCalledTimes(2);
  });
});

// GET /api/sessions/{id}/events: the live snapshots of one thread, a plain
// GET without a time limit. A running loop is watched for at most 30 minutes.
import { errorFromResponse, isAbortError, seg } from "./client";
import { readEvents } from "./sse";
import type { Snapshot } from "./types";

export const LOOP_WATCH_LIMIT_MS = 30 * 60_000;
export const LOOP_WATCH_GAVE_UP = "Loop is still running — check Activity or session docs for progress.";
export const LOST_CONNECTION = "Lost connection to loop updates.";

export interface WatchHandlers {
  onSnapshot: (s: Snapshot, event: string) => void;
  onHeartbeat?: (at: string) => void;
  onError?: (message: string) => void;
  onEnd?: (reason: "terminal" | "closed" | "limit" | "aborted") => void;
}

export function watchSession(id: string, h: WatchHandlers, limitMs = LOOP_WATCH_LIMIT_MS): () => void {
  const controller = new AbortController();
  let ended = false;
  let terminal = false;
  let lastLoopRunning = false;
  const finish = (reason: "terminal" | "closed" | "limit" | "aborted") => {
    if (ended) return;
    ended = true;
    clearTimeout(limitTimer);
    h.onEnd?.(reason);
  };
  const limitTimer = setTimeout(() => {
    if (lastLoopRunning) h.onError?.(LOOP_WATCH_GAVE_UP);
    controller.abort();
    finish("limit");
  }, limitMs);
  (async () => {
    try {
      const res = await fetch(`/api/sessions/${seg(id)}/events`, { signal: controller.signal });
      if (res.status < 200 || res.status > 299 || !res.body) {
        h.onError?.((await errorFromResponse(res)).message);
        finish("closed");
        return;
      }
      await readEvents(res.body, (ev) => {
        if (terminal) return;
        const d = ev.data as Record<string, unknown>;
        if (ev.event === "heartbeat") {
          h.onHeartbeat?.(typeof d?.at === "string" ? d.at : new Date().toISOString());
          return;
        }
        if (ev.event === "error") {
          h.onError?.(typeof d?.error === "string" ? d.error : "stream error");
          return;
        }
        if (!d || typeof d !== "object" || !("session" in d) || !d.session) return;
        const snap = d as unknown as Snapshot;
        lastLoopRunning = !!snap.loopRunning;
        h.onSnapshot(snap, ev.event);
        if (ev.event === "terminal") {
          terminal = true;
          controller.abort();
        }
      }, undefined, controller.signal);
      finish(terminal ? "terminal" : "closed");
    } catch (err) {
      if (terminal) return finish("terminal");
      if (controller.signal.aborted || isAbortError(err)) return finish("aborted");
      if (lastLoopRunning) h.onError?.(LOST_CONNECTION);
      finish("closed");
    }
  })();
  return () => {
    controller.abort();
    finish("aborted");
  };
}

// A loop or step job that the backend holds but has not finished. A
// "terminal" snapshot that still lists one was taken before that run began.
export function loopJobsPending(s: Snapshot | null | undefined): boolean {
  return (s?.session.jobs ?? []).some(
    (j) => (j.kind === "loop" || j.kind === "step") && (j.status === "queued" || j.status === "running"),
  );
}

export interface Follower {
  // Watch again when the last watch has ended (a new run was started).
  refollow(): void;
  stop(): void;
}

// Follows a thread across its runs. The events stream ends at "terminal";
// when that snapshot still lists a pending loop or step job (the run was
// queued but had not started yet), or when the page starts a new run after
// the watch ended, a fresh watch begins. Re-watching stops `limitMs` after
// the last start so a job that never starts is not followed forever.
export function followSession(id: string, h: WatchHandlers, retryMs = 1000, limitMs = LOOP_WATCH_LIMIT_MS): Follower {
  let stopped = false;
  let gen = 0;
  let active = false;
  let cancel: (() => void) | null = null;
  let retry: ReturnType<typeof setTimeout> | undefined;
  let deadline = Date.now() + limitMs;
  const start = () => {
    clearTimeout(retry);
    if (stopped) return;
    const mine = ++gen;
    let last: Snapshot | null = null;
    active = true;
    cancel = watchSession(
      id,
      {
        ...h,
        onSnapshot: (s, ev) => {
          last = s;
          h.onSnapshot(s, ev);
        },
        onEnd: (reason) => {
          if (mine !== gen) return;
          active = false;
          cancel = null;
          h.onEnd?.(reason);
          if (!stopped && reason === "terminal" && loopJobsPending(last) && Date.now() < deadline) {
            retry = setTimeout(start, retryMs);
          }
        },
      },
      limitMs,
    );
  };
  start();
  return {
    refollow() {
      if (stopped || active) return;
      deadline = Date.now() + limitMs;
      start();
    },
    stop() {
      stopped = true;
      clearTimeout(retry);
      cancel?.();
    },
  };
}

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

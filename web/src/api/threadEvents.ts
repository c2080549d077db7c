// GET /api/workspace/thread-events: the threads of the open workspace made,
// changed or deleted by any window, chat, run or API call, as they happen.
// "ready" comes once every later change reaches the stream (the page lists
// the threads then, so nothing falls between the list and the stream);
// "resync" says the stream missed some (list again). A stream that ends or
// fails is opened again after a pause that grows, and lists again when it is
// back.
import { isAbortError } from "./client";
import { readEvents } from "./sse";
import type { Session } from "./types";

export interface ThreadListChange {
  change: "made" | "changed" | "deleted";
  id: string;
  // Whether the thread list holds it (not a review or preset thread).
  listed?: boolean;
  // What a list shows of it (absent for a deletion).
  thread?: Pick<Session, "id" | "createdAt" | "updatedAt" | "goal" | "status" | "archived" | "archivedAt" | "agentId">;
}

export interface ThreadListHandlers {
  // List the threads now: the stream follows every change from here on.
  onReady: () => void;
  onChange: (c: ThreadListChange) => void;
}

export const RETRY_FIRST_MS = 1000;
export const RETRY_MOST_MS = 30_000;

export function followThreadList(h: ThreadListHandlers, retryFirstMs = RETRY_FIRST_MS, retryMostMs = RETRY_MOST_MS): () => void {
  let stopped = false;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pause = retryFirstMs;
  const again = () => {
    if (stopped) return;
    timer = setTimeout(open, pause);
    pause = Math.min(pause * 2, retryMostMs);
  };
  const open = async () => {
    if (stopped) return;
    controller = new AbortController();
    const signal = controller.signal;
    try {
      const res = await fetch("/api/workspace/thread-events", { signal });
      if (res.status < 200 || res.status > 299 || !res.body) {
        await res.body?.cancel().catch(() => {});
        // No stream to follow (no workspace, an older server): the list as it is.
        h.onReady();
        return again();
      }
      await readEvents(
        res.body,
        (ev) => {
          if (stopped) return;
          if (ev.event === "ready" || ev.event === "resync") {
            pause = retryFirstMs;
            h.onReady();
            return;
          }
          if (ev.event !== "thread") return;
          const d = ev.data as ThreadListChange | null;
          if (!d || typeof d.id !== "string" || !d.id || !["made", "changed", "deleted"].includes(d.change)) return;
          h.onChange(d);
        },
        undefined,
        signal,
      );
    } catch (e) {
      if (stopped || signal.aborted || isAbortError(e)) return;
    }
    again();
  };
  void open();
  return () => {
    stopped = true;
    clearTimeout(timer);
    controller?.abort();
  };
}

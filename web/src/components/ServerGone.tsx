// The program behind the page can end while the page stays open: killed,
// crashed, or stopped while a window host or a browser tab still shows it.
// The page then looks alive and would let the user start work that nothing
// serves; instead it says the program has ended and how to start it again,
// and offers a reload once it answers again.
//
// The server is asked only when there is a reason (every request is in its
// log): a request of the page got no answer, or the window came back into
// view or focus.
import { useEffect, useRef, useState } from "react";
import { onUnanswered } from "../api/serverState";
import { holdBehind } from "./inertBehind";

export const SERVER_GONE_TITLE = "Zorvak Tidewell has ended";
export const SERVER_BACK_TITLE = "Zorvak Tidewell is running again";

export type ServerState = "gone" | "back";

export interface WatchOptions {
  // Asks in a row before the server counts as gone, and the pause between
  // them: one lost request (a busy machine, a laptop waking) is no ending.
  misses?: number;
  retryMs?: number;
  // While it is gone: how often to look whether it is back.
  backEveryMs?: number;
  timeoutMs?: number;
}

// Watches GET /health when there is a reason to. Only an ask that gets no
// answer at all counts as a miss: any HTTP status means a server is there.
// Reports "gone" after `misses` misses in a row, and "back" when it answers
// after that. Returns the stop function.
export function watchServer(onState: (s: ServerState) => void, opts: WatchOptions = {}): () => void {
  const misses = opts.misses ?? 2;
  const retryMs = opts.retryMs ?? 1000;
  const backEveryMs = opts.backEveryMs ?? 3000;
  const timeoutMs = opts.timeoutMs ?? 3000;
  let stopped = false;
  let probing = false;
  let gone = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const pause = (ms: number) => new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)));
  const ask = async () => {
    const controller = new AbortController();
    const limit = setTimeout(() => controller.abort(), timeoutMs);
    try {
      await fetch("/health", { cache: "no-store", signal: controller.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(limit);
    }
  };
  const waitForBack = async () => {
    while (!stopped) {
      await pause(backEveryMs);
      if (stopped) return;
      if (await ask()) {
        if (!stopped) onState("back");
        return;
      }
    }
  };
  const probe = async () => {
    if (probing || gone || stopped) return;
    probing = true;
    try {
      for (let i = 0; i < misses; i++) {
        if (i > 0) await pause(retryMs);
        if (stopped || (await ask())) return;
      }
    } finally {
      probing = false;
    }
    if (stopped) return;
    gone = true;
    onState("gone");
    void waitForBack();
  };
  const onFocus = () => void probe();
  const onVisible = () => {
    if (document.visibilityState === "visible") void probe();
  };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisible);
  const off = onUnanswered(() => void probe());
  return () => {
    stopped = true;
    clearTimeout(timer);
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisible);
    off();
  };
}

export function ServerGone() {
  const [state, setState] = useState<ServerState | null>(null);
  useEffect(() => watchServer(setState), []);
  // The gate covers the page: nothing behind it takes focus (a terminal or
  // an editor of the ended program would take keys for nothing), and focus
  // comes to its Reload.
  const gate = useRef<HTMLDivElement>(null);
  const reload = useRef<HTMLButtonElement>(null);
  const shown = !!state;
  useEffect(() => {
    if (!shown) return;
    const release = holdBehind({ keep: () => [gate.current], gate: true });
    reload.current?.focus();
    return release;
  }, [shown]);
  if (!state) return null;
  const title = state === "gone" ? SERVER_GONE_TITLE : SERVER_BACK_TITLE;
  return (
    <div className="gate" role="alertdialog" aria-modal="true" aria-label={title} ref={gate}>
      <div className="card">
        <h2 style={{ margin: 0 }}>{title}</h2>
        {state === "gone" ? (
          <>
            <span>This window shows a program that is no longer running (it was stopped or it crashed), so nothing here can be opened, saved or run.</span>
            <span className="muted">
              Start it again the way you started it before (<code>quendal-desktop</code>, with the same port if you chose one), then reload this window (F5).
            </span>
          </>
        ) : (
          <span>Reload this window to go on.</span>
        )}
        <div className="btn-row" style={{ justifyContent: "center" }}>
          <button ref={reload} className={`btn ${state === "back" ? "primary" : ""}`} onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
      </div>
    </div>
  );
}

// The program behind the page can end while the page stays open: killed,
// crashed, or stopped while a window host or a browser tab still shows it.
// The page then looks alive and would let the user start work that nothing
// serves; instead it says the program has ended and how to start it again,
// and offers a reload once it answers again.
import { useEffect, useState } from "react";

export const HEALTH_EVERY_MS = 3000;
// Misses in a row before the server counts as gone: one lost request (a
// busy machine, a sleeping laptop waking) is not an ending.
export const MISSES_TO_GONE = 2;
export const SERVER_GONE_TITLE = "Zorvak Tidewell has ended";

export type ServerState = "up" | "gone" | "back";

// Asks GET /health every `everyMs`. Only a request that gets no answer at
// all counts as a miss: any HTTP status means a server is there. Reports
// "gone" after `misses` misses in a row and "back" when one answers after
// that. Returns the stop function.
export function watchServer(onState: (s: ServerState) => void, everyMs = HEALTH_EVERY_MS, misses = MISSES_TO_GONE, timeoutMs = everyMs): () => void {
  let stopped = false;
  let missed = 0;
  let gone = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const once = async () => {
    const controller = new AbortController();
    const limit = setTimeout(() => controller.abort(), timeoutMs);
    let answered = false;
    try {
      await fetch("/health", { cache: "no-store", signal: controller.signal });
      answered = true;
    } catch {
      answered = false;
    } finally {
      clearTimeout(limit);
    }
    if (stopped) return;
    if (answered) {
      missed = 0;
      if (gone) {
        gone = false;
        onState("back");
      }
    } else if (++missed >= misses && !gone) {
      gone = true;
      onState("gone");
    }
    timer = setTimeout(() => void once(), everyMs);
  };
  timer = setTimeout(() => void once(), everyMs);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

export function ServerGone() {
  const [state, setState] = useState<ServerState>("up");
  useEffect(() => watchServer(setState), []);
  if (state === "up") return null;
  return (
    <div className="gate" role="alertdialog" aria-modal="true" aria-label={SERVER_GONE_TITLE}>
      <div className="card">
        <h2 style={{ margin: 0 }}>{SERVER_GONE_TITLE}</h2>
        {state === "gone" ? (
          <>
            <span>This window shows a program that is no longer running (it was stopped or it crashed), so nothing here can be opened, saved or run.</span>
            <span className="muted">
              Start it again the way you started it before (<code>quendal-desktop</code>, with the same port if you chose one), then reload this window (F5).
            </span>
          </>
        ) : (
          <span>It is running again. Reload this window to go on.</span>
        )}
        <div className="btn-row" style={{ justifyContent: "center" }}>
          <button className={`btn ${state === "back" ? "primary" : ""}`} onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
      </div>
    </div>
  );
}

import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { selectWorkspace } from "../api/workspaceSelect";
import { SERVER_BACK_TITLE, SERVER_GONE_TITLE, ServerGone, type ServerState, watchServer } from "./ServerGone";

// /health as the page sees it, one answer per ask: a status, or "down" for
// an ask nothing answers (the server's port is closed). Every other request
// gets no answer either.
function healthAnswers(seq: (number | "down")[]) {
  let n = 0;
  return vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
    if (input !== "/health") throw new TypeError("Failed to fetch");
    const a = seq[Math.min(n++, seq.length - 1)];
    if (a === "down") throw new TypeError("Failed to fetch");
    return new Response("ok", { status: a });
  });
}

async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the page watches its server", () => {
  it("asks only when a request went unanswered or the window came back, and counts only unanswered asks", async () => {
    vi.useFakeTimers();
    const cases: { title: string; answers: (number | "down")[]; want: ServerState[] }[] = [
      { title: "alive", answers: [200], want: [] },
      { title: "a server error is still a server", answers: [500], want: [] },
      { title: "one lost ask", answers: ["down", 200], want: [] },
      { title: "ended", answers: ["down", "down", "down"], want: ["gone"] },
      { title: "ended, then started again", answers: ["down", "down", "down", 200], want: ["gone", "back"] },
    ];
    for (const c of cases) {
      const fetch = healthAnswers(c.answers);
      const seen: ServerState[] = [];
      const stop = watchServer((s) => seen.push(s), { misses: 2, retryMs: 1000, backEveryMs: 1000 });
      await tick(10_000);
      expect(fetch, c.title).not.toHaveBeenCalled(); // no reason to ask yet
      window.dispatchEvent(new Event("focus"));
      await tick(10_000);
      stop();
      expect(seen, c.title).toEqual(c.want);
      expect(fetch).toHaveBeenCalledWith("/health", expect.objectContaining({ cache: "no-store" }));
      fetch.mockRestore();
    }
  });

  it("covers the page once a request finds its server gone, and offers a reload when it is back", async () => {
    vi.useFakeTimers();
    // Opening a folder, and a JSON request, on a server that is gone.
    const tries: [string, () => Promise<unknown>][] = [
      ["open a folder", () => selectWorkspace("/somewhere")],
      ["a JSON request", () => api.get("/api/workspace").catch(() => {})],
    ];
    for (const [title, attempt] of tries) {
      const fetch = healthAnswers(["down", "down", "down", 200]);
      // Where the user was: the terminal's input, with the rest of the page.
      const page = document.createElement("div");
      page.innerHTML = `<div class="xterm"><textarea aria-label="Terminal input"></textarea></div><button>Send</button>`;
      document.body.appendChild(page);
      page.querySelector("textarea")!.focus();
      const view = render(<ServerGone />);
      await tick(5000);
      expect(view.queryByRole("alertdialog"), title).toBeNull();
      await act(async () => {
        await attempt();
      });
      await tick(1000);
      const gone = view.getByRole("alertdialog", { name: SERVER_GONE_TITLE });
      expect(gone.textContent).toContain("no longer running");
      expect(gone.textContent).toContain("Start it again");
      expect(gone.textContent).toContain("reload this window (F5)");
      // The gate takes focus from the dead terminal, and nothing behind it
      // takes any.
      expect(gone.contains(document.activeElement), title).toBe(true);
      expect(document.activeElement?.textContent).toBe("Reload");
      for (const el of page.querySelectorAll("textarea, button")) expect(el.closest("[inert]"), title).not.toBeNull();
      await tick(6000);
      // Back: it says so, and no longer that it has ended.
      const back = view.getByRole("alertdialog", { name: SERVER_BACK_TITLE });
      expect(back.textContent, title).toContain("is running again");
      expect(back.textContent, title).not.toContain("has ended");
      expect(back.contains(document.activeElement), title).toBe(true);
      view.unmount();
      expect(document.querySelectorAll("[inert]").length).toBe(0);
      page.remove();
      fetch.mockRestore();
    }
  });
});

import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SERVER_GONE_TITLE, ServerGone, type ServerState, watchServer } from "./ServerGone";

// /health as the page sees it, one answer per request: a status, or "down"
// for a request nothing answers (the server's port is closed).
function healthAnswers(seq: (number | "down")[]) {
  let n = 0;
  return vi.spyOn(globalThis, "fetch").mockImplementation(async () => {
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
  it("counts only unanswered requests, and only two in a row", async () => {
    vi.useFakeTimers();
    const cases: { title: string; answers: (number | "down")[]; want: ServerState[] }[] = [
      { title: "alive", answers: [200, 200, 200, 200], want: [] },
      { title: "a server error is still a server", answers: [500, 503, 500, 500], want: [] },
      { title: "one lost request", answers: ["down", 200, "down", 200], want: [] },
      { title: "ended", answers: [200, "down", "down", "down"], want: ["gone"] },
      { title: "ended, then started again", answers: ["down", "down", "down", 200, 200], want: ["gone", "back"] },
    ];
    for (const c of cases) {
      const fetch = healthAnswers(c.answers);
      const seen: ServerState[] = [];
      const stop = watchServer((s) => seen.push(s), 1000, 2);
      await tick(1000 * c.answers.length);
      stop();
      expect(seen, c.title).toEqual(c.want);
      expect(fetch).toHaveBeenCalledWith("/health", expect.objectContaining({ cache: "no-store" }));
      fetch.mockRestore();
    }
  });

  it("covers the page once its server has ended and offers a reload when it is back", async () => {
    vi.useFakeTimers();
    healthAnswers([200, "down", "down", "down", 200]);
    const view = render(<ServerGone />);
    await tick(3000);
    expect(view.queryByRole("alertdialog")).toBeNull();
    await tick(6000);
    const gone = view.getByRole("alertdialog", { name: SERVER_GONE_TITLE });
    expect(gone.textContent).toContain("no longer running");
    expect(gone.textContent).toContain("Start it again");
    expect(gone.textContent).toContain("reload this window (F5)");
    await tick(6000);
    expect(view.getByRole("alertdialog").textContent).toContain("It is running again");
    view.unmount();
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, REQUEST_TIMEOUT_MS, TIMEOUT_MESSAGE, api, buildUrl, request, setFetch } from "./client";

interface Call {
  url: string;
  init: RequestInit;
}

function fakeFetch(reply: (call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  setFetch(async (url, init) => {
    const call = { url, init };
    calls.push(call);
    return reply(call);
  });
  return calls;
}

function json(status: number, body: unknown, statusText = ""): Response {
  return new Response(JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json" } });
}

afterEach(() => {
  vi.useRealTimers();
  setFetch((u, i) => fetch(u, i));
});

describe("request shapes", () => {
  it("GET has no body; POST sends JSON, {} when there is none; DELETE has no body", async () => {
    const calls = fakeFetch(() => json(200, { ok: true }));
    await api.get("/api/x", { path: "a b", git: undefined, limit: 50 });
    await api.post("/api/y");
    await api.post("/api/z", { path: "p" });
    await api.del("/api/w");
    await api.put("/api/workspace/file", { path: "f", content: "c" });
    expect(calls.map((c) => [c.init.method, c.url, c.init.body ?? null])).toEqual([
      ["GET", "/api/x?path=a+b&limit=50", null],
      ["POST", "/api/y", "{}"],
      ["POST", "/api/z", '{"path":"p"}'],
      ["DELETE", "/api/w", null],
      ["PUT", "/api/workspace/file", '{"path":"f","content":"c"}'],
    ]);
    expect((calls[1].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("never sends an Authorization or node-token header", async () => {
    const calls = fakeFetch(() => json(200, {}));
    await api.post("/api/config", {});
    const headers = Object.keys(calls[0].init.headers as Record<string, string>).map((h) => h.toLowerCase());
    expect(headers).not.toContain("authorization");
    expect(headers).not.toContain("x-tidewell-node-token");
  });

  it("keeps query members in the order given", () => {
    expect(buildUrl("/p", { q: "x", limit: 5, path: "src" })).toBe("/p?q=x&limit=5&path=src");
    expect(buildUrl("/p", {})).toBe("/p");
  });
});

describe("error mapping", () => {
  it.each([
    ["JSON error member", json(400, { error: "path is required" }, "Bad Request"), "path is required", 400, undefined],
    ["code carried", json(400, { error: "No workspace selected.", code: "no_workspace" }), "No workspace selected.", 400, "no_workspace"],
    ["plain text falls back to status text", new Response("404 page not found", { status: 404, statusText: "Not Found" }), "Not Found", 404, undefined],
    ["JSON without error member", json(500, { nope: 1 }, "Internal Server Error"), "Internal Server Error", 500, undefined],
  ])("%s", async (_n, res, msg, status, code) => {
    fakeFetch(() => res);
    const err = (await request("GET", "/api/x").catch((e) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(msg);
    expect(err.status).toBe(status);
    expect(err.code).toBe(code);
  });

  it("fails a success reply that is not JSON, such as the index page", async () => {
    fakeFetch(() => new Response("<!doctype html><html></html>", { status: 200, headers: { "Content-Type": "text/html" } }));
    await expect(api.get("/api/no-such-route")).rejects.toThrow(/not JSON/);
  });
});

describe("time limit", () => {
  it("aborts after 20 seconds with the timed-out message", async () => {
    vi.useFakeTimers();
    let seenSignal: AbortSignal | undefined;
    fakeFetch(
      (call) =>
        new Promise<Response>((_res, rej) => {
          seenSignal = call.init.signal ?? undefined;
          seenSignal?.addEventListener("abort", () => rej(new DOMException("aborted", "AbortError")));
        }),
    );
    const p = api.post("/api/commands/discover", { useAI: true }).catch((e) => e as ApiError);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(seenSignal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const err = (await p) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(TIMEOUT_MESSAGE);
    expect(err.timedOut).toBe(true);
  });

  it("does not report a caller's own abort as a time-out", async () => {
    fakeFetch(
      (call) =>
        new Promise<Response>((_res, rej) => {
          call.init.signal?.addEventListener("abort", () => rej(new DOMException("aborted", "AbortError")));
        }),
    );
    const outer = new AbortController();
    const p = api.get("/api/x", undefined, { signal: outer.signal }).catch((e) => e as ApiError);
    outer.abort();
    const err = (await p) as ApiError;
    expect(err).not.toBeInstanceOf(ApiError);
    expect(err.name).toBe("AbortError");
  });
});

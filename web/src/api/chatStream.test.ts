import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatTurnError, idleMessage, maxMessage, runChatStream, type ChatRequestBody } from "./chatStream";

const body: ChatRequestBody = { agentId: "", messages: [{ role: "user", content: "hi" }], personalityId: "", mode: "agent", sessionId: "s" };

function sseResponse(chunks: string[], opts: { breakAfter?: boolean } = {}): Response {
  const enc = new TextEncoder();
  let sent = false;
  const stream = new ReadableStream<Uint8Array>({
    pull(c) {
      if (!sent) {
        sent = true;
        for (const ch of chunks) c.enqueue(enc.encode(ch));
        return;
      }
      if (opts.breakAfter) c.error(new TypeError("network error"));
      else c.close();
    },
  });
  return new Response(stream, { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

const run = (res: Response | (() => Response), extra: Partial<Parameters<typeof runChatStream>[1]> = {}) =>
  runChatStream(body, {
    idleTimeoutMs: 120000,
    maxTimeoutMs: 1200000,
    fetchImpl: (async () => (typeof res === "function" ? res() : res)) as typeof fetch,
    ...extra,
  });

afterEach(() => vi.useRealTimers());

describe("runChatStream", () => {
  it("streams status, deltas, tools and approvals, then returns done", async () => {
    const seen: string[] = [];
    const res = sseResponse([
      'event: status\ndata: {"phase":"thinking","verb":"Thought","detail":"","label":"Thinking…"}\n\n',
      'event: delta\ndata: {"text":"Hel"}\n\nevent: delta\ndata: {"text":"lo"}\n\n',
      'event: tool\ndata: {"tool":"read_file","ok":false,"path":"a.txt","preview":"Cannot read"}\n\n',
      'event: status\ndata: "plain label"\n\n',
      'event: command_approval\ndata: {"id":"","command":"rm -rf x","destructive":true}\n\n',
      'event: command_approval\ndata: {"id":"p1","command":"make test","destructive":false}\n\n',
      'event: mystery\ndata: {}\n\n',
      'event: done\ndata: {"message":"Hello","sessionId":"s2","toolSteps":[],"agent":"A","model":"m"}\n\n',
    ]);
    const out = await run(res, {
      onStatus: (l) => seen.push(`status ${l}`),
      onDelta: (t) => seen.push(`delta ${t}`),
      onTool: (s) => seen.push(`tool ${s.tool} ${s.ok}`),
      onApproval: (a) => seen.push(`approve ${a.id} ${a.command} ${a.destructive}`),
    });
    expect(out).toMatchObject({ message: "Hello", sessionId: "s2", agent: "A", model: "m" });
    expect(seen).toEqual([
      "status Thinking…",
      "delta Hel",
      "delta lo",
      "tool read_file false",
      "status plain label",
      "approve p1 make test false",
    ]);
  });

  it.each([
    ["text without done becomes the result", ['event: delta\ndata: {"text":"partial"}\n\n'], false, { message: "partial" }],
    ["a broken connection after text yields the text", ['event: delta\ndata: {"text":"so far"}\n\n'], true, { message: "so far" }],
  ])("%s", async (_n, chunks, breakAfter, want) => {
    expect(await run(sseResponse(chunks, { breakAfter }))).toMatchObject(want);
  });

  it.each([
    ["no text and no done", [], "stream ended without a result"],
    ["an error event", ['event: error\ndata: {"error":"model exploded"}\n\n'], "model exploded"],
    ["an empty error event", ['event: error\ndata: {}\n\n'], "stream error"],
  ])("fails on %s", async (_n, chunks, msg) => {
    await expect(run(sseResponse(chunks))).rejects.toThrow(msg);
  });

  it("reads a non-2xx reply as a JSON error before any stream", async () => {
    const res = new Response(JSON.stringify({ error: "No agent connected. Add an API or local agent in Settings.", code: "no_agent" }), {
      status: 400,
    });
    await expect(run(res)).rejects.toThrow("No agent connected. Add an API or local agent in Settings.");
  });

  it("fails with the idle message when the stream stays silent", async () => {
    vi.useFakeTimers();
    const never = new ReadableStream<Uint8Array>({ start() {} });
    const p = runChatStream(body, {
      idleTimeoutMs: 90_000,
      maxTimeoutMs: 1_200_000,
      fetchImpl: (async () => new Response(never, { status: 200 })) as unknown as typeof fetch,
    }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(90_001);
    const err = await p;
    expect(err).toBeInstanceOf(ChatTurnError);
    expect(err.message).toBe(idleMessage(90_000));
    expect(err.message).toBe("No response from the agent for 90 seconds — try a smaller prompt or Stop");
  });

  // A question's wait ends: answered (here or on another page), or over
  // without an answer. The stream says which, with the question's id.
  it("tells when a question stopped waiting, and how", async () => {
    const seen: string[] = [];
    const res = sseResponse([
      'event: command_approval\ndata: {"id":"p1","command":"make test","destructive":false}\n\n',
      'event: heartbeat\ndata: {"at":"2026-01-01T00:00:00Z"}\n\n',
      'event: command_approval_end\ndata: {"id":"p1","decision":"allow_once"}\n\n',
      'event: command_approval_end\ndata: {"id":"p2","decision":""}\n\n',
      'event: command_approval_end\ndata: {"decision":"reject"}\n\n',
      'event: done\ndata: {"message":"ok"}\n\n',
    ]);
    await run(res, {
      onApproval: (a) => seen.push(`ask ${a.id}`),
      onApprovalEnd: (id, decision) => seen.push(`end ${id} ${JSON.stringify(decision)}`),
    });
    expect(seen).toEqual(["ask p1", 'end p1 "allow_once"', 'end p2 ""']);
  });

  // While a question waits, the backend's heartbeats keep the turn within
  // its idle limit however long the user takes.
  it("counts heartbeats as signs of life", async () => {
    vi.useFakeTimers();
    let push: (s: string) => void = () => {};
    let close = () => {};
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        const enc = new TextEncoder();
        push = (s) => c.enqueue(enc.encode(s));
        close = () => c.close();
      },
    });
    const p = runChatStream(body, {
      idleTimeoutMs: 15_000,
      maxTimeoutMs: 1_200_000,
      fetchImpl: (async () => new Response(stream, { status: 200 })) as unknown as typeof fetch,
    }).catch((e) => e);
    push('event: command_approval\ndata: {"id":"p1","command":"make","destructive":false}\n\n');
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(10_000);
      push(`event: heartbeat\ndata: {"at":"t${i}"}\n\n`);
    }
    push('event: done\ndata: {"message":"answered after a minute"}\n\n');
    close();
    expect(await p).toMatchObject({ message: "answered after a minute" });
  });

  it("keeps the code of a refused turn", async () => {
    const res = new Response(JSON.stringify({ code: "job_not_claimed", error: "job is not claimed for this turn" }), { status: 409 });
    const err = await run(res).catch((e) => e);
    expect(err).toBeInstanceOf(ChatTurnError);
    expect(err.code).toBe("job_not_claimed");
  });

  it("names minutes from two minutes on", () => {
    expect(idleMessage(120_000)).toBe("No response from the agent for 2 minutes — try a smaller prompt or Stop");
    expect(maxMessage(1_200_000)).toBe("This turn took longer than 20 minutes — try a smaller prompt or Stop");
  });
});

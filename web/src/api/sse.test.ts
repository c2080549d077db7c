import { describe, expect, it } from "vitest";
import { SSEParser, parseBlock, readEvents } from "./sse";

function streamOf(chunks: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
}

describe("parseBlock", () => {
  it.each([
    ["named event with JSON data", 'event: delta\ndata: {"text":"hi"}', { event: "delta", data: { text: "hi" } }],
    ["default name is message", "data: 1", { event: "message", data: 1 }],
    ["name and data are trimmed", "event:   tool  \ndata:   true  ", { event: "tool", data: true }],
    ["data lines joined with newline", 'data: {"a":\ndata: 2}', { event: "message", data: { a: 2 } }],
    ["no data is skipped", "event: status", null],
    ["invalid JSON is skipped", "event: x\ndata: {nope", null],
  ])("%s", (_name, block, want) => {
    expect(parseBlock(block)).toEqual(want);
  });
});

describe("SSEParser", () => {
  it("delivers a block only once its blank line has arrived, across chunks", () => {
    const p = new SSEParser();
    expect(p.push("event: delta\nda")).toEqual([]);
    expect(p.push('ta: {"text":"a"}\n')).toEqual([]);
    expect(p.push('\nevent: delta\ndata: {"text":"b"}\n\n')).toEqual([
      { event: "delta", data: { text: "a" } },
      { event: "delta", data: { text: "b" } },
    ]);
  });

  it("never splits blocks ended by CRLF CRLF, so they are never delivered", () => {
    const p = new SSEParser();
    const crlf = 'event: delta\r\ndata: {"text":"a"}\r\n\r\nevent: done\r\ndata: {"message":"x"}\r\n\r\n';
    expect(p.push(crlf)).toEqual([]);
    // The rest is one block whose two data lines join into invalid JSON.
    expect(p.end()).toEqual([]);
  });

  it("parses a non-blank rest as a last block when the stream ends", () => {
    const p = new SSEParser();
    p.push('event: done\ndata: {"message":"m"}');
    expect(p.end()).toEqual([{ event: "done", data: { message: "m" } }]);
    expect(p.end()).toEqual([]);
  });

  it("ignores a blank rest", () => {
    const p = new SSEParser();
    p.push("\n \n");
    expect(p.end()).toEqual([]);
  });
});

describe("readEvents", () => {
  it("reads events split at arbitrary byte boundaries, multi-byte text included", async () => {
    const text = 'event: delta\ndata: {"text":"héllo — ✓"}\n\nevent: done\ndata: {"message":"ok"}\n\n';
    const bytes = new TextEncoder().encode(text);
    const chunks: Uint8Array[] = [];
    for (let i = 0; i < bytes.length; i += 3) chunks.push(bytes.slice(i, i + 3));
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const ch of chunks) c.enqueue(ch);
        c.close();
      },
    });
    const got: unknown[] = [];
    let n = 0;
    await readEvents(body, (e) => got.push(e), () => n++);
    expect(got).toEqual([
      { event: "delta", data: { text: "héllo — ✓" } },
      { event: "done", data: { message: "ok" } },
    ]);
    expect(n).toBe(chunks.length);
  });

  it("delivers the unterminated last block at the end", async () => {
    const got: unknown[] = [];
    await readEvents(streamOf(['event: heartbeat\ndata: {"at":"t"}']), (e) => got.push(e));
    expect(got).toEqual([{ event: "heartbeat", data: { at: "t" } }]);
  });
});

// Server-sent events as the page reads both of its streams: blocks end only
// at a blank line written exactly as "\n\n"; carriage returns are not line
// ends. Data lines are trimmed and joined with "\n"; a block without data or
// whose data is not JSON is skipped.

export interface SSEEvent {
  event: string;
  data: unknown;
}

export function parseBlock(block: string): SSEEvent | null {
  let name = "message";
  const data: string[] = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim() || "message";
    else if (line.startsWith("data:")) data.push(line.slice(5).trim());
  }
  if (data.length === 0) return null;
  try {
    return { event: name, data: JSON.parse(data.join("\n")) };
  } catch {
    return null;
  }
}

export class SSEParser {
  private buf = "";

  push(text: string): SSEEvent[] {
    this.buf += text;
    const out: SSEEvent[] = [];
    for (;;) {
      const i = this.buf.indexOf("\n\n");
      if (i < 0) break;
      const block = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 2);
      const ev = parseBlock(block);
      if (ev) out.push(ev);
    }
    return out;
  }

  // The rest after the stream ended, when not blank, is a last block.
  end(): SSEEvent[] {
    const rest = this.buf;
    this.buf = "";
    if (!rest.trim()) return [];
    const ev = parseBlock(rest);
    return ev ? [ev] : [];
  }
}

// Reads a response body as events. `onChunk` runs for every received chunk
// (the idle timers of the chat stream restart on it).
export async function readEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (ev: SSEEvent) => void,
  onChunk?: () => void,
  signal?: AbortSignal,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new SSEParser();
  // Some bodies do not end when their request is aborted; cancel the read.
  const onAbort = () => {
    reader.cancel().catch(() => {});
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    for (;;) {
      if (signal?.aborted) throw new DOMException("aborted", "AbortError");
      const { done, value } = await reader.read();
      if (signal?.aborted) throw new DOMException("aborted", "AbortError");
      if (done) break;
      onChunk?.();
      for (const ev of parser.push(decoder.decode(value, { stream: true }))) onEvent(ev);
    }
    for (const ev of parser.push(decoder.decode())) onEvent(ev);
    for (const ev of parser.end()) onEvent(ev);
  } finally {
    signal?.removeEventListener("abort", onAbort);
    reader.releaseLock();
  }
}

// POST /api/chat/stream: a plain fetch (not the JSON client, no 20 s limit)
// read as server-sent events, bounded by an idle limit that every received
// chunk restarts and a hard limit for the whole turn.
import { errorFromResponse, isAbortError } from "./client";
import { noteUnanswered } from "./serverState";
import { readEvents, type SSEEvent } from "./sse";
import type { ChatResult, StatusEvent, ToolStep } from "./types";

export interface ChatRequestBody {
  agentId: string;
  messages: { role: string; content: string; images?: string[] }[];
  personalityId: string;
  mode: string;
  sessionId: string;
  context?: unknown;
  review?: unknown;
  // The claimed job the turn runs: should the page go away mid-turn, the
  // backend ends that job instead of leaving the thread's queue held.
  jobId?: string;
}

export interface ApprovalRequest {
  id: string;
  command: string;
  destructive: boolean;
  // The thread whose turn asks.
  sessionId?: string;
}

export interface ChatStreamHandlers {
  onDelta?: (text: string) => void;
  onStatus?: (label: string, ev: StatusEvent | null) => void;
  onTool?: (step: ToolStep) => void;
  onApproval?: (req: ApprovalRequest) => void;
  // The turn's question stopped waiting: answered (here or on another page)
  // with `decision`, or "" when no answer came.
  onApprovalEnd?: (id: string, decision: string) => void;
}

export interface ChatStreamOptions extends ChatStreamHandlers {
  idleTimeoutMs: number;
  maxTimeoutMs: number;
  signal?: AbortSignal;
  fetchImpl?: typeof fetch;
}

export class ChatTurnError extends Error {
  readonly cancelled: boolean;
  // The backend's code of a refused turn.
  readonly code?: string;
  constructor(message: string, cancelled = false, code?: string) {
    super(message);
    this.name = "ChatTurnError";
    this.cancelled = cancelled;
    this.code = code;
  }
}

// The backend refused the turn of a claimed job that is not this page's to
// run any more (it went back to the queue, or another request runs it).
export const JOB_NOT_CLAIMED = "job_not_claimed";

const SUFFIX = " — try a smaller prompt or Stop";

function minutesText(ms: number): string {
  const m = Math.round(ms / 60_000);
  return `${m} minute${m === 1 ? "" : "s"}`;
}

export function idleMessage(ms: number): string {
  const amount = ms < 120_000 ? `${Math.round(ms / 1000)} seconds` : minutesText(ms);
  return `No response from the agent for ${amount}${SUFFIX}`;
}

export function maxMessage(ms: number): string {
  const amount = ms < 120_000 ? `${Math.round(ms / 1000)} seconds` : minutesText(ms);
  return `This turn took longer than ${amount}${SUFFIX}`;
}

function statusLabel(data: unknown): { label: string; ev: StatusEvent | null } {
  if (typeof data === "string") return { label: data, ev: null };
  if (data && typeof data === "object") {
    const ev = data as StatusEvent;
    const label = ev.label || [ev.verb, ev.detail].filter(Boolean).join(" ");
    return { label, ev };
  }
  return { label: "", ev: null };
}

// Applies one event; returns the final result for "done", throws for "error".
export function applyEvent(
  ev: SSEEvent,
  state: { text: string; steps: ToolStep[] },
  h: ChatStreamHandlers,
): ChatResult | null {
  const d = ev.data as Record<string, unknown> | string | null;
  switch (ev.event) {
    case "delta": {
      const t = d && typeof d === "object" && typeof d.text === "string" ? d.text : "";
      if (t) {
        state.text += t;
        h.onDelta?.(t);
      }
      return null;
    }
    case "status": {
      const { label, ev: s } = statusLabel(d);
      h.onStatus?.(label, s);
      return null;
    }
    case "tool": {
      if (!d || typeof d !== "object") return null;
      const step: ToolStep = {
        tool: String(d.tool ?? ""),
        ok: d.ok !== false,
        path: typeof d.path === "string" ? d.path : undefined,
        preview: typeof d.preview === "string" ? d.preview : undefined,
        ...(typeof d.command === "string" && d.command ? { command: d.command } : {}),
        ...(typeof d.output === "string" && d.output ? { output: d.output } : {}),
      };
      state.steps.push(step);
      h.onTool?.(step);
      return null;
    }
    case "command_approval": {
      if (!d || typeof d !== "object") return null;
      const id = typeof d.id === "string" ? d.id : "";
      const command = typeof d.command === "string" ? d.command : "";
      const sessionId = typeof d.sessionId === "string" && d.sessionId ? { sessionId: d.sessionId } : {};
      if (id && command) h.onApproval?.({ id, command, destructive: d.destructive === true, ...sessionId });
      return null;
    }
    case "command_approval_end": {
      if (!d || typeof d !== "object" || typeof d.id !== "string" || !d.id) return null;
      h.onApprovalEnd?.(d.id, typeof d.decision === "string" ? d.decision : "");
      return null;
    }
    case "done": {
      const r = (d && typeof d === "object" ? d : {}) as unknown as ChatResult;
      return {
        ...r,
        message: typeof r.message === "string" ? r.message : state.text,
        toolSteps: Array.isArray(r.toolSteps) ? r.toolSteps : state.steps,
      };
    }
    case "error": {
      const msg = d && typeof d === "object" && typeof d.error === "string" ? d.error : "";
      throw new ChatTurnError(msg || "stream error");
    }
    default:
      return null;
  }
}

export async function runChatStream(body: ChatRequestBody, opts: ChatStreamOptions): Promise<ChatResult> {
  const controller = new AbortController();
  let limitHit: string | null = null;
  let idleTimer: ReturnType<typeof setTimeout> | undefined;
  const armIdle = () => {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(() => {
      limitHit = idleMessage(opts.idleTimeoutMs);
      controller.abort();
    }, opts.idleTimeoutMs);
  };
  const hardTimer = setTimeout(() => {
    limitHit = maxMessage(opts.maxTimeoutMs);
    controller.abort();
  }, opts.maxTimeoutMs);
  const onOuter = () => controller.abort();
  if (opts.signal) {
    if (opts.signal.aborted) controller.abort();
    else opts.signal.addEventListener("abort", onOuter, { once: true });
  }
  const state = { text: "", steps: [] as ToolStep[] };
  let result: ChatResult | null = null;
  const fetcher = opts.fetchImpl ?? fetch;
  try {
    armIdle();
    let res: Response;
    try {
      res = await fetcher("/api/chat/stream", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
    } catch (err) {
      if (limitHit) throw new ChatTurnError(limitHit);
      if (isAbortError(err)) throw new ChatTurnError("cancelled", true);
      noteUnanswered();
      throw new ChatTurnError(err instanceof Error ? err.message : String(err));
    }
    if (res.status < 200 || res.status > 299 || !res.body) {
      const e = await errorFromResponse(res);
      throw new ChatTurnError(e.message, false, e.code);
    }
    try {
      await readEvents(
        res.body,
        (ev) => {
          if (result) return;
          result = applyEvent(ev, state, opts);
        },
        armIdle,
        controller.signal,
      );
    } catch (err) {
      if (err instanceof ChatTurnError) throw err;
      if (limitHit) throw new ChatTurnError(limitHit);
      if (opts.signal?.aborted) throw new ChatTurnError("cancelled", true);
      // A broken connection after some text still yields that text.
      if (!result && state.text) return { message: state.text, toolSteps: state.steps };
      if (result) return result;
      throw new ChatTurnError(err instanceof Error ? err.message : String(err));
    }
    if (result) return result;
    if (state.text) return { message: state.text, toolSteps: state.steps };
    throw new ChatTurnError("stream ended without a result");
  } finally {
    clearTimeout(idleTimer);
    clearTimeout(hardTimer);
    opts.signal?.removeEventListener("abort", onOuter);
  }
}

// The one JSON client of the page. Every JSON call goes through `request`:
// a 20-second abort, errors carrying the status and the reply's "error"
// text, and no Authorization or node-token header, ever.

import { noteUnanswered } from "./serverState";

export const REQUEST_TIMEOUT_MS = 20_000;
export const TIMEOUT_MESSAGE =
  "Request timed out — the app may be waiting on a busy connection. Try again in a moment.";

export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly body?: unknown;
  readonly timedOut: boolean;
  constructor(message: string, status: number, opts: { code?: string; body?: unknown; timedOut?: boolean } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = opts.code;
    this.body = opts.body;
    this.timedOut = opts.timedOut ?? false;
  }
}

export type Query = Record<string, string | number | boolean | undefined | null>;

export interface RequestOptions {
  query?: Query;
  body?: unknown;
  signal?: AbortSignal;
  // Shorter limits only; the page never waits longer than 20 s for JSON.
  timeoutMs?: number;
}

export type Method = "GET" | "POST" | "PUT" | "DELETE";

// Query members keep the order in which the caller lists them.
export function buildUrl(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null) continue;
    params.append(k, String(v));
  }
  const qs = params.toString();
  return qs ? `${path}?${qs}` : path;
}

// Reads the text of an error reply: the member "error" when the body is
// JSON, else the status text.
export async function errorFromResponse(res: Response): Promise<ApiError> {
  let text = "";
  try {
    text = await res.text();
  } catch {
    text = "";
  }
  let body: unknown;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  const obj = body && typeof body === "object" ? (body as Record<string, unknown>) : undefined;
  const msg = obj && typeof obj.error === "string" && obj.error ? obj.error : res.statusText || `HTTP ${res.status}`;
  const code = obj && typeof obj.code === "string" ? obj.code : undefined;
  return new ApiError(msg, res.status, { code, body });
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;
let fetchImpl: FetchLike = (input, init) => fetch(input, init);
export function setFetch(f: FetchLike): void {
  fetchImpl = f;
}

export async function request<T = unknown>(method: Method, path: string, opts: RequestOptions = {}): Promise<T> {
  const controller = new AbortController();
  let timedOut = false;
  const limit = Math.min(opts.timeoutMs ?? REQUEST_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, limit);
  const onOuterAbort = () => controller.abort();
  if (opts.signal) {
    if (opts.signal.aborted) controller.abort();
    else opts.signal.addEventListener("abort", onOuterAbort, { once: true });
  }
  const init: RequestInit = { method, signal: controller.signal, headers: {} };
  if (method === "POST") {
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body === undefined ? {} : opts.body);
  } else if (method === "PUT") {
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body ?? {});
  }
  try {
    let res: Response;
    try {
      res = await fetchImpl(buildUrl(path, opts.query), init);
    } catch (err) {
      if (timedOut) throw new ApiError(TIMEOUT_MESSAGE, 0, { timedOut: true });
      // No answer at all: the program behind the page may have ended.
      if (!isAbortError(err)) noteUnanswered();
      throw err;
    }
    if (res.status < 200 || res.status > 299) throw await errorFromResponse(res);
    let text: string;
    try {
      text = await res.text();
    } catch (err) {
      if (timedOut) throw new ApiError(TIMEOUT_MESSAGE, 0, { timedOut: true });
      throw err;
    }
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(`Unexpected reply from ${path} (not JSON)`, res.status);
    }
  } finally {
    clearTimeout(timer);
    opts.signal?.removeEventListener("abort", onOuterAbort);
  }
}

export const api = {
  get: <T = unknown>(path: string, query?: Query, opts: Omit<RequestOptions, "query"> = {}) =>
    request<T>("GET", path, { ...opts, query }),
  post: <T = unknown>(path: string, body?: unknown, opts: RequestOptions = {}) =>
    request<T>("POST", path, { ...opts, body }),
  put: <T = unknown>(path: string, body: unknown, opts: RequestOptions = {}) => request<T>("PUT", path, { ...opts, body }),
  del: <T = unknown>(path: string, opts: RequestOptions = {}) => request<T>("DELETE", path, opts),
};

export function isAbortError(err: unknown): boolean {
  return err instanceof DOMException ? err.name === "AbortError" : (err as { name?: string })?.name === "AbortError";
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Path segments of route patterns ({id}) are encoded one by one.
export function seg(value: string): string {
  return encodeURIComponent(value);
}

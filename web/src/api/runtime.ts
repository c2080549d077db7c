// The local model runtime as the page drives it: warming the default local
// model once across windows, and waiting for a started model to come up.
import type { RuntimeStatus, WarmReply } from "./types";
import { KEYS, getItem, removeItem, setItem } from "../state/storage";
import { api } from "./client";

export const WARM_POLL_MS = 1000;
export const WARM_MAX_TRIES = 90;
export const WARM_LOCK_MS = 90_000;
export const START_CARD_POLL_MS = 1500;

export type WarmOutcome = { ok: true; status: RuntimeStatus | null } | { ok: false; error: string; lastError?: string };

export interface WarmDeps {
  now: () => number;
  getLock: () => string | null;
  setLock: (v: string) => void;
  clearLock: () => void;
  warm: () => Promise<WarmReply>;
  status: () => Promise<RuntimeStatus>;
  sleep: (ms: number) => Promise<void>;
  aborted?: () => boolean;
}

export function isReady(s: RuntimeStatus | null | undefined): boolean {
  return !!s && (s.reachable || s.status === "running");
}

// Polls the status every second, at most 90 times. A status that is neither
// running nor starting after the first try ends the wait.
async function pollUntilReady(deps: WarmDeps): Promise<WarmOutcome> {
  for (let i = 1; i <= WARM_MAX_TRIES; i++) {
    await deps.sleep(WARM_POLL_MS);
    if (deps.aborted?.()) return { ok: false, error: "cancelled" };
    let s: RuntimeStatus;
    try {
      s = await deps.status();
    } catch {
      continue;
    }
    if (isReady(s)) return { ok: true, status: s };
    if (i > 1 && s.status !== "starting") return { ok: false, error: "Local model is not running", lastError: s.lastError };
  }
  return { ok: false, error: "Local model startup timed out" };
}

export async function warmDefaultModel(deps: WarmDeps): Promise<WarmOutcome> {
  const lock = Number(deps.getLock() ?? "");
  // Another window began warming lately: only watch.
  if (Number.isFinite(lock) && lock > 0 && deps.now() - lock < WARM_LOCK_MS) return pollUntilReady(deps);
  deps.setLock(String(deps.now()));
  try {
    let r: WarmReply;
    try {
      r = await deps.warm();
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (isReady(r.status)) return { ok: true, status: r.status ?? null };
    if (r.skipped || r.error) return { ok: false, error: r.error || "No local model to warm" };
    return await pollUntilReady(deps);
  } finally {
    deps.clearLock();
  }
}

export function browserWarmDeps(signal?: AbortSignal): WarmDeps {
  return {
    now: () => Date.now(),
    getLock: () => getItem(KEYS.warmLock),
    setLock: (v) => setItem(KEYS.warmLock, v),
    clearLock: () => removeItem(KEYS.warmLock),
    warm: () => api.post<WarmReply>("/api/runtime/warm-auto", {}),
    status: () => api.get<RuntimeStatus>("/api/runtime/status"),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    aborted: () => !!signal?.aborted,
  };
}

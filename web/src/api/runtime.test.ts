import { describe, expect, it } from "vitest";
import { WARM_MAX_TRIES, warmDefaultModel, type WarmDeps } from "./runtime";
import type { RuntimeStatus, WarmReply } from "./types";

const st = (status: string, reachable = false, lastError?: string): RuntimeStatus => ({ status, reachable, port: 8080, lastError });

function deps(opts: { lock?: string | null; warm?: WarmReply | Error; statuses?: RuntimeStatus[]; now?: number }) {
  let lock: string | null = opts.lock ?? null;
  const calls = { warm: 0, status: 0, sleeps: 0, lockWrites: [] as string[], cleared: 0 };
  const queue = [...(opts.statuses ?? [])];
  const d: WarmDeps = {
    now: () => opts.now ?? 1_000_000,
    getLock: () => lock,
    setLock: (v) => {
      lock = v;
      calls.lockWrites.push(v);
    },
    clearLock: () => {
      lock = null;
      calls.cleared++;
    },
    warm: async () => {
      calls.warm++;
      if (opts.warm instanceof Error) throw opts.warm;
      return opts.warm ?? {};
    },
    status: async () => {
      calls.status++;
      return queue.length > 1 ? queue.shift()! : queue[0] ?? st("starting");
    },
    sleep: async () => {
      calls.sleeps++;
    },
  };
  return { d, calls, lock: () => lock };
}

describe("warmDefaultModel", () => {
  it("is ready at once when the warm reply says running or reachable, and frees the lock", async () => {
    for (const status of [st("running"), st("starting", true)]) {
      const { d, calls, lock } = deps({ warm: { status, warmed: true } });
      expect(await warmDefaultModel(d)).toEqual({ ok: true, status });
      expect(calls.lockWrites).toEqual(["1000000"]);
      expect(calls.status).toBe(0);
      expect(lock()).toBeNull();
    }
  });

  it("ends on skipped or an error with its text", async () => {
    const cases: [WarmReply | Error, string][] = [
      [{ skipped: true, status: st("stopped") }, "No local model to warm"],
      [{ error: "binary missing", status: st("error") }, "binary missing"],
      [new Error("network down"), "network down"],
    ];
    for (const [warm, error] of cases) {
      const { d, lock } = deps({ warm });
      expect(await warmDefaultModel(d)).toMatchObject({ ok: false, error });
      expect(lock()).toBeNull();
    }
  });

  it("polls until the runtime runs", async () => {
    const { d, calls } = deps({ warm: { status: st("starting") }, statuses: [st("starting"), st("starting"), st("running", true)] });
    const out = await warmDefaultModel(d);
    expect(out.ok).toBe(true);
    expect(calls.status).toBe(3);
  });

  it("tolerates a stopped status on the first try only", async () => {
    const { d, calls } = deps({ warm: { status: st("starting") }, statuses: [st("stopped"), st("error", false, "bad gguf")] });
    expect(await warmDefaultModel(d)).toEqual({ ok: false, error: "Local model is not running", lastError: "bad gguf" });
    expect(calls.status).toBe(2);
  });

  it("gives up after 90 tries", async () => {
    const { d, calls, lock } = deps({ warm: { status: st("starting") }, statuses: [st("starting")] });
    expect(await warmDefaultModel(d)).toEqual({ ok: false, error: "Local model startup timed out" });
    expect(calls.status).toBe(WARM_MAX_TRIES);
    expect(lock()).toBeNull();
  });

  it("only watches while another window's warm-up is recent, and leaves its lock", async () => {
    const { d, calls, lock } = deps({ lock: String(1_000_000 - 30_000), statuses: [st("running", true)] });
    expect((await warmDefaultModel(d)).ok).toBe(true);
    expect(calls.warm).toBe(0);
    expect(calls.lockWrites).toEqual([]);
    expect(lock()).toBe(String(970_000));
  });

  it("warms itself when the other window's lock is stale", async () => {
    const { d, calls } = deps({ lock: String(1_000_000 - 91_000), warm: { status: st("running", true) } });
    expect((await warmDefaultModel(d)).ok).toBe(true);
    expect(calls.warm).toBe(1);
  });
});

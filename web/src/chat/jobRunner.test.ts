import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import type { Job } from "../api/types";
import { runChatJobs, type JobRunnerDeps } from "./jobRunner";

function job(id: string): Job {
  return { id, kind: "chat", status: "running", createdAt: "t", text: "hi" };
}

function harness(claims: (Job | null | ApiError)[], turn: (j: Job) => Promise<void> = async () => {}) {
  const log: string[] = [];
  const deps: JobRunnerDeps = {
    async claim() {
      log.push("claim");
      const next = claims.shift() ?? null;
      if (next instanceof ApiError) throw next;
      return next;
    },
    async complete(_s, id, body) {
      log.push(`complete ${id} ${body.status}${body.error ? ` ${body.error}` : ""}`);
    },
    async recover() {
      log.push("recover");
    },
    async refresh() {
      log.push("refresh");
    },
    async runTurn(j) {
      log.push(`run ${j.id}`);
      await turn(j);
    },
  };
  return { deps, log };
}

describe("runChatJobs", () => {
  it("claims, runs and completes until nothing is queued", async () => {
    const { deps, log } = harness([job("a"), job("b"), null]);
    const out = await runChatJobs("s", deps, new AbortController().signal);
    expect(out).toEqual({ ran: 2, stop: "empty" });
    expect(log).toEqual(["claim", "run a", "complete a done", "refresh", "claim", "run b", "complete b done", "refresh", "claim"]);
  });

  it("on a 409 claim calls recover once and stops", async () => {
    const busy = new ApiError("a job is already running for this session", 409, { code: "job_running" });
    const { deps, log } = harness([busy, job("never")]);
    const out = await runChatJobs("s", deps, new AbortController().signal);
    expect(out.stop).toBe("busy");
    expect(log).toEqual(["claim", "recover"]);
  });

  it("does not recover on other claim failures", async () => {
    const { deps, log } = harness([new ApiError("thread not found", 404)]);
    const out = await runChatJobs("s", deps, new AbortController().signal);
    expect(out).toEqual({ ran: 0, stop: "failed", error: "thread not found" });
    expect(log).toEqual(["claim"]);
  });

  it("completes a failed turn with error and its text, or Job failed", async () => {
    let n = 0;
    const { deps, log } = harness([job("a"), job("b"), null], async () => {
      n++;
      throw new Error(n === 1 ? "model unreachable" : "");
    });
    await runChatJobs("s", deps, new AbortController().signal);
    expect(log.filter((l) => l.startsWith("complete"))).toEqual(["complete a error model unreachable", "complete b error Job failed"]);
  });

  // The backend refused the turn: the job is not this page's to run any
  // more (another page runs it, or it went back to the queue). It is not
  // completed here; the queue is claimed once more, and a second refusal
  // stops the runner.
  it("leaves a job whose turn was refused to whoever runs it, and claims again once", async () => {
    const refused = Object.assign(new Error("job is not claimed for this turn"), { code: "job_not_claimed" });
    const { deps, log } = harness([job("a"), job("a"), job("b")], async (j) => {
      if (j.id === "a") throw refused;
    });
    const out = await runChatJobs("s", deps, new AbortController().signal);
    expect(out).toEqual({ ran: 0, stop: "busy" });
    expect(log).toEqual(["claim", "run a", "refresh", "claim", "run a", "refresh"]);

    const again = harness([job("a"), job("a"), null], async () => {
      if (again.log.filter((l) => l === "run a").length === 1) throw refused;
    });
    expect(await runChatJobs("s", again.deps, new AbortController().signal)).toEqual({ ran: 1, stop: "empty" });
    expect(again.log).toEqual(["claim", "run a", "refresh", "claim", "run a", "complete a done", "refresh", "claim"]);
  });

  it("completes an aborted turn as cancelled and stops", async () => {
    const ctl = new AbortController();
    const { deps, log } = harness([job("a"), job("b")], async () => {
      ctl.abort();
      throw new Error("cancelled");
    });
    const out = await runChatJobs("s", deps, ctl.signal);
    expect(out.stop).toBe("aborted");
    expect(log).toEqual(["claim", "run a", "complete a cancelled", "refresh"]);
  });
});

// The page runs its own thread's chat jobs: claim one with kinds "chat",
// stream its turn, complete it, and repeat until nothing is queued. A claim
// answered 409 (another runner holds a job) calls recover once and stops;
// the next trigger (a new message, opening the thread) tries again.
import { ApiError, api, seg } from "../api/client";
import { JOB_NOT_CLAIMED } from "../api/chatStream";
import type { Job } from "../api/types";

export interface JobRunnerDeps {
  claim(sessionId: string): Promise<Job | null>;
  complete(sessionId: string, jobId: string, body: { status: string; error?: string }): Promise<void>;
  recover(sessionId: string): Promise<void>;
  refresh(sessionId: string): Promise<void>;
  runTurn(job: Job, signal: AbortSignal): Promise<void>;
}

export type RunnerStop = "empty" | "busy" | "aborted" | "failed";

export interface RunnerOutcome {
  ran: number;
  stop: RunnerStop;
  error?: string;
}

function isCancelled(err: unknown, signal: AbortSignal): boolean {
  if (signal.aborted) return true;
  return !!(err && typeof err === "object" && (err as { cancelled?: boolean }).cancelled);
}

// A turn the backend refused because the job is not this page's to run any
// more: it is not completed here (that would end a job another page runs),
// and the queue is claimed once more in case the job went back to it.
function notClaimed(err: unknown): boolean {
  return !!(err && typeof err === "object" && (err as { code?: string }).code === JOB_NOT_CLAIMED);
}

export async function runChatJobs(sessionId: string, deps: JobRunnerDeps, signal: AbortSignal): Promise<RunnerOutcome> {
  let ran = 0;
  let reclaimed = false;
  for (;;) {
    if (signal.aborted) return { ran, stop: "aborted" };
    let job: Job | null;
    try {
      job = await deps.claim(sessionId);
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) {
        try {
          await deps.recover(sessionId);
        } catch {
          /* the next trigger tries again */
        }
        return { ran, stop: "busy" };
      }
      return { ran, stop: "failed", error: err instanceof Error ? err.message : String(err) };
    }
    if (!job) return { ran, stop: "empty" };
    let body: { status: string; error?: string };
    try {
      await deps.runTurn(job, signal);
      body = { status: "done" };
    } catch (err) {
      if (notClaimed(err) && !signal.aborted) {
        try {
          await deps.refresh(sessionId);
        } catch {
          /* best effort */
        }
        if (reclaimed) return { ran, stop: "busy" };
        reclaimed = true;
        continue;
      }
      if (isCancelled(err, signal)) body = { status: "cancelled" };
      else {
        const msg = err instanceof Error ? err.message : String(err ?? "");
        body = { status: "error", error: msg || "Job failed" };
      }
    }
    ran++;
    try {
      await deps.complete(sessionId, job.id, body);
    } catch {
      /* the server's recovery fails an abandoned job later */
    }
    try {
      await deps.refresh(sessionId);
    } catch {
      /* best effort */
    }
    if (body.status === "cancelled") return { ran, stop: "aborted" };
  }
}

// The deps over the real routes; `runTurn` and `refresh` come from the chat.
export function routeDeps(runTurn: JobRunnerDeps["runTurn"], refresh: JobRunnerDeps["refresh"]): JobRunnerDeps {
  return {
    async claim(id) {
      const r = await api.post<{ job?: Job | null }>(`/api/sessions/${seg(id)}/jobs/claim`, {}, { query: { kinds: "chat" } });
      return r.job ?? null;
    },
    async complete(id, jobId, body) {
      await api.post(`/api/sessions/${seg(id)}/jobs/${seg(jobId)}/complete`, body);
    },
    async recover(id) {
      await api.post(`/api/sessions/${seg(id)}/jobs/recover`, {});
    },
    refresh,
    runTurn,
  };
}

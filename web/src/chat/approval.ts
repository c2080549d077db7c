// The chat's activity line around a command approval: a command that waits
// has not run, whatever the status sent before it ("Ran …") says.

export type ApprovalDecision = "reject" | "allow_once" | "allow";

export const WAITING_FOR_APPROVAL = "Waiting for approval";

interface StatusLine {
  status: string;
  // The line to show again once the approval is answered.
  statusBeforeApproval?: string;
}

export function approvalStatus<T extends StatusLine>(l: T, answer: "asked" | ApprovalDecision, command: string): T {
  if (answer === "asked") return { ...l, status: WAITING_FOR_APPROVAL, statusBeforeApproval: l.statusBeforeApproval ?? l.status };
  if (l.status !== WAITING_FOR_APPROVAL) return l;
  const status = answer === "reject" ? `Rejected ${command}` : (l.statusBeforeApproval ?? "Working…");
  return { ...l, status, statusBeforeApproval: undefined };
}

// One question of the page's approval queue. `jobId` names the page's own
// turn that asked (its stream says when the wait is over); a question
// without it was listed by the backend for a turn that another page (or an
// earlier opening of this one) runs.
export interface QueuedApproval {
  id: string;
  command: string;
  destructive: boolean;
  sessionId?: string;
  jobId?: string;
}

// How long a new question ignores its answers, as browsers' permission
// prompts do: a key or click meant for something else is not a decision.
export const APPROVAL_ARM_MS = 750;

// Adds a question the page's own turn asked (or marks a listed one as its).
export function addOwnApproval(queue: QueuedApproval[], req: QueuedApproval, jobId: string): QueuedApproval[] {
  if (queue.some((q) => q.id === req.id)) return queue.map((q) => (q.id === req.id ? { ...q, ...req, jobId } : q));
  return [...queue, { ...req, jobId }];
}

// The backend's list of waiting questions merged in: new ones join the
// end; one that another page runs and that is no longer listed was answered
// or ended there. The page's own questions follow their streams instead.
export function mergeWaiting(queue: QueuedApproval[], listed: QueuedApproval[]): QueuedApproval[] {
  const ids = new Set(listed.map((p) => p.id));
  const kept = queue.filter((q) => q.jobId || ids.has(q.id));
  const known = new Set(kept.map((q) => q.id));
  const added = listed.filter((p) => p.id && p.command && !known.has(p.id)).map(({ id, command, destructive, sessionId }) => ({ id, command, destructive: !!destructive, ...(sessionId ? { sessionId } : {}) }));
  return kept.length === queue.length && !added.length ? queue : [...kept, ...added];
}

// The page's turn moved on past its wait (a step ran, or the turn ended):
// whatever it asked has been answered, here or elsewhere.
export function dropJobApprovals(queue: QueuedApproval[], jobId: string): QueuedApproval[] {
  return queue.some((q) => q.jobId === jobId) ? queue.filter((q) => q.jobId !== jobId) : queue;
}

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
  // When the page learned of it (its own count, see mergeWaiting).
  seen?: number;
}

// How long a new question ignores its answers, as browsers' permission
// prompts do: a key or click meant for something else is not a decision.
export const APPROVAL_ARM_MS = 750;

// The keys that press a focused button: Enter on its way down, Space on its
// way up. A press answers a question only when it began after the question
// took answers: a held key (it repeats) or one already down when the
// question came is not a decision. `down` and `up` say whether the key may
// reach the question's buttons.
export class AnswerKeys {
  private began = new Map<string, boolean>();
  down(key: string, repeat: boolean, armed: boolean): boolean {
    if (key !== "Enter" && key !== " ") return true;
    if (repeat) return false;
    this.began.set(key, armed);
    return armed;
  }
  up(key: string): boolean {
    if (key !== "Enter" && key !== " ") return true;
    const ok = this.began.get(key) === true;
    this.began.delete(key);
    return ok;
  }
}

// Adds a question the page's own turn asked (or marks a listed one as its).
export function addOwnApproval(queue: QueuedApproval[], req: QueuedApproval, jobId: string): QueuedApproval[] {
  if (queue.some((q) => q.id === req.id)) return queue.map((q) => (q.id === req.id ? { ...q, ...req, jobId } : q));
  return [...queue, { ...req, jobId }];
}

// How a list of waiting questions is merged in (see mergeWaiting).
export interface ListScope {
  // The list is the one a thread's live events carry: it speaks for that
  // thread's questions only.
  thread?: string;
  // The page's count when the list was asked for: it speaks only for the
  // questions the page knew of then (a list asked for before a question
  // came, and answered after the thread's live events brought it, does
  // not take it away). None: for every question.
  asOf?: number;
  // The page's count now, kept with the questions the list adds.
  now?: number;
}

// The backend's list of waiting questions merged in: new ones join the
// end; one that another page runs and that is no longer listed was answered
// or ended there. The page's own questions follow their streams instead.
export function mergeWaiting(queue: QueuedApproval[], listed: QueuedApproval[], scope: ListScope = {}): QueuedApproval[] {
  const { thread, asOf, now } = scope;
  const ids = new Set(listed.map((p) => p.id));
  const judged = (q: QueuedApproval) => (thread === undefined || q.sessionId === thread) && (asOf === undefined || (q.seen ?? 0) < asOf);
  const kept = queue.filter((q) => q.jobId || ids.has(q.id) || !judged(q));
  const known = new Set(kept.map((q) => q.id));
  const added = listed
    .filter((p) => p.id && p.command && !known.has(p.id))
    .map(({ id, command, destructive, sessionId = thread }) => ({
      id,
      command,
      destructive: !!destructive,
      ...(sessionId ? { sessionId } : {}),
      ...(now !== undefined ? { seen: now } : {}),
    }));
  return kept.length === queue.length && !added.length ? queue : [...kept, ...added];
}

// How often a page re-reads the waiting questions while it shows one that
// another page's turn asked: answered there, or ended with that page, it
// goes from this one too, also when no live events of the thread it waits
// in reach this page.
export const APPROVAL_RECHECK_MS = 4000;

// The page's turn moved on past its wait (a step ran, or the turn ended):
// whatever it asked has been answered, here or elsewhere.
export function dropJobApprovals(queue: QueuedApproval[], jobId: string): QueuedApproval[] {
  return queue.some((q) => q.jobId === jobId) ? queue.filter((q) => q.jobId !== jobId) : queue;
}

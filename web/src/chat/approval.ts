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

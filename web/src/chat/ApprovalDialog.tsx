import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, api, errorText } from "../api/client";
import { Dialog, InlineError } from "../components/common";
import { Quoted, WholeText } from "../components/WholeText";
import { APPROVAL_ARM_MS, AnswerKeys, type ApprovalDecision, type QueuedApproval } from "./approval";

// "Allow command?": an agent's question, so it is answered on purpose only.
// It shows above every view and leaves focus where the user has it (no key
// pressed there reaches it; F6 comes here), and for a short moment after it
// appears, or after focus comes into it, its answers do nothing: a key or
// click meant for something else is not a decision. `thread` names the
// thread it waits in when that is not the one on screen.
export function ApprovalDialog({ req, thread, onDone }: { req: QueuedApproval; thread?: string; onDone: (decision?: ApprovalDecision) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const armedRef = useRef(false);
  const armTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const arm = useCallback(() => {
    armedRef.current = false;
    setArmed(false);
    clearTimeout(armTimer.current);
    armTimer.current = setTimeout(() => {
      armedRef.current = true;
      setArmed(true);
    }, APPROVAL_ARM_MS);
  }, []);
  useEffect(() => {
    arm();
    return () => clearTimeout(armTimer.current);
  }, [arm]);
  // Enter and Space reach its buttons only when pressed after it took
  // answers (see AnswerKeys); a key held down when it came answers nothing.
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const keys = new AnswerKeys();
    const mine = (e: KeyboardEvent) => {
      const dialog = body.current?.closest("[role=dialog]");
      return !!dialog && e.target instanceof Node && dialog.contains(e.target);
    };
    const stop = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
    };
    // A press that began outside the question (in the composer, say) does
    // not answer it when it ends inside.
    const down = (e: KeyboardEvent) => {
      if (!keys.down(e.key, e.repeat, armedRef.current && mine(e)) && mine(e)) stop(e);
    };
    const up = (e: KeyboardEvent) => {
      if (!keys.up(e.key) && mine(e)) stop(e);
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
    };
  }, []);
  // Focus that comes in by a key (F6 from the composer) waits again; a
  // click on an answer is the answer, and its focus must not undo it.
  const byPointer = useRef(false);
  useEffect(() => {
    const pointer = () => (byPointer.current = true);
    const key = () => (byPointer.current = false);
    window.addEventListener("pointerdown", pointer, true);
    window.addEventListener("mousedown", pointer, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("pointerdown", pointer, true);
      window.removeEventListener("mousedown", pointer, true);
      window.removeEventListener("keydown", key, true);
    };
  }, []);
  const answer = async (decision: ApprovalDecision) => {
    if (!armedRef.current || busy) return;
    setBusy(true);
    try {
      await api.post("/api/commands/approve", { id: req.id, decision });
      onDone(decision);
    } catch (e) {
      setError(errorText(e));
      if (e instanceof ApiError && e.status === 404) setTimeout(onDone, 1500);
    } finally {
      setBusy(false);
    }
  };
  const waiting = !armed ? { "aria-disabled": true as const } : {};
  return (
    <Dialog
      title="Allow command?"
      onClose={() => void answer("reject")}
      dismissOnOverlay={false}
      leaveFocus
      onFocusEnter={() => !byPointer.current && arm()}
      footer={
        <>
          {/* Trusting the command for good stands apart, first in the
              footer: Tab from where the question starts (Allow once, the
              last) goes round to × before it, and Shift+Tab to Reject. */}
          {!req.destructive && (
            <button className="btn footer-apart" disabled={busy} {...waiting} onClick={() => void answer("allow")}>
              Always allow
            </button>
          )}
          {/* A destructive command starts on Reject: Enter must not run it. */}
          <button className="btn" disabled={busy} {...waiting} data-autofocus={req.destructive ? "" : undefined} onClick={() => void answer("reject")}>
            Reject
          </button>
          <button className="btn primary" disabled={busy} {...waiting} onClick={() => void answer("allow_once")}>
            Allow once
          </button>
        </>
      }
    >
      <div className="body" ref={body}>
        <span className="muted">The agent wants to run this command in the workspace:</span>
        <WholeText className="output approval-command" text={req.command} />
        {thread !== undefined && (thread ? <Quoted label="It waits in another thread:" text={thread} /> : <span className="muted">It waits in another thread.</span>)}
        {req.destructive && <span className="warn-text">This command looks destructive. It can only be allowed once.</span>}
        <InlineError error={error} />
      </div>
    </Dialog>
  );
}

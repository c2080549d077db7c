// The page's own yes/no question in place of the browser's confirm(): it
// looks like every other dialog, takes focus, and Escape answers no. Every
// destructive question of the page is asked here.
import { useEffect, useState, type ReactNode } from "react";
import { Dialog } from "./common";
import { WholeText } from "./WholeText";

export interface ConfirmOptions {
  title: string;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  // The answer destroys something: it is drawn red and, like every
  // destructive button of a dialog, does not start focused; the question
  // starts on Cancel, so Enter alone never performs it.
  danger?: boolean;
}

interface Pending extends ConfirmOptions {
  id: number;
  resolve: (yes: boolean) => void;
}

let show: ((p: Pending) => void) | null = null;
let nextId = 0;

// Asks and resolves with the answer; without a mounted ConfirmHost the
// answer is no, so nothing destructive happens unasked.
export function askConfirm(opts: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    if (!show) return resolve(false);
    show({ ...opts, id: ++nextId, resolve });
  });
}

export function ConfirmHost() {
  const [queue, setQueue] = useState<Pending[]>([]);
  useEffect(() => {
    show = (p) => setQueue((q) => [...q, p]);
    return () => {
      show = null;
    };
  }, []);
  const current = queue[0];
  if (!current) return null;
  const answer = (yes: boolean) => {
    current.resolve(yes);
    setQueue((q) => q.slice(1));
  };
  return (
    <Dialog
      key={current.id}
      title={current.title}
      onClose={() => answer(false)}
      footer={
        <>
          <button className="btn" onClick={() => answer(false)}>
            {current.cancelLabel ?? "Cancel"}
          </button>
          <button className={`btn primary ${current.danger ? "danger-fill" : ""}`} onClick={() => answer(true)}>
            {current.confirmLabel ?? "OK"}
          </button>
        </>
      }
    >
      {current.message !== undefined && <div className="body">{typeof current.message === "string" ? <span>{current.message}</span> : current.message}</div>}
    </Dialog>
  );
}

// Closing an editor tab whose edits are not saved.
export function confirmClose(name: string): Promise<boolean> {
  // The file's name is the folder's: shown whole, apart from the question's words.
  const message = (
    <>
      <WholeText text={name} />
      <p>This file has unsaved changes. They are lost when the tab closes.</p>
    </>
  );
  return askConfirm({ title: "Close without saving?", message, confirmLabel: "Close without saving", danger: true });
}

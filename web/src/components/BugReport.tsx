// The bug report form: a title and a description sent to the product
// service, with a few facts about the page attached.
import { useState } from "react";
import { api, errorText } from "../api/client";
import { useApp } from "../context";
import { Dialog, InlineError, Spinner } from "./common";

export function BugReportDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [attach, setAttach] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      const meta = attach ? { userAgent: navigator.userAgent, agents: app.agents.length, hasWorkspace: !!app.wsPath } : {};
      await api.post("/api/bug-report", { title: title.trim(), body: body.trim(), meta });
      app.toast("Thanks — the report was sent", "ok");
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title="Report a bug"
      onClose={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary" disabled={busy || !body.trim()} onClick={() => void send()}>
            {busy ? <Spinner /> : "Send report"}
          </button>
        </>
      }
    >
      <div className="body">
        <label className="field">
          <span>Title</span>
          <input className="text" aria-label="Bug title" value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="field">
          <span>What happened, and what did you expect?</span>
          <textarea className="text" rows={6} aria-label="Bug description" value={body} onChange={(e) => setBody(e.target.value)} />
        </label>
        <label className="check">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} /> Attach the browser version and whether a folder and agents are set up (no file contents, paths or keys)
        </label>
        <InlineError error={error} onClose={() => setError(null)} />
      </div>
    </Dialog>
  );
}

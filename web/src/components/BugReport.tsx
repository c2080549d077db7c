// The bug report form: a title and a description sent to the product
// service, with the current panel, the app version, the runtime status and
// the resource profile written into the report's body.
import { useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { AppRelease, RuntimeStatus } from "../api/types";
import { useApp } from "../context";
import { Dialog, InlineError, Spinner } from "./common";

export interface BugReportFacts {
  panel: string;
  version: string;
  runtime: string;
  profile: string;
}

// The lines that open a report's body; a fact that could not be read shows
// as "unknown".
export function bugReportFactsText(f: BugReportFacts): string {
  const v = (s: string) => s.trim() || "unknown";
  return `Panel: ${v(f.panel)}\nApp version: ${v(f.version)}\nRuntime: ${v(f.runtime)}\nResource profile: ${v(f.profile)}`;
}

// What goes out: the facts (when attached) before the user's description,
// and the current panel's id as the report's meta.
export function bugReportPayload(title: string, description: string, facts: BugReportFacts, attach: boolean) {
  const text = description.trim();
  return {
    title: title.trim(),
    body: attach ? `${bugReportFactsText(facts)}\n\n${text}` : text,
    meta: { panel: facts.panel },
  };
}

export function BugReportDialog({ onClose, panel }: { onClose: () => void; panel: string }) {
  const app = useApp();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [attach, setAttach] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState("");
  const [runtime, setRuntime] = useState("");
  useEffect(() => {
    let live = true;
    api
      .get<AppRelease>("/api/release")
      .then((r) => live && setVersion(r.version ?? ""))
      .catch(() => undefined);
    api
      .get<RuntimeStatus>("/api/runtime/status")
      .then((r) => live && setRuntime(r.status ?? ""))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  const profile = typeof app.config?.resources?.profile === "string" ? app.config.resources.profile : "";
  const facts: BugReportFacts = { panel, version, runtime, profile };
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.post("/api/bug-report", bugReportPayload(title, body, facts, attach));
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
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} /> Attach the current panel, app version, runtime status and resource profile (no file contents, paths or keys)
        </label>
        <InlineError error={error} onClose={() => setError(null)} />
      </div>
    </Dialog>
  );
}

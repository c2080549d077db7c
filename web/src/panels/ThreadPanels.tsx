// Panels about the open thread: its activity and its documents.
import { useCallback, useEffect, useState } from "react";
import { api, errorText, seg } from "../api/client";
import type { ActivityEvent } from "../api/types";
import { Empty, ErrorState, InlineError, Loading, MarkdownView, Splitter, formatBytes, timeAgo, useResource } from "../components/common";
import { useApp } from "../context";
import { onThreadChanged } from "../state/bus";
import { LAYOUT, readSize, writeSize } from "../state/storage";

// The thread's own records (session.json, activity.json, changes.json,
// loop progress) are the app's bookkeeping, not documents to read.
export function isDocument(name: string): boolean {
  return !/\.json$/i.test(name);
}

// The badge of an activity entry. Tool steps are all recorded as kind
// "file"; their title starts with what the step did ("Read", "Ran", ...).
const VERB_LABELS: Record<string, string> = {
  Read: "read",
  Listed: "list",
  Searched: "search",
  Grepped: "search",
  Counted: "search",
  Explored: "explore",
  Reviewed: "git",
  Calculated: "calc",
  Wrote: "edit",
  Proposed: "edit",
  Deleted: "delete",
  Replaced: "edit",
  Ran: "run",
  Rejected: "rejected",
  Refused: "refused",
  Verified: "test",
  Working: "tool",
};

export function activityLabel(e: Pick<ActivityEvent, "kind" | "title">): string {
  if (e.kind === "file") {
    const words = e.title.trim().split(/\s+/);
    if (words[0] === "Proposed" && words[1] === "deleting") return "delete";
    return VERB_LABELS[words[0] ?? ""] ?? "tool";
  }
  if (e.kind === "test" && /^Command: /.test(e.title)) return "command";
  return e.kind || "event";
}

// A command the user turned down, or the program refused, ran nothing: it
// reads as the chat's step does, not as a success.
export function activityBadgeClass(status: string | undefined): string {
  if (status === "success") return "ok";
  if (status === "failed" || status === "error") return "err";
  if (status === "rejected" || status === "refused") return "warn";
  return "";
}

function useThreadReload(load: () => void, sessionId: string) {
  useEffect(() => onThreadChanged((id) => id === sessionId && load()), [load, sessionId]);
}

export function ActivityPanel() {
  const app = useApp();
  const sid = app.sessionId;
  const {
    data: events,
    setData: setEvents,
    error,
    load,
  } = useResource(() => (sid ? api.get<{ events: ActivityEvent[] | null; markdown: string }>(`/api/sessions/${seg(sid)}/activity`).then((r) => r.events ?? []) : null), [sid]);
  useEffect(() => {
    setEvents(null);
    void load();
  }, [load]);
  useThreadReload(load, sid);

  if (!sid) return <Empty title="No thread open">Activity of a thread shows here: tool steps, commands and tests.</Empty>;
  if (error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!events) return <Loading />;
  if (!events.length) return <Empty title="No activity yet" />;
  return (
    <div className="panel">
      {events
        .slice()
        .reverse()
        .map((e) => (
          <div key={e.id} className="list-row" title={e.detail}>
            <span className={`badge ${activityBadgeClass(e.status)}`} title={e.kind}>
              {e.status === "rejected" || e.status === "refused" ? "⊘ " : ""}
              {activityLabel(e)}
            </span>
            <span className="truncate grow">{e.title}</span>
            {e.files?.[0] && (
              <button className="btn small" onClick={() => app.editor.openFile(e.files![0])}>
                {e.files[0].split("/").pop()}
              </button>
            )}
            <span className="faint" style={{ fontSize: 11 }}>
              {timeAgo(e.timestamp)}
            </span>
          </div>
        ))}
    </div>
  );
}

// What git holds of the thread's documents: what changed, else whether
// they are committed or left out of git by the folder's .gitignore.
export function docsGitNote(g: { status: string; ignored?: boolean }): string {
  if (g.status.trim()) return g.status.trim();
  return g.ignored ? "thread documents are not in git: the folder's .gitignore leaves them out" : "thread documents are committed";
}

export function DocsPanel() {
  const app = useApp();
  const sid = app.sessionId;
  const [docs, setDocs] = useState<{ name: string; content: string }[] | null>(null);
  const [files, setFiles] = useState<{ name: string; size: number }[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [gitStatus, setGitStatus] = useState<{ gitAvailable: boolean; status: string; ignored?: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [height, setHeight] = useState(() => readSize(LAYOUT.preview));
  const [commitMsg, setCommitMsg] = useState("");

  const load = useCallback(async () => {
    if (!sid) return;
    try {
      const [d, f, g] = await Promise.all([
        api.get<{ docs: { name: string; content: string }[] | null }>(`/api/sessions/${seg(sid)}/docs`),
        api.get<{ files: { name: string; size: number }[] | null }>(`/api/sessions/${seg(sid)}/files`),
        api.get<{ gitAvailable: boolean; status: string; ignored?: boolean }>(`/api/sessions/${seg(sid)}/docs/status`).catch(() => null),
      ]);
      setDocs(d.docs ?? []);
      setFiles((f.files ?? []).filter((x) => isDocument(x.name)));
      setGitStatus(g);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [sid]);
  useEffect(() => {
    setDocs(null);
    setSelected(null);
    setPreview(null);
    void load();
  }, [load]);
  useThreadReload(load, sid);

  const open = async (name: string) => {
    setSelected(name);
    const doc = docs?.find((d) => d.name === name);
    if (doc) return setPreview(doc.content);
    try {
      const r = await api.get<{ found: boolean; content: string }>(`/api/sessions/${seg(sid)}/preview`, { scope: "session", path: name });
      setPreview(r.found ? r.content : "(file not found)");
    } catch (e) {
      setPreview(errorText(e));
    }
  };

  const commit = async () => {
    try {
      const r = await api.post<{ output: string }>(`/api/sessions/${seg(sid)}/commit`, { message: commitMsg });
      app.toast(r.output?.trim() || "Committed", "ok");
      setCommitMsg("");
      void load();
      app.requestGitRefresh();
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (!sid) return <Empty title="No thread open">A thread's documents (goal, plan, notes) show here.</Empty>;
  if (!docs && !error) return <Loading />;
  const autoCommit = app.config?.docs.autoCommit;
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <InlineError error={error} onClose={() => setError(null)} />
      <div className="scroll grow">
        {(docs ?? []).length === 0 && files.length === 0 && <Empty title="No documents yet" />}
        {files.map((f) => (
          <button key={f.name} type="button" className={`list-row clickable ${selected === f.name ? "selected" : ""}`} aria-pressed={selected === f.name} onClick={() => void open(f.name)}>
            <span className="mono grow truncate">{f.name}</span>
            <span className="faint">{formatBytes(f.size)}</span>
          </button>
        ))}
      </div>
      {gitStatus?.gitAvailable && (
        <div className="panel-toolbar docs-git" style={{ borderTop: "1px solid var(--border)" }}>
          {/* Wrapped, never cut: at any width the note says all of it. */}
          <span className="faint mono grow docs-note">{docsGitNote(gitStatus)}</span>
          {gitStatus.status.trim() && (
            <>
              <input className="text" placeholder="Commit message (optional)" value={commitMsg} onChange={(e) => setCommitMsg(e.target.value)} />
              <button className="btn small" onClick={() => void commit()} title={autoCommit ? "Auto-commit is on in Settings" : undefined}>
                Commit docs
              </button>
            </>
          )}
        </div>
      )}
      {preview !== null && (
        <>
          <Splitter dir="h" sign={-1} value={height} onChange={(v, done) => setHeight(done ? writeSize(LAYOUT.preview, v) : Math.min(360, Math.max(80, v)))} />
          <div className="scroll pad" style={{ height, flex: "none", background: "var(--bg)" }}>
            {selected?.endsWith(".md") ? <MarkdownView text={preview} /> : <pre className="mono">{preview}</pre>}
          </div>
        </>
      )}
    </div>
  );
}

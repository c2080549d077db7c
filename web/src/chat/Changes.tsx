// The pending changes of one thread: diffs, and keep, undo or discard by
// set, by path or for the whole thread.
import { useEffect, useRef, useState } from "react";
import { api, errorText, seg } from "../api/client";
import { diffStats, parseListingDiff } from "../api/diff";
import { DiffRows } from "../components/DiffRows";
import type { LeftFile, PendingChangeSet, PendingFileChange } from "../api/types";
import { Empty, InlineError, Loading, timeAgo, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { refreshCleanModels } from "../editor/EditorArea";
import { changesChanged, onChangesChanged } from "../state/bus";
import { askConfirm } from "../components/confirm";
import { PathLabel } from "../components/PathLabel";
import { UndoLeftNote } from "../components/UndoLeftNote";

// Undo writes a file back only while it holds what the keep wrote.
export const UNDO_ALL_MESSAGE =
  "The files this thread's kept changes wrote go back to how they were before. A file changed since it was kept (by you or another program) is left as it is, and you will be told which.";

function typeBadge(t: string) {
  const cls = t === "created" ? "ok" : t === "deleted" ? "err" : "accent";
  return <span className={`badge ${cls}`}>{t}</span>;
}

export function ChangesView({ sessionId, compact }: { sessionId: string; compact?: boolean }) {
  const app = useApp();
  const {
    data: sets,
    setData: setSets,
    error,
    setError,
    load,
  } = useResource(() => (sessionId ? api.get<{ changes: PendingChangeSet[] | null }>(`/api/sessions/${seg(sessionId)}/changes`).then((r) => r.changes ?? []) : null), [sessionId]);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [showHistory, setShowHistory] = useState(false);
  // The files the last undo left as they were (changed since the keep).
  const [left, setLeft] = useState<LeftFile[]>([]);

  useEffect(() => {
    setSets(null);
    void load();
  }, [load, app.changesTick]);
  // A diff tab kept or undid one of these, or the thread's events said they
  // changed. One read at a time, and one more for what was said meanwhile:
  // the list never ends older than the last word.
  const reading = useRef<{ load: typeof load; again: boolean } | null>(null);
  useEffect(
    () =>
      onChangesChanged((sid) => {
        if (sid !== sessionId) return;
        if (reading.current?.load === load) {
          reading.current.again = true;
          return;
        }
        const mine = { load, again: false };
        reading.current = mine;
        void (async () => {
          do {
            mine.again = false;
            await load();
          } while (mine.again && reading.current === mine);
          if (reading.current === mine) reading.current = null;
        })();
      }),
    [load, sessionId],
  );

  const act = async (what: string, path: string, body?: unknown) => {
    setBusy(true);
    setError(null);
    setLeft([]);
    try {
      const r = await api.post<{ changes?: PendingChangeSet[] | null; left?: LeftFile[] | null } & Partial<PendingChangeSet>>(`/api/sessions/${seg(sessionId)}/changes/${path}`, body);
      if (r && "changes" in r) setSets(r.changes ?? []);
      else await load();
      if (what === "undo") setLeft(r?.left ?? []);
      if (what !== "discard") {
        await refreshCleanModels(app.editor.openFilePaths(), app.editor);
        app.requestGitRefresh();
      }
      changesChanged(sessionId);
    } catch (e) {
      setError(errorText(e));
      await load();
    } finally {
      setBusy(false);
    }
  };

  if (!sessionId) return <Empty title="No thread">Start a chat to see the changes it proposes.</Empty>;
  if (!sets && !error) return <Loading text="Loading changes…" />;
  const pending = (sets ?? []).filter((s) => s.status === "pending" && (s.files?.length ?? 0) > 0);
  const kept = (sets ?? []).filter((s) => s.status === "kept");
  const history = (sets ?? []).filter((s) => s.status !== "pending");
  const pendingFiles = pending.reduce((n, s) => n + (s.files?.length ?? 0), 0);

  const renderFile = (set: PendingChangeSet, f: PendingFileChange) => {
    const key = `${set.id}:${f.path}`;
    const rows = parseListingDiff(f.diff);
    const stats = diffStats(rows);
    const isOpen = open[key] ?? (!compact && set.status === "pending");
    return (
      <div key={key} className="change-file">
        <div className="head" onClick={() => setOpen((o) => ({ ...o, [key]: !isOpen }))}>
          <Icon name={isOpen ? "chevron-down" : "chevron"} size={12} />
          <PathLabel path={f.path} className="grow" />
          {typeBadge(f.changeType)}
          {set.status === "undone" && f.undoLeft && (
            <span className="badge warn" title={f.undoLeft}>
              left
            </span>
          )}
          <span className="ok-text" style={{ fontSize: 11 }}>+{stats.added}</span>
          <span className="err-text" style={{ fontSize: 11 }}>-{stats.removed}</span>
          <span className="row actions" style={{ gap: 0 }} onClick={(e) => e.stopPropagation()}>
            <button className="icon-btn" title="Open side by side" onClick={() => app.editor.openChange(sessionId, set.id, f.path, f.before ?? "", f.after ?? "", f.changeType)}>
              <Icon name="split" size={13} />
            </button>
            {set.status === "pending" && (
              <>
                <button className="icon-btn" title="Keep this file" disabled={busy} onClick={() => void act("keep", "keep-path", { path: f.path })}>
                  <Icon name="check" size={13} />
                </button>
                <button className="icon-btn" title="Discard this file" disabled={busy} onClick={() => void act("discard", "discard-path", { path: f.path })}>
                  <Icon name="x" size={13} />
                </button>
              </>
            )}
            {set.status === "kept" && (
              <button className="icon-btn" title="Undo this file" disabled={busy} onClick={() => void act("undo", "undo-path", { path: f.path })}>
                <Icon name="undo" size={13} />
              </button>
            )}
          </span>
        </div>
        {isOpen && <DiffRows rows={rows} />}
      </div>
    );
  };

  const renderSet = (set: PendingChangeSet) => (
    <div key={set.id} className="change-set">
      <div className="head">
        <span className={`badge ${set.status === "pending" ? "warn" : set.status === "kept" ? "ok" : ""}`}>{set.status}</span>
        <span className="faint" style={{ fontSize: 11 }}>
          {set.files?.length ?? 0} file(s) · {timeAgo(set.createdAt)}
        </span>
        <span className="grow" />
        {set.status === "pending" && (
          <button className="btn small primary" disabled={busy} onClick={() => void act("keep", `${seg(set.id)}/keep`)}>
            Keep
          </button>
        )}
        {set.status === "kept" && (
          <button className="btn small" disabled={busy} onClick={() => void act("undo", `${seg(set.id)}/undo`)}>
            Undo
          </button>
        )}
      </div>
      {(set.files ?? []).map((f) => renderFile(set, f))}
    </div>
  );

  return (
    <div className="col" style={{ gap: 0 }}>
      <InlineError error={error} onClose={() => setError(null)} />
      <UndoLeftNote left={left} onClose={() => setLeft([])} />
      <div className="row pad changes-summary" style={{ paddingBottom: 2 }}>
        <span className="muted grow" style={{ fontSize: 12 }}>
          {pendingFiles ? `${pendingFiles} pending file change(s)` : "Nothing pending"}
        </span>
        {pendingFiles > 0 && (
          <>
            <button className="btn small primary" disabled={busy} onClick={() => void act("keep", "keep-all")}>
              Keep all
            </button>
            <button className="btn small" disabled={busy} onClick={() => void askConfirm({ title: "Discard all pending changes?", message: "Every pending change of this thread is dropped.", confirmLabel: "Discard all", danger: true }).then((yes) => {
              if (yes) void act("discard", "discard-all");
            })}>
              Discard all
            </button>
          </>
        )}
        {kept.length > 0 && (
          <button className="btn small" disabled={busy} onClick={() => void askConfirm({ title: "Undo all kept changes?", message: UNDO_ALL_MESSAGE, confirmLabel: "Undo all", danger: true }).then((yes) => {
              if (yes) void act("undo", "undo-all");
            })}>
            Undo all
          </button>
        )}
      </div>
      {pending.map(renderSet)}
      {history.length > 0 && (
        <div className="pad" style={{ paddingTop: 2 }}>
          <button className="btn small" onClick={() => setShowHistory((v) => !v)}>
            {showHistory ? "Hide" : "Show"} history ({history.length})
          </button>
        </div>
      )}
      {showHistory && history.slice().reverse().map(renderSet)}
    </div>
  );
}

// The pending changes of one thread: diffs, and keep, undo or discard by
// set, by path or for the whole thread.
import { useEffect, useRef, useState } from "react";
import { api, errorText, seg } from "../api/client";
import { diffStats, parseListingDiff } from "../api/diff";
import { DiffRows } from "../components/DiffRows";
import type { ChangesReply, InterruptedJournal, LeftFile, PendingChangeSet, PendingFileChange, RecoveredJournal, RestoreStep } from "../api/types";
import { Empty, InlineError, Loading, timeAgo, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { refreshCleanModels } from "../editor/EditorArea";
import { changesChanged, onChangesChanged } from "../state/bus";
import { askConfirm } from "../components/confirm";
import { PathLabel } from "../components/PathLabel";
import { UndoLeftNote } from "../components/UndoLeftNote";
import { Quoted, Visible } from "../components/WholeText";

// Undo writes a file back only while it holds what the keep wrote.
export const UNDO_ALL_MESSAGE =
  "The files this thread's kept changes wrote go back to how they were before. A file changed since it was kept (by you or another program) is left as it is, and you will be told which.";

// What putting the originals back does to one file.
const RESTORE_ACTION: Record<RestoreStep["action"], string> = {
  "put back": "its original text is written back",
  removed: "removed (the change that was cut short created it)",
  left: "left as it is (it changed since, or cannot be reached)",
};

// The question before the originals of a cut-short keep or undo are put
// back: where they come from, and every file with what happens to it.
export function restoreQuestion(j: InterruptedJournal) {
  return (
    <div className="col" style={{ gap: 6 }}>
      <Quoted label="From the journal:" text={j.journal} />
      <span>A file is written back only while it still holds what the keep or undo that was cut short wrote there.</span>
      {j.source === "workspace" && <span className="warn-text">This journal lies in the workspace: an earlier version left it there, or it came with the folder. Put the files back only if you expect these changes.</span>}
      <ul style={{ margin: 0, paddingLeft: 18, maxHeight: 240, overflow: "auto" }} data-testid="restore-files">
        {j.files.map((f) => (
          <li key={f.path}>
            <Visible className="mono" text={f.path} />: {RESTORE_ACTION[f.action]}
          </li>
        ))}
      </ul>
    </div>
  );
}

// A keep or undo of the thread that was cut short and waits for the user.
function InterruptedNote({ j, busy, onRestore }: { j: InterruptedJournal; busy: boolean; onRestore: () => void }) {
  const n = j.files.length;
  return (
    <div className="inline-note interrupted" role="alert" data-testid="interrupted">
      <div>
        A keep or undo of this thread was cut short: {n === 1 ? "1 file does" : `${n} files do`} not hold {n === 1 ? "its" : "their"} original text. Until the originals are put back, the changes it holds read "interrupted" and cannot be kept, undone or discarded.
      </div>
      <div className="faint" style={{ fontSize: 11, marginTop: 2 }}>
        Journal <span className="mono" style={{ overflowWrap: "anywhere" }}>{j.journal}</span>: {j.reason}.
      </div>
      <div className="row" style={{ marginTop: 4 }}>
        <button className="btn small primary" disabled={busy} onClick={onRestore}>
          Put the originals back…
        </button>
      </div>
    </div>
  );
}

// A keep or undo cut short that the start rolled back by itself.
function RecoveredNote({ r, onClose }: { r: RecoveredJournal; onClose: () => void }) {
  const n = r.restored.length;
  return (
    <div className="inline-note" role="status" data-testid="recovered">
      <div className="row">
        <span className="grow">
          A keep or undo of this thread was cut short and has been rolled back: {n === 1 ? "1 file" : `${n} files`} put back
          {r.left.length ? `; ${r.left.length === 1 ? "1 file was" : `${r.left.length} files were`} left as ${r.left.length === 1 ? "it is" : "they are"}, because ${r.left.length === 1 ? "it" : "they"} changed since:` : "."}
        </span>
        <button className="icon-btn" onClick={onClose} title="Dismiss">
          <Icon name="close" size={14} />
        </button>
      </div>
      {r.left.length > 0 && (
        <ul style={{ margin: "4px 0 0", paddingLeft: 18 }}>
          {r.left.map((l) => (
            <li key={l.path}>
              <span className="mono">{l.path}</span>: {l.reason}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function typeBadge(t: string) {
  const cls = t === "created" ? "ok" : t === "deleted" ? "err" : "accent";
  return <span className={`badge ${cls}`}>{t}</span>;
}

export function ChangesView({ sessionId, compact }: { sessionId: string; compact?: boolean }) {
  const app = useApp();
  const { data, setData, error, setError, load } = useResource(() => (sessionId ? api.get<ChangesReply>(`/api/sessions/${seg(sessionId)}/changes`) : null), [sessionId]);
  const sets = data ? (data.changes ?? []) : null;
  const interrupted = data?.interrupted ?? [];
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [showHistory, setShowHistory] = useState(false);
  // The files the last undo left as they were (changed since the keep).
  const [left, setLeft] = useState<LeftFile[]>([]);
  const [leftBy, setLeftBy] = useState<"undo" | "restore">("undo");
  // An action's button goes away with what it acted on (Keep all leaves
  // nothing to keep): focus that was on it comes to the summary, which
  // says what is left, instead of falling to the page's body.
  const view = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLSpanElement>(null);
  const focusBack = useRef(false);
  useEffect(() => {
    // (While the list reloads, the summary waits to be drawn again.)
    if (busy || !focusBack.current || !summary.current) return;
    focusBack.current = false;
    const at = document.activeElement;
    if (!at || at === document.body || !at.isConnected) summary.current?.focus();
  });

  useEffect(() => {
    setData(null);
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
    focusBack.current = !!view.current?.contains(document.activeElement);
    setBusy(true);
    setError(null);
    setLeft([]);
    try {
      const r = await api.post<Partial<ChangesReply> & Partial<PendingChangeSet>>(`/api/sessions/${seg(sessionId)}/changes/${path}`, body);
      // Putting originals back answers with the whole list and what still
      // waits; the other list routes with the sets only.
      if (what === "restore") setData(r as ChangesReply);
      else if (r && "changes" in r) setData((d) => ({ changes: r.changes ?? [], interrupted: d?.interrupted, recovered: null }));
      else await load();
      if (what === "undo" || what === "restore") {
        setLeftBy(what);
        setLeft(r?.left ?? []);
      }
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
  const held = (s: PendingChangeSet) => s.status === "interrupted";
  const pending = (sets ?? []).filter((s) => (s.status === "pending" && (s.files?.length ?? 0) > 0) || held(s));
  const kept = (sets ?? []).filter((s) => s.status === "kept");
  const history = (sets ?? []).filter((s) => s.status !== "pending" && !held(s));
  // While a cut-short keep or undo holds sets, the routes over all sets
  // would change them and are refused: they are not offered.
  const waiting = interrupted.length > 0;
  const restore = (j: InterruptedJournal) =>
    void askConfirm({ title: "Put the originals back?", message: restoreQuestion(j), confirmLabel: "Put them back", danger: true }).then((yes) => {
      if (yes) void act("restore", "restore-interrupted", { journal: j.id });
    });
  const pendingFiles = pending.filter((s) => !held(s)).reduce((n, s) => n + (s.files?.length ?? 0), 0);

  const renderFile = (set: PendingChangeSet, f: PendingFileChange) => {
    const key = `${set.id}:${f.path}`;
    const rows = parseListingDiff(f.diff);
    const stats = diffStats(rows);
    const isOpen = open[key] ?? (!compact && set.status === "pending");
    return (
      <div key={key} className="change-file">
        <div className="head" onClick={() => setOpen((o) => ({ ...o, [key]: !isOpen }))}>
          <button
            type="button"
            className="icon-btn fold-chevron"
            aria-expanded={isOpen}
            aria-label={`Diff of ${f.path}`}
            onClick={(e) => {
              e.stopPropagation();
              setOpen((o) => ({ ...o, [key]: !isOpen }));
            }}
          >
            <Icon name={isOpen ? "chevron-down" : "chevron"} size={12} />
          </button>
          <PathLabel path={f.path} className="grow" />
          {typeBadge(f.changeType)}
          {f.through && (
            <span className="badge" title={`The path goes through a link: the change was written at ${f.through}`}>
              via link
            </span>
          )}
          {set.status === "undone" && f.undoLeft && (
            <span className="badge warn" title={f.undoLeft}>
              left
            </span>
          )}
          <span className="ok-text" style={{ fontSize: 11 }}>+{stats.added}</span>
          <span className="err-text" style={{ fontSize: 11 }}>-{stats.removed}</span>
          <span className="row actions" style={{ gap: 0 }} onClick={(e) => e.stopPropagation()}>
            <button className="icon-btn" title="Open side by side" aria-label={`Open ${f.path} side by side`} onClick={() => app.editor.openChange(sessionId, set.id, f.path, f.before ?? "", f.after ?? "", f.changeType)}>
              <Icon name="split" size={13} />
            </button>
            {set.status === "pending" && (
              <>
                <button className="icon-btn" title="Keep this file" aria-label={`Keep ${f.path}`} disabled={busy} onClick={() => void act("keep", "keep-path", { path: f.path })}>
                  <Icon name="check" size={13} />
                </button>
                <button className="icon-btn" title="Discard this file" aria-label={`Discard ${f.path}`} disabled={busy} onClick={() => void act("discard", "discard-path", { path: f.path })}>
                  <Icon name="x" size={13} />
                </button>
              </>
            )}
            {set.status === "kept" && (
              <button className="icon-btn" title="Undo this file" aria-label={`Undo ${f.path}`} disabled={busy} onClick={() => void act("undo", "undo-path", { path: f.path })}>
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
        <span className={`badge ${set.status === "pending" || set.status === "interrupted" ? "warn" : set.status === "kept" ? "ok" : ""}`}>{set.status}</span>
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
    <div className="col" style={{ gap: 0 }} ref={view}>
      <InlineError error={error} onClose={() => setError(null)} />
      <UndoLeftNote left={left} onClose={() => setLeft([])} headline={leftBy === "restore" ? `Putting the originals back left ${left.length === 1 ? "1 file as it is, because it" : `${left.length} files as they are, because they`} changed since:` : undefined} />
      {interrupted.map((j) => (
        <InterruptedNote key={j.id} j={j} busy={busy} onRestore={() => restore(j)} />
      ))}
      {(data?.recovered ?? []).map((r) => (
        <RecoveredNote key={r.id} r={r} onClose={() => setData((d) => (d ? { ...d, recovered: (d.recovered ?? []).filter((x) => x.id !== r.id) } : d))} />
      ))}
      <div className="row pad changes-summary" style={{ paddingBottom: 2 }}>
        <span className="muted grow" style={{ fontSize: 12 }} ref={summary} tabIndex={-1}>
          {pendingFiles ? `${pendingFiles} pending file change(s)` : "Nothing pending"}
        </span>
        {pendingFiles > 0 && !waiting && (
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
        {kept.length > 0 && !waiting && (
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

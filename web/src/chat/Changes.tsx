// The pending changes of one thread: diffs, and keep, undo or discard by
// set, by path or for the whole thread.
import { useEffect, useRef, useState } from "react";
import { api, errorText, seg } from "../api/client";
import { diffStats, parseListingDiff } from "../api/diff";
import { DiffRows } from "../components/DiffRows";
import type { ChangesReply, InterruptedJournal, LeftFile, PendingChangeSet, PendingFileChange, RecoveredJournal, RestoreFile, RestorePreview, UndoStep } from "../api/types";
import { Empty, InlineError, Loading, timeAgo, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { refreshCleanModels } from "../editor/EditorArea";
import { changesChanged, onChangesChanged } from "../state/bus";
import { askConfirm } from "../components/confirm";
import { PathLabel } from "../components/PathLabel";
import { UndoLeftNote } from "../components/UndoLeftNote";
import { WholeText } from "../components/WholeText";
import { splitLinksSaid } from "../components/splitLinks";

// Undo writes a file back only while it holds what the keep wrote.
export const UNDO_ALL_MESSAGE =
  "The files this thread's kept changes wrote go back to how they were before. A file changed since it was kept (by you or another program) is left as it is, and you will be told which.";

const UNDO_SAYS: Record<UndoStep["action"], string> = {
  "put back": "its text from before the keep is written back",
  "made again": "made again (the keep deleted it)",
  removed: "removed (the keep created it)",
  left: "left as it is",
};

// The question before Undo all: every file it writes back or removes, and
// those that hold work committed to git, which undoing reverts in the
// working tree.
export function undoAllQuestion(files: UndoStep[]) {
  const committed = files.filter((f) => f.committed);
  return (
    <div className="col" style={{ gap: 6 }}>
      <span>{UNDO_ALL_MESSAGE}</span>
      {committed.length > 0 && (
        <span className="warn-text" data-testid="undo-committed">
          {committed.length === 1 ? "1 file holds" : `${committed.length} files hold`} work you committed (git): undoing writes back what {committed.length === 1 ? "it" : "they"} held before the keep, so the commit's work is reverted in your files (the commit itself stays, and the undo shows as changes to commit).
        </span>
      )}
      <ul style={{ margin: 0, paddingLeft: 18, maxHeight: 240, overflow: "auto" }} data-testid="undo-files">
        {files.map((f) => (
          <li key={f.path}>
            <WholeText text={f.path} className="inline" />: {UNDO_SAYS[f.action]}
            {f.action === "left" && f.reason ? ` (${f.reason})` : ""}
            {f.committed && <span className="badge warn" style={{ marginLeft: 6 }}>committed</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

// Permission bits as they are written: "0755".
export function modeText(mode: number): string {
  return `0${(mode & 0o7777).toString(8).padStart(3, "0")}`;
}

// What putting back writes at one file, in a sentence; the journal's text
// itself follows as a difference from the file as it is now.
function restoreSays(f: RestoreFile): string {
  if (f.action === "left") return "left as it is (it changed since, or cannot be reached): nothing is written";
  if (f.was === "missing") return "removed (the change that was cut short created it)";
  if (f.was === "link") return "made a link again, holding the journal's text:";
  const mode = modeText(f.mode);
  const modeNote = f.now === "file" && f.nowMode !== f.mode ? ` (it has ${modeText(f.nowMode)} now)` : "";
  const exec = f.mode & 0o111 ? ", which lets it run as a program" : "";
  return `the journal's text is written back (${f.size} bytes), with mode ${mode}${exec}${modeNote}:`;
}

// The question before the originals of a cut-short keep or undo are put
// back: where they come from, and for every file what is written there:
// the journal's text as a difference from the file as it is now, and its
// mode. Every character the journal supplies shows, hidden ones escaped.
export function restoreQuestion(p: RestorePreview) {
  return (
    <div className="col" style={{ gap: 6 }}>
      <span>
        From the journal <WholeText text={p.journal} className="inline" />. What is written is the journal's text: whoever wrote the journal chose it. A file is written back only while it still holds what the keep or undo that was cut short wrote there.
      </span>
      {p.source === "workspace" && <span className="warn-text">This journal lies in the workspace: an earlier version left it there, or it came with the folder. Put the files back only if you expect these changes.</span>}
      <ul style={{ margin: 0, paddingLeft: 18, maxHeight: 360, overflow: "auto" }} data-testid="restore-files">
        {p.files.map((f) => (
          <li key={f.path} data-testid="restore-file">
            <WholeText text={f.path} className="inline" />: {restoreSays(f)}
            {f.action !== "left" && f.was === "link" && <WholeText text={f.link ?? ""} />}
            {f.action !== "left" && f.was === "file" && f.binary && <div className="warn-text">The journal's text is not text ({f.size} bytes): it cannot be shown here.</div>}
            {f.action !== "left" && f.was === "file" && f.nowBinary && <div className="faint">The file holds no text now; the whole of the journal's text is shown as added.</div>}
            {f.action !== "left" && f.was === "file" && !f.binary && <DiffRows rows={parseListingDiff(f.diff)} visible />}
            {f.action !== "left" && f.cut && <div className="warn-text">Only part of it is shown here: putting back writes the whole of the journal's text.</div>}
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
  // The question shows what the journal would write; the answer names the
  // journal (by its hash) that was shown, so a journal changed since is
  // refused rather than written.
  const restore = async (j: InterruptedJournal) => {
    setError(null);
    let p: RestorePreview;
    try {
      p = await api.get<RestorePreview>(`/api/sessions/${seg(sessionId)}/changes/restore-interrupted?journal=${encodeURIComponent(j.id)}`);
    } catch (e) {
      setError(errorText(e));
      await load();
      return;
    }
    if (await askConfirm({ title: "Put the originals back?", message: restoreQuestion(p), confirmLabel: "Put them back", danger: true })) {
      void act("restore", "restore-interrupted", { journal: p.id });
    }
  };
  const pendingFiles = pending.filter((s) => !held(s)).reduce((n, s) => n + (s.files?.length ?? 0), 0);
  // The question names every file undo would write and says which hold
  // committed work; undo still writes only a file that holds what its keep
  // wrote.
  const undoAll = async () => {
    setError(null);
    let files: UndoStep[];
    try {
      files = (await api.get<{ files: UndoStep[] }>(`/api/sessions/${seg(sessionId)}/changes/undo-all`)).files ?? [];
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (await askConfirm({ title: "Undo all kept changes?", message: undoAllQuestion(files), confirmLabel: "Undo all", danger: true })) {
      void act("undo", "undo-all");
    }
  };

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
          {!!f.splitLinks && (
            <span className="badge warn" title={splitLinksSaid(f.path, f.splitLinks)}>
              split a link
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
        <InterruptedNote key={j.id} j={j} busy={busy} onRestore={() => void restore(j)} />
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
          <button className="btn small" disabled={busy} onClick={() => void undoAll()}>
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

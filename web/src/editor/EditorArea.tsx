import { useCallback, useEffect, useId, useRef, useState } from "react";
import { api, errorText, seg } from "../api/client";
import type { LeftFile, PendingChangeSet, Preview } from "../api/types";
import { fileChangeState, type ChangeStatus, type FileChangeState } from "../chat/changeState";
import { changesChanged, onChangesChanged } from "../state/bus";
import { parseUnifiedDiff } from "../api/diff";
import { Empty, ErrorState, InlineError, Loading, MarkdownView, Splitter } from "../components/common";
import { DiffRows } from "../components/DiffRows";
import { splitLinksSaid } from "../components/splitLinks";
import { Icon } from "../components/Icon";
import { UndoLeftNote } from "../components/UndoLeftNote";
import { useApp } from "../context";
import { LAYOUT, readSize, writeSize } from "../state/storage";
import { MergeView } from "./MergeView";
import { disposeModel, getOrCreateModel, installImportLinks, installInlineCompletions, languageFor, modelUri, monaco, passTabOnKeyboardArrival, pathFromUri } from "./monaco";
import { fileTabId, useEditorState, type EditorState, type EditorStore, type Tab } from "./store";
import { confirmClose } from "../components/confirm";
import { FOCUS_EXIT_HINT, describeFocusExit, regionAround } from "../components/focusExit";
import { tabProps } from "../components/tabKeys";

interface FileMeta {
  kind: Preview["kind"];
  reason?: string;
  truncated?: boolean;
  language: string;
  savedVersion: number;
}

const metas = new Map<string, FileMeta>();
let activeEditor: monaco.editor.ICodeEditor | null = null;

export function getActiveCodeEditor(): monaco.editor.ICodeEditor | null {
  return activeEditor;
}

function tabTitle(t: Tab): string {
  const base = (p: string) => p.split("/").pop() || p;
  switch (t.kind) {
    case "file":
      return base(t.path);
    case "gitDiff":
      return `${base(t.path)} (${t.category})`;
    case "merge":
      return `${base(t.path)} (merge)`;
    case "change":
      return `${base(t.path)} (change)`;
  }
}

// Each tab's tooltip also says how the keyboard leaves its editor.
function tabTooltip(t: Tab): string {
  return `${tabSubject(t)} — ${FOCUS_EXIT_HINT}`;
}

function tabSubject(t: Tab): string {
  switch (t.kind) {
    case "file":
      return t.path;
    case "gitDiff":
      return `${t.repo ? t.repo + "/" : ""}${t.path} — ${t.category} changes`;
    case "merge":
      return `${t.repo ? t.repo + "/" : ""}${t.path} — merge conflict`;
    case "change":
      return `${t.path} — proposed ${t.changeType} change`;
  }
}

export function EditorArea() {
  const app = useApp();
  const { editor: store } = app;
  const st = useEditorState(store);
  const active = st.tabs.find((t) => t.id === st.activeId) ?? null;

  useEffect(() => {
    installImportLinks(async (candidates) => {
      for (const p of candidates) {
        try {
          const info = await api.get<{ kind: string }>("/api/workspace/file/info", { path: p });
          if (info.kind === "file") {
            store.openFile(p);
            return;
          }
        } catch {
          /* try the next candidate */
        }
      }
      app.toast(`Could not find ${candidates[0]} in the workspace`, "error");
    });
  }, [store, app]);

  const inlineRef = useRef(false);
  inlineRef.current = !!app.config?.editor.inlineCompletions && app.agents.length > 0;
  const agentRef = useRef(app.agentChoice.agentId);
  agentRef.current = app.agentChoice.agentId;
  useEffect(() => {
    installInlineCompletions(
      () => inlineRef.current,
      async (req, signal) => {
        const r = await api.post<{ completion: string }>("/api/editor/complete", { agentId: agentRef.current, ...req }, { signal });
        return r.completion ?? "";
      },
    );
  }, []);

  const onTabKey = useCallback(
    (e: React.MouseEvent, t: Tab) => {
      if (e.button === 1) {
        e.preventDefault();
        void closeTab(t);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [st.dirty],
  );

  const closeTab = async (t: Tab) => {
    if (store.get().dirty[t.id] && !(await confirmClose(tabTitle(t)))) return;
    if (t.kind === "file") {
      disposeModel(t.path);
      metas.delete(t.path);
    }
    store.close(t.id);
  };

  // Tab is the editor's own key (it indents), so while an editor has focus
  // the tab row says how to leave it, and a screen reader hears the same.
  const hintId = useId();
  const [inEditor, setInEditor] = useState(false);
  return (
    <div
      className="col"
      style={{ flex: 1, minHeight: 0, gap: 0 }}
      onFocus={(e) => setInEditor(describeFocusExit(e.target, hintId))}
      onBlur={(e) => !regionAround(e.relatedTarget as Element | null) && setInEditor(false)}
    >
      {st.tabs.length > 0 && (
        <div className="tabs-row">
          <div className="tabs" role="tablist">
            {st.tabs.map((t, i) => (
              <div
                key={t.id}
                {...tabProps({
                  index: i,
                  count: st.tabs.length,
                  selected: t.id === st.activeId,
                  show: (j) => store.activate(st.tabs[j].id, { quiet: true }),
                  open: () => store.activate(t.id),
                  close: () => void closeTab(t),
                })}
                className={`tab ${t.id === st.activeId ? "active" : ""} ${st.dirty[t.id] ? "dirty" : ""}`}
                title={tabTooltip(t)}
                aria-label={tabTitle(t)}
                onMouseDown={(e) => onTabKey(e, t)}
              >
                <Icon name={t.kind === "file" ? "file" : t.kind === "merge" ? "git" : "split"} size={13} />
                <span>{tabTitle(t)}</span>
                <button
                  className="icon-btn close"
                  title="Close (Ctrl+W)"
                  aria-label={`Close ${tabTitle(t)}`}
                  tabIndex={t.id === st.activeId ? 0 : -1}
                  onClick={(e) => {
                    e.stopPropagation();
                    void closeTab(t);
                  }}
                >
                  {st.dirty[t.id] ? <span className="dot" /> : <Icon name="close" size={12} />}
                </button>
              </div>
            ))}
          </div>
          <span id={hintId} className="focus-hint faint" hidden={!inEditor}>
            {FOCUS_EXIT_HINT}
          </span>
        </div>
      )}
      <div className="editor-host">
        {!active && <Welcome />}
        {active?.kind === "file" && <FileEditor key="file" tab={active} reveal={st.reveal} focus={st.focus} onClose={() => void closeTab(active)} />}
        {active?.kind === "gitDiff" && <DiffTab key={active.id} tab={active} />}
        {active?.kind === "change" && <ChangeTab key={active.id} tab={active} />}
        {active?.kind === "merge" && <MergeView key={active.id} repo={active.repo} path={active.path} />}
      </div>
    </div>
  );
}

function Welcome() {
  const app = useApp();
  if (!app.workspace?.isSelected)
    return (
      <Empty title="No folder open">
        <span>Open a project folder to browse files, chat with an agent and run commands.</span>
        <button className="btn primary" onClick={app.openPicker}>
          Open folder…
        </button>
      </Empty>
    );
  return (
    <Empty title={app.workspace.name}>
      <span className="muted">Open a file from the explorer, or ask the agent in the chat.</span>
      <span className="faint">
        <span className="kbd">Ctrl</span>+<span className="kbd">P</span> find files · <span className="kbd">Ctrl</span>+
        <span className="kbd">Shift</span>+<span className="kbd">F</span> search · <span className="kbd">Ctrl</span>+
        <span className="kbd">`</span> terminal
      </span>
    </Empty>
  );
}

async function loadFile(path: string): Promise<FileMeta> {
  const p = await api.get<Preview>("/api/workspace/file", { path });
  const language = languageFor(path, p.language);
  if (p.kind === "text") {
    const model = getOrCreateModel(path, p.content ?? "", language);
    const meta: FileMeta = { kind: "text", truncated: p.truncated, reason: p.reason, language, savedVersion: model.getAlternativeVersionId() };
    metas.set(path, meta);
    return meta;
  }
  const meta: FileMeta = { kind: p.kind, reason: p.reason, language, savedVersion: 0 };
  metas.set(path, meta);
  return meta;
}

// Refreshes open, unmodified files from disk (after keeping changes, a
// replace or a pull). They stay marked as saved: what they show is on disk.
export async function refreshCleanModels(paths: string[], tabs?: EditorStore) {
  for (const path of paths) {
    const meta = metas.get(path);
    const model = monaco.editor.getModel(modelUri(path));
    if (!meta || !model || meta.kind !== "text" || model.getAlternativeVersionId() !== meta.savedVersion) continue;
    try {
      const p = await api.get<Preview>("/api/workspace/file", { path });
      if (p.kind === "text" && (p.content ?? "") !== model.getValue()) {
        // The model's change event fires inside setValue and would mark
        // the tab unsaved against the old version: mark it saved after.
        model.setValue(p.content ?? "");
        meta.savedVersion = model.getAlternativeVersionId();
        tabs?.setDirty(fileTabId(path), false);
      }
    } catch {
      /* leave it */
    }
  }
}

// The last move to a tab that an editor took focus for (one file editor
// is on the page at a time).
let focusTaken = 0;

function FileEditor({ tab, reveal, focus, onClose }: { tab: Extract<Tab, { kind: "file" }>; reveal: number; focus: EditorState["focus"]; onClose: () => void }) {
  const app = useApp();
  const hostRef = useRef<HTMLDivElement>(null);
  const edRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const viewStates = useRef(new Map<string, monaco.editor.ICodeEditorViewState | null>());
  const [meta, setMeta] = useState<FileMeta | null>(metas.get(tab.path) ?? null);
  const notShown = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadTick, setLoadTick] = useState(0);
  const [previewOn, setPreviewOn] = useState(false);
  const [previewWidth, setPreviewWidth] = useState(() => readSize(LAYOUT.editorPreview));
  const [previewText, setPreviewText] = useState("");
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const appRef = useRef(app);
  appRef.current = app;

  // One editor instance for every file tab.
  useEffect(() => {
    if (!hostRef.current) return;
    const ed = monaco.editor.create(hostRef.current, {
      automaticLayout: true,
      fontSize: 13,
      minimap: { enabled: true, scale: 1 },
      scrollBeyondLastLine: false,
      renderWhitespace: "selection",
      tabSize: 2,
      model: null,
      inlineSuggest: { enabled: true },
      fixedOverflowWidgets: true,
    });
    edRef.current = ed;
    activeEditor = ed;
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => void save());
    const sub = ed.onDidChangeModelContent(() => {
      const m = ed.getModel();
      if (!m) return;
      const path = tabRef.current.path;
      const meta = metas.get(path);
      if (meta) appRef.current.editor.setDirty(fileTabId(path), m.getAlternativeVersionId() !== meta.savedVersion);
      if (path.toLowerCase().endsWith(".md")) setPreviewText(m.getValue());
    });
    const focusSub = ed.onDidFocusEditorText(() => (activeEditor = ed));
    const tabSub = passTabOnKeyboardArrival(ed);
    return () => {
      sub.dispose();
      focusSub.dispose();
      tabSub.dispose();
      ed.dispose();
      if (activeEditor === ed) activeEditor = null;
      edRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    let cancelled = false;
    const known = metas.get(tab.path);
    setError(null);
    if (known && (known.kind !== "text" || monaco.editor.getModel(modelUri(tab.path)))) {
      setMeta(known);
      return;
    }
    setMeta(null);
    loadFile(tab.path)
      .then((m) => !cancelled && setMeta(m))
      .catch((e) => !cancelled && setError(errorText(e)));
    return () => {
      cancelled = true;
    };
  }, [tab.path, loadTick]);

  // Attach the model, restore the view, reveal a line.
  useEffect(() => {
    const ed = edRef.current;
    if (!ed) return;
    const prev = ed.getModel();
    const prevPath = prev ? pathFromUri(prev.uri) : null;
    if (prevPath && prevPath !== tab.path) viewStates.current.set(prevPath, ed.saveViewState());
    if (!meta || meta.kind !== "text") {
      ed.setModel(null);
      // A file the editor does not show (binary, missing) takes the focus
      // asked for: its note and Close button, never the page.
      if (meta && focus.n !== focusTaken && focus.id === fileTabId(tab.path)) {
        focusTaken = focus.n;
        requestAnimationFrame(() => notShown.current?.focus());
      }
      return;
    }
    const model = monaco.editor.getModel(modelUri(tab.path));
    if (!model) return;
    if (ed.getModel() !== model) {
      ed.setModel(model);
      const vs = viewStates.current.get(tab.path);
      if (vs) ed.restoreViewState(vs);
    }
    if (tab.path.toLowerCase().endsWith(".md")) setPreviewText(model.getValue());
    if (tab.line && tab.line > 0) {
      ed.revealLineInCenter(tab.line);
      ed.setPosition({ lineNumber: tab.line, column: 1 });
    }
    if (focus.n !== focusTaken && focus.id === fileTabId(tab.path)) {
      focusTaken = focus.n;
      ed.focus();
    }
  }, [meta, tab.path, tab.line, reveal, focus]);

  const save = async () => {
    const ed = edRef.current;
    const path = tabRef.current.path;
    const model = ed?.getModel();
    const m = metas.get(path);
    if (!ed || !model || !m || m.kind !== "text") return;
    if (m.truncated) {
      appRef.current.toast("This file was shown truncated; saving it would cut it. Edit it outside the app.", "error");
      return;
    }
    if (appRef.current.config?.editor.formatOnSave) {
      try {
        await ed.getAction("editor.action.formatDocument")?.run();
      } catch {
        /* no formatter for this language */
      }
    }
    const version = model.getAlternativeVersionId();
    try {
      const r = await api.put<{ splitLinks?: number }>("/api/workspace/file", { path, content: model.getValue() });
      if (r?.splitLinks) appRef.current.toast(splitLinksSaid(path, r.splitLinks), "info");
      m.savedVersion = version;
      appRef.current.editor.setDirty(fileTabId(path), model.getAlternativeVersionId() !== version);
      appRef.current.requestGitRefresh();
    } catch (e) {
      appRef.current.toast(`Could not save ${path}: ${errorText(e)}`, "error");
    }
  };

  const isMd = tab.path.toLowerCase().endsWith(".md");
  const showEditor = meta?.kind === "text";
  return (
    <div className="col" style={{ flex: 1, minWidth: 0, gap: 0 }}>
      <div className="panel-toolbar" style={{ borderBottom: "1px solid var(--border)" }}>
        <span className="muted truncate grow mono" title={tab.path}>
          {tab.path}
        </span>
        {meta?.truncated && <span className="badge warn">truncated at 1 MB</span>}
        {showEditor && (
          <button className="btn small" onClick={() => void save()} title="Save (Ctrl+S)">
            Save
          </button>
        )}
        {isMd && showEditor && (
          <button className={`btn small ${previewOn ? "primary" : ""}`} onClick={() => setPreviewOn((v) => !v)} title="Toggle preview">
            <Icon name="eye" size={13} /> Preview
          </button>
        )}
      </div>
      <div className="row" style={{ flex: 1, minHeight: 0, gap: 0, alignItems: "stretch" }}>
        <div ref={hostRef} className="monaco" style={{ flex: 1, minWidth: 0, display: showEditor ? "block" : "none" }} />
        {!showEditor && (
          <div className="grow not-shown" ref={notShown} tabIndex={-1} role="group" aria-label={meta && !error ? `${tab.path}: ${meta.kind === "missing" ? "file not found" : meta.kind === "binary" ? "binary file" : "not shown"}` : tab.path}>
            {error ? (
              <ErrorState error={error} onRetry={() => setLoadTick((n) => n + 1)} />
            ) : !meta ? (
              <Loading text={`Opening ${tab.path}…`} />
            ) : (
              <Empty title={meta.kind === "missing" ? "File not found" : meta.kind === "binary" ? "Binary file" : "Not shown"}>
                <span className="muted">{meta.reason}</span>
                <button className="btn small" onClick={onClose}>
                  Close
                </button>
              </Empty>
            )}
          </div>
        )}
        {isMd && previewOn && showEditor && (
          <>
            <Splitter dir="v" sign={-1} value={previewWidth} onChange={(v, done) => setPreviewWidth(done ? writeSize(LAYOUT.editorPreview, v) : Math.min(900, Math.max(220, v)))} />
            <div className="md-preview" style={{ width: previewWidth }}>
              <MarkdownView text={previewText} />
            </div>
          </>
        )}
      </div>
    </div>
  );
}

interface Sides {
  before: string;
  after: string;
  language: string;
}

// A read-only side-by-side diff of two texts: two columns also in a narrow
// editor, where the diff editor would fold them into one by itself.
function DiffHost({ sides, hidden }: { sides: Sides | null; hidden?: boolean }) {
  const hostRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!hostRef.current || !sides) return;
    const diff = monaco.editor.createDiffEditor(hostRef.current, {
      automaticLayout: true,
      readOnly: true,
      originalEditable: false,
      renderSideBySide: true,
      useInlineViewWhenSpaceIsLimited: false,
      fontSize: 13,
      scrollBeyondLastLine: false,
    });
    const original = monaco.editor.createModel(sides.before, sides.language);
    const modified = monaco.editor.createModel(sides.after, sides.language);
    diff.setModel({ original, modified });
    return () => {
      diff.dispose();
      original.dispose();
      modified.dispose();
    };
  }, [sides]);
  return <div ref={hostRef} style={{ flex: 1, minHeight: 0, display: sides && !hidden ? "block" : "none" }} />;
}

function DiffTab({ tab }: { tab: Extract<Tab, { kind: "gitDiff" }> }) {
  const [sides, setSides] = useState<Sides | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [rawDiff, setRawDiff] = useState<string | null>(null);
  const app = useApp();

  useEffect(() => {
    let cancelled = false;
    setError(null);
    setSides(null);
    setRawDiff(null);
    api
      .get<{ before: string; after: string; language: string }>("/api/workspace/git/sides", { path: tab.path, category: tab.category, repo: tab.repo })
      .then((r) => !cancelled && setSides({ before: r.before ?? "", after: r.after ?? "", language: languageFor(tab.path, r.language) }))
      .catch(async (e) => {
        // Without both sides (a binary file, say), git's own diff still helps.
        try {
          const d = await api.get<{ diff: string }>("/api/workspace/git/diff", { path: tab.path, category: tab.category, repo: tab.repo });
          if (!cancelled) setRawDiff(d.diff ?? "");
        } catch {
          if (!cancelled) setError(errorText(e));
        }
      });
    return () => {
      cancelled = true;
    };
  }, [tab, tick, app.gitTick]);

  const repoPath = tab.repo ? `${tab.repo}/${tab.path}` : tab.path;
  return (
    <div className="col" style={{ flex: 1, minWidth: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <span className="muted mono truncate grow">
          {repoPath} — {tab.category} changes
        </span>
        <button className="btn small" onClick={() => app.editor.openFile(repoPath)}>
          Open file
        </button>
        <button className="btn small" onClick={() => setTick((n) => n + 1)} title="Reload">
          <Icon name="refresh" size={13} />
        </button>
      </div>
      {error && <ErrorState error={error} onRetry={() => setTick((n) => n + 1)} />}
      {!error && !sides && rawDiff === null && <Loading text="Loading diff…" />}
      {rawDiff !== null && !sides && (
        <div className="scroll grow">
          <DiffRows rows={parseUnifiedDiff(rawDiff)} tall />
        </div>
      )}
      <DiffHost sides={sides} hidden={!!error} />
    </div>
  );
}

const STATUS_TEXT: Record<ChangeStatus, string> = {
  pending: "pending",
  kept: "kept",
  undone: "undone",
  discarded: "discarded",
  interrupted: "interrupted",
};

// A proposed change of a thread, side by side. It follows the change: keep,
// undo or discard here or in the Changes list, and the tab says so.
function ChangeTab({ tab }: { tab: Extract<Tab, { kind: "change" }> }) {
  const app = useApp();
  const [state, setState] = useState<FileChangeState>({ status: "pending", setId: tab.setId, file: null });
  const [sides, setSides] = useState<Sides>(() => ({ before: tab.before, after: tab.after, language: languageFor(tab.path) }));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [left, setLeft] = useState<LeftFile[]>([]);

  const load = useCallback(async () => {
    try {
      const r = await api.get<{ changes: PendingChangeSet[] | null }>(`/api/sessions/${seg(tab.sessionId)}/changes`);
      const st = fileChangeState(r.changes ?? [], tab.setId, tab.path);
      setState(st);
      if (st.file && (st.file.before !== sides.before || st.file.after !== sides.after))
        setSides({ before: st.file.before ?? "", after: st.file.after ?? "", language: languageFor(tab.path) });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.sessionId, tab.setId, tab.path]);
  useEffect(() => void load(), [load, app.changesTick]);
  useEffect(() => onChangesChanged((sid) => sid === tab.sessionId && void load()), [load, tab.sessionId]);

  const act = async (route: "keep-path" | "discard-path" | "undo-path") => {
    setBusy(true);
    setError(null);
    setLeft([]);
    try {
      const r = await api.post<{ left?: LeftFile[] | null }>(`/api/sessions/${seg(tab.sessionId)}/changes/${route}`, { path: tab.path });
      if (route === "undo-path") setLeft(r?.left ?? []);
      if (route !== "discard-path") {
        await refreshCleanModels(app.editor.openFilePaths(), app.editor);
        app.requestGitRefresh();
      }
      changesChanged(tab.sessionId);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const status = state.status;
  return (
    <div className="col" style={{ flex: 1, minWidth: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <span className={`badge ${status === "pending" ? "warn" : status === "kept" ? "ok" : ""}`} data-testid="change-status">
          {STATUS_TEXT[status]}
        </span>
        <span className="muted mono truncate grow">
          {tab.path} — {status} {tab.changeType} change
        </span>
        {status === "pending" && (
          <>
            <button className="btn small primary" disabled={busy} onClick={() => void act("keep-path")} title="Write this change to the file">
              <Icon name="check" size={12} /> Keep
            </button>
            <button className="btn small" disabled={busy} onClick={() => void act("discard-path")} title="Drop this change; the file stays as it is">
              <Icon name="undo" size={12} /> Undo
            </button>
          </>
        )}
        {status === "kept" && (
          <button className="btn small" disabled={busy} onClick={() => void act("undo-path")} title="Put the file back as it was before this change">
            <Icon name="undo" size={12} /> Undo
          </button>
        )}
        <button className="btn small" onClick={() => app.editor.openFile(tab.path)}>
          Open file
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      <UndoLeftNote left={left} onClose={() => setLeft([])} />
      {status === "discarded" && <div className="inline-note">This change was discarded; the file was left as it is.</div>}
      {status === "interrupted" && <div className="inline-note">A keep or undo of this change was cut short. Its originals can be put back from the thread's Changes list; until then it cannot be kept, undone or discarded.</div>}
      {status === "undone" && !left.length && (
        <div className="inline-note">{state.file?.undoLeft ? `This change was undone, but this file was left as it is: ${state.file.undoLeft}.` : "This change was undone; the file is back as it was."}</div>
      )}
      <DiffHost sides={sides} />
    </div>
  );
}

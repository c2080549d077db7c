// Problems, recent files, the local environment and the runtime check.
import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { EnvView, VarsReply, WorkspaceUIState } from "../api/types";
import { Empty, ErrorState, InlineError, Loading } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { monaco, pathFromUri } from "../editor/monaco";
import { EnvTemplates } from "./EnvTemplates";
import { askConfirm } from "../components/confirm";
import { VARS_CHANGED_EVENT, askAboutWaiting, newlyWaiting, waitReasons, type AppliedFrom } from "../components/WaitingVariables";
import { Visible, WholeText } from "../components/WholeText";

export function ProblemsPanel() {
  const app = useApp();
  const [markers, setMarkers] = useState<monaco.editor.IMarker[]>([]);
  useEffect(() => {
    const read = () => setMarkers(monaco.editor.getModelMarkers({}).filter((m) => m.resource.scheme === "zorvak" && m.severity >= monaco.MarkerSeverity.Warning));
    read();
    const sub = monaco.editor.onDidChangeMarkers(read);
    return () => sub.dispose();
  }, []);
  if (!app.wsPath) return <Empty title="No folder open" />;
  if (!markers.length) return <Empty title="No problems in open files">Errors and warnings of the files open in the editor show here.</Empty>;
  return (
    <div className="panel">
      {markers.map((m, i) => {
        const path = pathFromUri(m.resource) ?? "";
        return (
          <button key={i} type="button" className="list-row clickable" onClick={() => app.editor.openFile(path, m.startLineNumber)}>
            <span className={`badge ${m.severity === monaco.MarkerSeverity.Error ? "err" : "warn"}`}>{m.severity === monaco.MarkerSeverity.Error ? "error" : "warning"}</span>
            <span className="truncate grow">{m.message}</span>
            <span className="faint mono">
              {path}:{m.startLineNumber}
            </span>
          </button>
        );
      })}
    </div>
  );
}

export function FilesPanel() {
  const app = useApp();
  const [state, setState] = useState<WorkspaceUIState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    api
      .get<{ state: WorkspaceUIState }>("/api/workspace/ui-state")
      .then((r) => {
        setState(r.state);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(() => {
    if (app.wsPath) load();
  }, [app.wsPath, load]);
  if (!app.wsPath) return <Empty title="No folder open" />;
  if (error) return <ErrorState error={error} onRetry={load} />;
  if (!state) return <Loading />;
  const recent = state.recentFiles ?? [];
  return (
    <div className="panel">
      <div className="panel-toolbar">
        <span className="muted grow">Recently opened files</span>
        <button className="icon-btn" title="Refresh" onClick={load}>
          <Icon name="refresh" size={13} />
        </button>
      </div>
      {recent.length === 0 && <Empty title="No recent files" />}
      {recent.map((p) => (
        <button key={p} type="button" className="list-row clickable" onClick={() => app.editor.openFile(p)} title={p}>
          <Icon name="file" size={13} />
          <span className="mono truncate">{p}</span>
        </button>
      ))}
    </div>
  );
}

interface EditVar {
  key: string;
  value: string;
  secret: boolean;
  enabled: boolean;
  hasValue: boolean;
  waiting?: boolean;
  edited: boolean;
  // The name it was listed under (none for a row added here): a renamed or
  // unticked secret keeps its stored value by it.
  was?: string;
}

// The variables that wait for the user's word, said instead of ticking them
// "On": no command gets them yet.
function WaitingNote({ reply, onReview }: { reply: VarsReply; onReview: () => void }) {
  const waiting = reply.waiting ?? [];
  if (waiting.length === 0) return null;
  return (
    <div className="inline-note row" role="status">
      <span className="grow">
        {waiting.length === 1 ? "1 variable waits" : `${waiting.length} variables wait`} for your word:{" "}
        {waiting.map((v, i) => (
          <span key={i}>
            {i > 0 && ", "}
            <Visible text={v.key} />
          </span>
        ))}
        . <Visible text={waitReasons(reply)} /> No command, test or terminal gets {waiting.length === 1 ? "it" : "them"} until you trust the folder or apply {waiting.length === 1 ? "it" : "them"}.
      </span>
      <button className="btn small" onClick={onReview}>
        Review…
      </button>
    </div>
  );
}

export function LocalEnvPanel() {
  const app = useApp();
  const [vars, setVars] = useState<EditVar[] | null>(null);
  const [reply, setReply] = useState<VarsReply>({ vars: [] });
  const [error, setError] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const [importText, setImportText] = useState("");
  const [importPreview, setImportPreview] = useState<EnvView[] | null>(null);
  const [effective, setEffective] = useState<Record<string, string> | null>(null);
  const [busy, setBusy] = useState(false);

  const fromViews = (v: EnvView[] | null) => (v ?? []).map((x) => ({ ...x, value: x.secret ? "" : x.value, edited: false, was: x.key }));
  const show = (r: VarsReply) => {
    setReply(r);
    setVars(fromViews(r.vars));
    setDirty(false);
  };
  const load = useCallback(async () => {
    try {
      const r = await api.get<VarsReply>("/api/localenv");
      setReply(r);
      setVars(fromViews(r.vars));
      setDirty(false);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    setVars(null);
    if (app.wsPath) void load();
  }, [app.wsPath, load]);
  // An answer given elsewhere (the question at start) changes what applies.
  useEffect(() => {
    const reload = () => void load();
    window.addEventListener(VARS_CHANGED_EVENT, reload);
    return () => window.removeEventListener(VARS_CHANGED_EVENT, reload);
  }, [load]);

  // After a write: what it left waiting that did not wait before is asked
  // about at once; what waited already is named in the note.
  const written = async (r: VarsReply, from?: AppliedFrom) => {
    const before = reply.waiting;
    show(r);
    if (newlyWaiting(before, r.waiting).length > 0) show(await askAboutWaiting(r, from));
  };
  const review = async () => {
    try {
      show(await askAboutWaiting(reply));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const update = (i: number, patch: Partial<EditVar>) => {
    setVars((vs) => vs!.map((v, j) => (j === i ? { ...v, ...patch } : v)));
    setDirty(true);
  };

  // Secrets the user did not edit go back empty, with the name they were
  // listed under: the store keeps their value, renamed or made plain. The
  // names listed when the panel loaded let the store keep what was added
  // to the files meanwhile.
  const save = async () => {
    setBusy(true);
    try {
      const body = (vars ?? []).map((v) => ({ key: v.key.trim(), value: v.secret && !v.edited ? "" : v.value, secret: v.secret, enabled: v.enabled, ...(v.was !== undefined ? { was: v.was } : {}) }));
      const loaded = (reply.vars ?? []).map((x) => x.key);
      const r = await api.post<VarsReply>("/api/localenv", { vars: body, loaded });
      setError(null);
      const kept = r.kept ?? [];
      app.toast(kept.length ? `Environment saved; kept ${kept.join(", ")}, added outside the panel since it was loaded` : "Environment saved", "ok");
      await written(r);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const parse = async () => {
    try {
      const r = await api.post<{ vars: EnvView[] | null }>("/api/localenv/parse", { text: importText });
      setImportPreview(r.vars ?? []);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const doImport = async () => {
    if (!(await askConfirm({ title: "Replace all variables?", message: "Importing replaces every variable with the ones in the text.", confirmLabel: "Import", danger: true }))) return;
    try {
      const r = await api.post<VarsReply>("/api/localenv/import", { text: importText });
      setImportPreview(null);
      setImportText("");
      app.toast("Imported", "ok");
      await written(r);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const showEffective = async () => {
    try {
      const r = await api.get<{ env: Record<string, string>; count: number }>("/api/localenv/effective");
      setEffective(r.env ?? {});
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (!app.wsPath) return <Empty title="No folder open" />;
  if (!vars && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!vars) return <Loading />;
  return (
    <div className="panel">
      <div className="panel-toolbar">
        <span className="muted grow">Variables given to commands, tests and terminals of this workspace. Secret ones are stored apart and masked in output.</span>
        <button className="btn small" onClick={() => setVars([...vars, { key: "", value: "", secret: false, enabled: true, hasValue: false, edited: true }])}>
          <Icon name="plus" size={12} /> Add
        </button>
        <button className="btn small" onClick={() => void showEffective()}>
          Effective
        </button>
        <button className="btn small primary" disabled={!dirty || busy} onClick={() => void save()}>
          Save
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      <WaitingNote reply={reply} onReview={() => void review()} />
      {vars.length === 0 ? (
        <Empty title="No variables" />
      ) : (
        <table className="grid">
          <thead>
            <tr>
              <th>On</th>
              <th>Name</th>
              <th>Value</th>
              <th>Secret</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {vars.map((v, i) => (
              <tr key={i}>
                <td>
                  {v.waiting ? (
                    <span className="badge warn" title="No command gets it until you trust the folder or apply it">
                      waits
                    </span>
                  ) : (
                    <input type="checkbox" aria-label="Enabled" checked={v.enabled} onChange={(e) => update(i, { enabled: e.target.checked })} />
                  )}
                </td>
                <td>
                  <input className="text mono" aria-label="Name" value={v.key} onChange={(e) => update(i, { key: e.target.value })} style={{ width: "100%" }} />
                </td>
                <td>
                  <input
                    className="text mono"
                    aria-label="Value"
                    type={v.secret ? "password" : "text"}
                    placeholder={v.secret && v.hasValue && !v.edited ? "•••• (unchanged)" : ""}
                    value={v.value}
                    onChange={(e) => update(i, { value: e.target.value, edited: true })}
                    style={{ width: "100%" }}
                  />
                </td>
                <td>
                  <input type="checkbox" aria-label="Secret" checked={v.secret} onChange={(e) => update(i, { secret: e.target.checked })} />
                </td>
                <td>
                  <button className="icon-btn" title="Remove" onClick={() => (setVars(vars.filter((_, j) => j !== i)), setDirty(true))}>
                    <Icon name="trash" size={13} />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="col pad">
        <span className="muted">Import from .env text</span>
        <textarea className="text mono" rows={3} placeholder={"API_URL=http://localhost:3000\nexport TOKEN=abc"} value={importText} onChange={(e) => setImportText(e.target.value)} />
        <div className="btn-row">
          <button className="btn small" disabled={!importText.trim()} onClick={() => void parse()}>
            Preview
          </button>
          <button className="btn small" disabled={!importText.trim()} onClick={() => void doImport()}>
            Import (replace all)
          </button>
        </div>
        {importPreview && (
          <div className="card mono" style={{ fontSize: 12 }}>
            {importPreview.length === 0 && <span className="faint">Nothing usable in that text.</span>}
            {importPreview.map((v, i) => (
              <div key={i} className="row">
                <WholeText text={`${v.key}=${v.value}`} /> {v.secret && <span className="badge warn">secret</span>}
              </div>
            ))}
          </div>
        )}
        {effective && (
          <div className="card mono" style={{ fontSize: 12 }}>
            <div className="muted">{Object.keys(effective).length} variable(s) reach processes:</div>
            {Object.entries(effective).map(([k, v]) => (
              <WholeText key={k} text={`${k}=${v}`} />
            ))}
          </div>
        )}
      </div>
      <EnvTemplates onApplied={(r, from) => void written(r, from)} />
    </div>
  );
}

export function RuntimePanel() {
  const app = useApp();
  const [health, setHealth] = useState<string>("…");
  const [agent, setAgent] = useState<{ label: string; running: boolean } | null>(null);
  const check = useCallback(async () => {
    try {
      const r = await fetch("/health");
      setHealth(r.ok ? "ok" : `error ${r.status}`);
    } catch {
      setHealth("unreachable");
    }
    if (app.sessionId)
      api
        .get<{ label: string; running: boolean }>(`/api/sessions/${encodeURIComponent(app.sessionId)}/agent-status`)
        .then(setAgent)
        .catch(() => setAgent(null));
  }, [app.sessionId]);
  useEffect(() => void check(), [check]);
  return (
    <div className="panel pad col">
      <div className="row">
        <span className="muted">Backend health:</span>
        <span className={health === "ok" ? "ok-text" : "err-text"}>{health}</span>
        <button className="btn small" onClick={() => void check()}>
          Check
        </button>
      </div>
      {agent && (
        <div className="row">
          <span className="muted">Agent on this thread:</span>
          <span>{agent.running ? agent.label || "Working…" : "idle"}</span>
        </div>
      )}
    </div>
  );
}

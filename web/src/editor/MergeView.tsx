// The three-way view of a conflicted file: base, ours and theirs read-only,
// the working copy editable; save it, then stage it as resolved.
import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../api/client";
import { ErrorState, Loading } from "../components/common";
import { splitLinksSaid } from "../components/splitLinks";
import { useApp } from "../context";
import { languageFor, monaco } from "./monaco";

interface MergeSides {
  path: string;
  repo: string;
  base: string;
  ours: string;
  theirs: string;
  working: string;
  language: string;
  conflictCount: number;
}

function Pane({ text, language, readOnly, onEditor }: { text: string; language: string; readOnly: boolean; onEditor?: (e: monaco.editor.IStandaloneCodeEditor) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    const model = monaco.editor.createModel(text, language);
    const ed = monaco.editor.create(ref.current, { model, readOnly, automaticLayout: true, minimap: { enabled: false }, fontSize: 12, scrollBeyondLastLine: false });
    onEditor?.(ed);
    return () => {
      ed.dispose();
      model.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text, language, readOnly]);
  return <div ref={ref} style={{ flex: 1, minHeight: 0 }} />;
}

const countMarkers = (t: string) => t.split("\n").filter((l) => /^(<<<<<<<|=======|>>>>>>>)( |$)/.test(l)).length;

export function MergeView({ repo, path }: { repo: string; path: string }) {
  const app = useApp();
  const [sides, setSides] = useState<MergeSides | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  const working = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const [markers, setMarkers] = useState(0);

  useEffect(() => {
    let cancelled = false;
    setSides(null);
    setError(null);
    api
      .get<MergeSides>("/api/workspace/git/merge-sides", { path, repo })
      .then((r) => {
        if (cancelled) return;
        setSides(r);
        setMarkers(countMarkers(r.working ?? ""));
      })
      .catch((e) => !cancelled && setError(errorText(e)));
    return () => {
      cancelled = true;
    };
  }, [repo, path, tick]);

  const wsPath = repo ? `${repo}/${path}` : path;


  const save = async (stage: boolean) => {
    const ed = working.current;
    if (!ed) return;
    setBusy(true);
    try {
      const text = ed.getValue();
      const r = await api.put<{ splitLinks?: number }>("/api/workspace/file", { path: wsPath, content: text.endsWith("\n") ? text : text + "\n" });
      if (r?.splitLinks) app.toast(splitLinksSaid(wsPath, r.splitLinks), "info");
      if (stage) {
        await api.post("/api/workspace/git/stage", { path, repo });
        app.toast(`Staged ${wsPath} as resolved`, "ok");
      } else app.toast(`Saved ${wsPath}`, "ok");
      app.requestGitRefresh();
    } catch (e) {
      app.toast(errorText(e), "error");
    } finally {
      setBusy(false);
    }
  };

  if (error) return <ErrorState error={error} onRetry={() => setTick((n) => n + 1)} />;
  if (!sides) return <Loading text="Loading merge sides…" />;
  const lang = languageFor(path, sides.language);
  return (
    <div className="col" style={{ flex: 1, minWidth: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <span className="mono truncate grow">{wsPath}</span>
        <span className={`badge ${markers ? "warn" : "ok"}`}>{markers ? `${markers} conflict marker lines` : "no conflict markers"}</span>
        <button className="btn small" disabled={busy} onClick={() => void save(false)}>
          Save working copy
        </button>
        <button className="btn small primary" disabled={busy || markers > 0} onClick={() => void save(true)} title={markers ? "Resolve every conflict first" : "Save and stage"}>
          Save &amp; stage as resolved
        </button>
      </div>
      <div className="merge-grid">
        <div>
          <div className="label">Base</div>
          <Pane text={sides.base} language={lang} readOnly />
        </div>
        <div>
          <div className="label">Ours (current branch)</div>
          <Pane text={sides.ours} language={lang} readOnly />
        </div>
        <div>
          <div className="label">Theirs (incoming)</div>
          <Pane text={sides.theirs} language={lang} readOnly />
        </div>
        <div className="working">
          <div className="label">Working copy — edit to resolve</div>
          <Pane
            text={sides.working}
            language={lang}
            readOnly={false}
            onEditor={(ed) => {
              working.current = ed;
              ed.onDidChangeModelContent(() => setMarkers(countMarkers(ed.getValue())));
            }}
          />
        </div>
      </div>
    </div>
  );
}

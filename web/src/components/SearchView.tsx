// Search and replace across the workspace, with the options kept in
// local storage.
import { useMemo, useRef, useState } from "react";
import { splitLinksSaid } from "./splitLinks";
import { api, errorText } from "../api/client";
import type { ReplaceResponse, SearchMatch, SearchResponse } from "../api/types";
import { useApp } from "../context";
import { refreshCleanModels } from "../editor/EditorArea";
import { readSearchOptions, writeSearchOptions, type SearchOptions } from "../state/storage";
import { Empty, InlineError, Spinner } from "./common";
import { Icon } from "./Icon";
import { askConfirm } from "./confirm";

function Toggle({ on, title, label, onClick }: { on: boolean; title: string; label: string; onClick: () => void }) {
  return (
    <button className={`btn small ${on ? "primary" : ""}`} title={title} aria-pressed={on} onClick={onClick} style={{ padding: "1px 6px" }}>
      {label}
    </button>
  );
}

export function SearchView() {
  const app = useApp();
  const [opts, setOpts] = useState<SearchOptions>(readSearchOptions);
  const [query, setQuery] = useState("");
  const [replacement, setReplacement] = useState("");
  const [showReplace, setShowReplace] = useState(false);
  const [res, setRes] = useState<SearchResponse | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reqId = useRef(0);

  const update = (patch: Partial<SearchOptions>) => {
    const next = { ...opts, ...patch };
    setOpts(next);
    writeSearchOptions(next);
  };

  const body = () => ({
    query,
    caseSensitive: opts.caseSensitive,
    wholeWord: opts.wholeWord,
    useRegex: opts.useRegex,
    include: opts.include,
    exclude: opts.exclude,
    useIgnoreFiles: opts.useIgnoreFiles,
  });

  const run = async () => {
    if (!query.trim()) return;
    const id = ++reqId.current;
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<SearchResponse>("/api/workspace/search", body());
      if (id === reqId.current) setRes(r);
    } catch (e) {
      if (id === reqId.current) {
        setError(errorText(e));
        setRes(null);
      }
    } finally {
      if (id === reqId.current) setBusy(false);
    }
  };

  const replaceAll = async () => {
    const files = new Set(res?.results.map((r) => r.path)).size;
    const yes = await askConfirm({
      title: "Replace all?",
      message: `Every match${files ? ` in ${files} file(s)` : ""} becomes “${replacement}”. Files are written at once; this is not a pending change and cannot be undone here.`,
      confirmLabel: "Replace all",
      danger: true,
    });
    if (!yes) return;
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<ReplaceResponse>("/api/workspace/replace", { ...body(), replacement, preserveCase: opts.preserveCase });
      app.toast(`Replaced ${r.replacements} match(es) in ${r.filesChanged} file(s)${r.truncated ? ` — stopped early: ${r.reason}` : ""}`, "ok");
      for (const p of r.splitLinks ?? []) app.toast(splitLinksSaid(p), "info");
      await refreshCleanModels(app.editor.openFilePaths(), app.editor);
      app.requestGitRefresh();
      await run();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const groups = useMemo(() => {
    const m = new Map<string, SearchMatch[]>();
    for (const r of res?.results ?? []) {
      const list = m.get(r.path) ?? [];
      list.push(r);
      m.set(r.path, list);
    }
    return [...m.entries()];
  }, [res]);

  if (!app.wsPath) return <Empty title="No folder open" />;
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="section-title">
        <span>Search</span>
        <span className="spacer" />
        {busy && <Spinner />}
      </div>
      <div className="col pad" style={{ paddingTop: 0 }}>
        <div className="row">
          <button className="icon-btn" title="Toggle replace" onClick={() => setShowReplace((v) => !v)}>
            <Icon name={showReplace ? "chevron-down" : "chevron"} size={13} />
          </button>
          <input
            className="text grow"
            placeholder="Search"
            aria-label="Search text"
            value={query}
            autoFocus
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void run()}
          />
        </div>
        {showReplace && (
          <div className="row" style={{ paddingLeft: 30 }}>
            <input className="text grow" placeholder="Replace" aria-label="Replace with" value={replacement} onChange={(e) => setReplacement(e.target.value)} />
            <button className="btn small" disabled={busy || !query.trim()} onClick={() => void replaceAll()} title="Replace all">
              All
            </button>
          </div>
        )}
        <div className="row" style={{ paddingLeft: 30, flexWrap: "wrap" }}>
          <Toggle on={opts.caseSensitive} title="Match case" label="Aa" onClick={() => update({ caseSensitive: !opts.caseSensitive })} />
          <Toggle on={opts.wholeWord} title="Whole word" label="ab" onClick={() => update({ wholeWord: !opts.wholeWord })} />
          <Toggle on={opts.useRegex} title="Regular expression" label=".*" onClick={() => update({ useRegex: !opts.useRegex })} />
          {showReplace && <Toggle on={opts.preserveCase} title="Preserve case" label="AB" onClick={() => update({ preserveCase: !opts.preserveCase })} />}
          <span className="grow" />
          <button className="icon-btn" title="Files to include and exclude" onClick={() => update({ filtersOpen: !opts.filtersOpen })}>
            <Icon name="list" size={14} />
          </button>
        </div>
        {opts.filtersOpen && (
          <div className="col" style={{ paddingLeft: 30 }}>
            <input className="text" placeholder="files to include, e.g. src/**/*.ts" aria-label="Include" value={opts.include} onChange={(e) => update({ include: e.target.value })} />
            <input className="text" placeholder="files to exclude" aria-label="Exclude" value={opts.exclude} onChange={(e) => update({ exclude: e.target.value })} />
            <label className="check">
              <input type="checkbox" checked={opts.useIgnoreFiles} onChange={(e) => update({ useIgnoreFiles: e.target.checked })} /> Use .gitignore
            </label>
          </div>
        )}
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {res && (
        <div className="faint" style={{ padding: "0 10px 4px", fontSize: 12 }}>
          {res.results.length} result(s) in {groups.length} file(s){res.truncated ? ` — ${res.reason}` : ""}
        </div>
      )}
      <div className="scroll grow">
        {res && res.results.length === 0 && <Empty title="No results" />}
        {groups.map(([path, matches]) => (
          <div key={path}>
            <button type="button" className="list-row clickable" onClick={() => app.editor.openFile(path)} title={path}>
              <Icon name="file" size={13} />
              <span className="truncate grow">{path}</span>
              <span className="badge">{matches.length}</span>
            </button>
            {matches.map((m, i) => (
              <button
                key={i}
                type="button"
                className="list-row clickable mono"
                style={{ paddingLeft: 28, fontSize: 12 }}
                aria-label={`${path}:${m.line} ${m.preview}`}
                onClick={() => app.editor.openFile(path, m.line)}
              >
                <span className="faint">{m.line}</span>
                <span className="truncate">{m.preview}</span>
              </button>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

export function QuickOpen({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const [q, setQ] = useState("");
  const [items, setItems] = useState<{ path: string; name: string }[]>([]);
  const [sel, setSel] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const req = useRef(0);

  const search = (text: string) => {
    setQ(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      const id = ++req.current;
      if (!text.trim()) {
        setItems([]);
        return;
      }
      try {
        const r = await api.get<{ results: { path: string; name: string }[] | null }>("/api/workspace/find-files", { q: text, limit: 50 });
        if (id === req.current) {
          setItems(r.results ?? []);
          setSel(0);
          setError(null);
        }
      } catch (e) {
        if (id === req.current) setError(errorText(e));
      }
    }, 120);
  };

  const open = (p: string) => {
    app.editor.openFile(p);
    onClose();
  };

  return (
    <div className="overlay" style={{ placeItems: "start center", background: "rgba(0,0,0,.25)" }} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="quickopen" role="dialog" aria-label="Find files">
        <input
          autoFocus
          placeholder="Find files by name or path"
          value={q}
          onChange={(e) => search(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") onClose();
            if (e.key === "ArrowDown") setSel((s) => Math.min(s + 1, items.length - 1));
            if (e.key === "ArrowUp") setSel((s) => Math.max(s - 1, 0));
            if (e.key === "Enter" && items[sel]) open(items[sel].path);
          }}
        />
        <div style={{ maxHeight: 360, overflow: "auto", padding: "4px 0" }}>
          {error && <div className="pad err-text">{error}</div>}
          {!error && q.trim() && items.length === 0 && <div className="pad faint">No matching files</div>}
          {items.map((it, i) => (
            <div key={it.path} className={`item ${i === sel ? "sel" : ""}`} onMouseEnter={() => setSel(i)} onClick={() => open(it.path)}>
              <Icon name="file" size={14} />
              <span>{it.name}</span>
              <span className="faint truncate">{it.path}</span>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

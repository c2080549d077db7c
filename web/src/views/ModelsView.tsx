// The models page: the catalog with its refresh, downloads with progress,
// installed models, the models folder, and the local runtime.
import { useEffect, useState } from "react";
import { api, errorText, seg } from "../api/client";
import type { AppRelease, CatalogModel, DownloadState, LlamaDetect, ModelsReply, RuntimeStatus } from "../api/types";
import { ErrorState, InlineError, Loading, PlainErrorNote, Spinner, TextField, formatBytes, timeAgo, usePoll, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { ModelStartCard, RuntimeBadge } from "./ModelStartCard";
import { catalogTrouble } from "./catalogTrouble";
import { askConfirm } from "../components/confirm";
import { WholeText } from "../components/WholeText";

const ACTIVE_DOWNLOAD = "downloading";

function Progress({ d }: { d: DownloadState }) {
  const pct = d.bytesTotal > 0 ? Math.min(100, (d.bytesDownloaded / d.bytesTotal) * 100) : 0;
  return (
    <div className="col" style={{ gap: 2, flex: 1, minWidth: 0 }}>
      <div className="progress" role="progressbar" aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100} aria-label={`Download of ${d.name}`}>
        <div style={{ width: `${d.bytesTotal > 0 ? pct : 100}%` }} className={d.bytesTotal > 0 ? "" : "indeterminate"} />
      </div>
      <span className="faint" style={{ fontSize: 11 }}>
        {formatBytes(d.bytesDownloaded)}
        {d.bytesTotal > 0 ? ` of ${formatBytes(d.bytesTotal)} (${pct.toFixed(0)}%)` : ""}
      </span>
    </div>
  );
}

function RuntimeCard({ onStart, follow }: { onStart: () => void; follow: boolean }) {
  const app = useApp();
  const { data: status, setData: setStatus, error, setError, load } = useResource(() => api.get<RuntimeStatus>("/api/runtime/status"), []);
  const [detect, setDetect] = useState<LlamaDetect | null>(null);
  const [busy, setBusy] = useState(false);
  const [showLogs, setShowLogs] = useState(false);
  useEffect(() => {
    void load();
    api.get<LlamaDetect>("/api/llama/detect").then(setDetect).catch(() => setDetect(null));
  }, [load]);
  usePoll(() => void load(), 1000, follow || status?.status === "starting");

  const stop = async () => {
    setBusy(true);
    try {
      setStatus(await api.post<RuntimeStatus>("/api/runtime/stop", {}));
      app.toast("Local model stopped", "ok");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="card col">
      <div className="row">
        <strong className="grow">Local runtime</strong>
        {status && <RuntimeBadge status={status} />}
        <button className="icon-btn" title="Refresh" onClick={() => void load()}>
          <Icon name="refresh" size={13} />
        </button>
      </div>
      {detect && (
        <span className={detect.found ? "faint mono" : "warn-text"}>
          {detect.found ? `llama-server: ${detect.path} (${detect.source})` : "llama-server was not found. Install it or set its path in the start card."}
        </span>
      )}
      {status?.modelPath && <span className="faint mono truncate">model: {status.modelPath}</span>}
      {status?.lastError && <span className="err-text">{status.lastError}</span>}
      <InlineError error={error} onClose={() => setError(null)} />
      <div className="btn-row">
        <button className="btn small primary" onClick={onStart}>
          <Icon name="play" size={11} /> Start…
        </button>
        <button className="btn small" disabled={busy || !status || status.status === "stopped" || status.status === ""} onClick={() => void stop()}>
          <Icon name="stop" size={11} /> Stop
        </button>
        {status?.logs?.length ? (
          <button className="btn small" onClick={() => setShowLogs((v) => !v)}>
            {showLogs ? "Hide logs" : "Logs"}
          </button>
        ) : null}
      </div>
      {showLogs && status?.logs && <pre className="output" style={{ maxHeight: 200, overflow: "auto" }}>{status.logs.join("\n")}</pre>}
    </div>
  );
}

function FolderCard({ dir, onSaved }: { dir: string; onSaved: () => void }) {
  const app = useApp();
  const [value, setValue] = useState(dir);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .get<{ dir: string }>("/api/models/dir")
      .then((r) => setValue(r.dir))
      .catch(() => setValue(dir));
  }, [dir]);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ dir: string }>("/api/models/dir", { dir: value.trim() });
      setValue(r.dir);
      app.toast("Models folder saved", "ok");
      onSaved();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="card col">
      <strong>Models folder</strong>
      <div className="row">
        <input className="text mono grow" aria-label="Models folder" value={value} onChange={(e) => setValue(e.target.value)} />
        <button className="btn small" disabled={busy || !value.trim() || value.trim() === dir} onClick={() => void save()}>
          Save
        </button>
        <button className="btn small" disabled={!dir} onClick={() => void api.post("/api/models/reveal", { path: dir }).catch((e) => setError(errorText(e)))}>
          Reveal
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
    </div>
  );
}

function RegisterCard({ onDone }: { onDone: () => void }) {
  const app = useApp();
  const [name, setName] = useState("");
  const [path, setPath] = useState("");
  const [copy, setCopy] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const browse = async () => {
    try {
      const r = await api.post<{ path: string; supported: boolean }>("/api/models/choose-file", {});
      if (!r.supported) setError("This system has no file dialog here; type the file's path instead.");
      else if (r.path) setPath(r.path);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const register = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.post("/api/models/register-local", { name: name.trim(), path: path.trim(), copy });
      app.toast("Model registered", "ok");
      setName("");
      setPath("");
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="card col">
      <strong>Register a local GGUF file</strong>
      {/* One field a row: the card sits in the narrow column, and a path needs the room. */}
      <div className="col">
        <TextField label="Name" ariaLabel="Model name" value={name} onChange={setName} />
        <label className="field">
          <span>File</span>
          <div className="row">
            <input className="text mono grow" aria-label="Model file" placeholder="/path/to/model.gguf" value={path} onChange={(e) => setPath(e.target.value)} />
            <button className="btn small" onClick={() => void browse()}>
              Browse…
            </button>
          </div>
        </label>
      </div>
      <label className="check">
        <input type="checkbox" checked={copy} onChange={(e) => setCopy(e.target.checked)} /> Copy the file into the models folder
      </label>
      <InlineError error={error} onClose={() => setError(null)} />
      <div className="btn-row">
        <button className="btn small primary" disabled={busy || !path.trim()} onClick={() => void register()}>
          Register
        </button>
      </div>
    </div>
  );
}

export function ModelsView() {
  const app = useApp();
  const { data, error, load } = useResource(() => api.get<ModelsReply>("/api/models"), []);
  const [release, setRelease] = useState<AppRelease | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [startCard, setStartCard] = useState<{ path?: string } | null>(null);
  useEffect(() => {
    void load();
    api.get<AppRelease>("/api/release").then(setRelease).catch(() => setRelease(null));
  }, [load]);
  const downloads = data?.downloads ?? [];
  const downloading = downloads.some((d) => d.status === ACTIVE_DOWNLOAD);
  usePoll(() => void load(), 1000, downloading);

  const act = async (fn: () => Promise<unknown>, ok?: string) => {
    setActionError(null);
    try {
      await fn();
      if (ok) app.toast(ok, "ok");
    } catch (e) {
      setActionError(errorText(e));
    }
    await load();
  };

  // A failed refresh is said in the catalog card, as a stale list is.
  const refreshCatalog = async () => {
    setRefreshing(true);
    try {
      await api.post("/api/models/catalog/refresh", {});
      setRefreshError(null);
      app.toast("Catalog refreshed", "ok");
    } catch (e) {
      setRefreshError(errorText(e));
    }
    await load();
    setRefreshing(false);
  };

  if (!data && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!data) return <Loading text="Loading models…" />;
  const installed = data.installed ?? [];
  const q = filter.trim().toLowerCase();
  const catalog = (data.catalog ?? []).filter((m) => !q || `${m.name} ${m.id} ${m.family ?? ""} ${(m.tags ?? []).join(" ")}`.toLowerCase().includes(q));
  const dlFor = (m: CatalogModel) => downloads.find((d) => d.id === m.id);
  const trouble = refreshError ?? data.catalogError;

  return (
    <div className="page">
      <div className="page-head">
        <h2>Models</h2>
        {release && (
          <span className="faint">
            release {release.version || release.tag}
          </span>
        )}
        <span className="grow" />
        <button className="btn small" onClick={() => void load()}>
          <Icon name="refresh" size={12} /> Reload
        </button>
      </div>
      <InlineError error={actionError} onClose={() => setActionError(null)} />
      {error && <InlineError error={error} />}
      <div className="page-grid">
        <div className="col">
          <RuntimeCard onStart={() => setStartCard({})} follow={downloading} />
          <FolderCard dir={data.modelsDir} onSaved={() => void load()} />
          <RegisterCard onDone={() => void load()} />
        </div>
        <div className="col">
          <div className="card col">
            <strong>Installed</strong>
            {installed.length === 0 && <span className="muted">No model installed yet. Download one from the catalog or register a local file.</span>}
            {installed.map((m) => (
              <div key={m.id} className="row list-row" style={{ padding: "3px 0" }}>
                <div className="col grow" style={{ gap: 0, minWidth: 0 }}>
                  <span>
                    {m.name} {!m.available && <span className="badge err">file missing</span>} {m.copied && <span className="badge">copied</span>}
                  </span>
                  <span className="faint mono truncate" title={m.path}>
                    {m.path} {m.sizeBytes ? `· ${formatBytes(m.sizeBytes)}` : ""} · {timeAgo(m.installedAt)}
                  </span>
                </div>
                <button className="btn small" disabled={!m.available} onClick={() => setStartCard({ path: m.path })}>
                  Start
                </button>
                <button className="btn small" onClick={() => void act(() => api.post("/api/models/reveal", { path: m.path }))}>
                  Reveal
                </button>
                <button className="btn small danger" onClick={() => void askConfirm({ title: "Remove model?", message: (
                  <>
                    <WholeText text={m.name} />
                    <p>This model is removed from the installed models.</p>
                  </>
                ), confirmLabel: "Remove", danger: true }).then((yes) => {
              if (yes) void act(() => api.del(`/api/models/installed/${seg(m.id)}`), `Removed ${m.name}`);
            })}>
                  Remove
                </button>
              </div>
            ))}
          </div>
          {downloads.length > 0 && (
            <div className="card col">
              <strong>Downloads</strong>
              {downloads.map((d) => (
                <div key={d.id} className="row">
                  <span style={{ width: 180 }} className="truncate" title={d.name}>
                    {d.name}
                  </span>
                  {d.status === ACTIVE_DOWNLOAD ? <Progress d={d} /> : <span className={`grow ${d.status === "failed" ? "err-text" : "muted"}`}>{d.status}{d.error ? `: ${d.error}` : ""}</span>}
                  {d.status === ACTIVE_DOWNLOAD && (
                    <button className="btn small" onClick={() => void act(() => api.post("/api/models/download/cancel", { id: d.id }))}>
                      Cancel
                    </button>
                  )}
                </div>
              ))}
            </div>
          )}
          <div className="card col">
            <div className="row">
              <strong className="grow">Catalog</strong>
              <input className="text" aria-label="Filter models" placeholder="Filter" value={filter} onChange={(e) => setFilter(e.target.value)} style={{ width: 180 }} />
              <button className="btn small" disabled={refreshing} onClick={() => void refreshCatalog()}>
                {refreshing ? <Spinner /> : <Icon name="refresh" size={12} />} Refresh catalog
              </button>
            </div>
            {trouble && <PlainErrorNote plain={catalogTrouble(trouble, data.catalogUpdatedAt, data.catalog?.length ?? 0)} warning />}
            {/* Offline, the note above already says why the list is empty. */}
            {catalog.length === 0 && (q || !trouble) && (
              <span className="muted">{q ? "No model matches the filter." : "The catalog is empty. Refresh it, or register a local file."}</span>
            )}
            {catalog.map((m) => {
              const d = dlFor(m);
              const active = d?.status === ACTIVE_DOWNLOAD;
              return (
                <div key={m.id} className="row list-row" style={{ padding: "4px 0", alignItems: "flex-start" }}>
                  <div className="col grow" style={{ gap: 0, minWidth: 0 }}>
                    <span>
                      <strong>{m.name}</strong> {m.parameterSize && <span className="badge">{m.parameterSize}</span>} {m.quantization && <span className="badge">{m.quantization}</span>}{" "}
                      {m.installed && <span className="badge ok">installed</span>}
                    </span>
                    {m.description && <span className="muted">{m.description}</span>}
                    <span className="faint" style={{ fontSize: 11 }}>
                      {m.source}
                      {m.sizeBytes ? ` · ${formatBytes(m.sizeBytes)}` : ""}
                      {m.runtime ? ` · ${m.runtime}` : ""}
                    </span>
                    {active && d && <Progress d={d} />}
                  </div>
                  {m.installed ? (
                    <button className="btn small" onClick={() => setStartCard({ path: m.installedPath })}>
                      Start
                    </button>
                  ) : active ? (
                    <button className="btn small" onClick={() => void act(() => api.post("/api/models/download/cancel", { id: m.id }))}>
                      Cancel
                    </button>
                  ) : (
                    <button className="btn small primary" onClick={() => void act(() => api.post("/api/models/download", { id: m.id }))}>
                      <Icon name="download" size={11} /> Download
                    </button>
                  )}
                </div>
              );
            })}
          </div>
        </div>
      </div>
      {startCard && <ModelStartCard initialModelPath={startCard.path} onClose={() => setStartCard(null)} />}
    </div>
  );
}

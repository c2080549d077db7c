// The local model start card: pick an installed model, start the runtime and
// wait for it to come up (status every 1.5 s while the card waits).
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api/client";
import { START_CARD_POLL_MS, isReady } from "../api/runtime";
import type { InstalledModel, RuntimeStatus } from "../api/types";
import { Dialog, InlineError, Loading, Spinner } from "../components/common";
import { useApp } from "../context";

export function ModelStartCard({ initialModelPath, onClose }: { initialModelPath?: string; onClose: () => void }) {
  const app = useApp();
  const llama = (app.config?.llama ?? {}) as { port?: number; contextSize?: number; binaryPath?: string };
  const [installed, setInstalled] = useState<InstalledModel[] | null>(null);
  const [modelPath, setModelPath] = useState(initialModelPath ?? "");
  const [port, setPort] = useState<number>(llama.port || 8080);
  const [contextSize, setContextSize] = useState<number>(llama.contextSize || 8192);
  const [threads, setThreads] = useState(0);
  const [binaryPath, setBinaryPath] = useState(llama.binaryPath ?? "");
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const waitTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    api
      .get<{ installed: InstalledModel[] | null }>("/api/models/installed")
      .then((r) => {
        const list = (r.installed ?? []).filter((m) => m.available);
        setInstalled(list);
        setModelPath((p) => p || list[0]?.path || "");
      })
      .catch((e) => {
        setInstalled([]);
        setError(errorText(e));
      });
    api.get<RuntimeStatus>("/api/runtime/status").then(setStatus).catch(() => {});
    return () => clearTimeout(waitTimer.current);
  }, []);

  const poll = useCallback(() => {
    waitTimer.current = setTimeout(async () => {
      try {
        const s = await api.get<RuntimeStatus>("/api/runtime/status");
        setStatus(s);
        if (isReady(s)) {
          setWaiting(false);
          app.toast("Local model is running", "ok");
          return;
        }
        if (s.status !== "starting") {
          setWaiting(false);
          setError(s.lastError || "Local model is not running");
          return;
        }
      } catch {
        /* keep waiting; the next poll may answer */
      }
      poll();
    }, START_CARD_POLL_MS);
  }, [app]);

  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const s = await api.post<RuntimeStatus>("/api/runtime/start", {
        binaryPath: binaryPath.trim(),
        modelPath,
        port,
        contextSize,
        threads,
      });
      setStatus(s);
      if (isReady(s)) app.toast("Local model is running", "ok");
      else {
        setWaiting(true);
        poll();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const running = isReady(status);
  return (
    <Dialog
      title="Start local model"
      onClose={onClose}
      footer={
        <>
          <span className="grow" />
          <button className="btn" onClick={onClose}>
            {running ? "Done" : "Close"}
          </button>
          <button className="btn primary" disabled={busy || waiting || !modelPath} onClick={() => void start()}>
            {busy || waiting ? <Spinner /> : running ? "Restart" : "Start"}
          </button>
        </>
      }
    >
      <div className="body">
        {installed === null && <Loading text="Reading installed models…" />}
        {installed && installed.length === 0 && <span className="muted">No installed model yet. Download one or register a local GGUF file on the Models page.</span>}
        {installed && installed.length > 0 && (
          <label className="field">
            <span>Model</span>
            <select className="text" aria-label="Model to start" value={modelPath} onChange={(e) => setModelPath(e.target.value)}>
              {installed.map((m) => (
                <option key={m.id} value={m.path}>
                  {m.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <div className="fields">
          <label className="field">
            <span>Port</span>
            <input className="text" type="number" min={1} aria-label="Port" value={port} onChange={(e) => setPort(Number(e.target.value))} />
          </label>
          <label className="field">
            <span>Context size (tokens)</span>
            <input className="text" type="number" min={512} aria-label="Context size" value={contextSize} onChange={(e) => setContextSize(Number(e.target.value))} />
          </label>
          <label className="field">
            <span>Threads (0 = auto)</span>
            <input className="text" type="number" min={0} aria-label="Threads" value={threads} onChange={(e) => setThreads(Number(e.target.value))} />
          </label>
          <label className="field">
            <span>llama-server path (blank = detect)</span>
            <input className="text mono" aria-label="llama-server path" value={binaryPath} onChange={(e) => setBinaryPath(e.target.value)} />
          </label>
        </div>
        {status && (
          <div className="row">
            <span className="muted">Runtime:</span>
            <RuntimeBadge status={status} />
            {waiting && <span className="faint">waiting for the model to load…</span>}
          </div>
        )}
        <InlineError error={error} onClose={() => setError(null)} />
        {status?.logs?.length ? <pre className="output" style={{ maxHeight: 140, overflow: "auto" }}>{status.logs.slice(-20).join("\n")}</pre> : null}
      </div>
    </Dialog>
  );
}

export function RuntimeBadge({ status }: { status: RuntimeStatus }) {
  const ready = isReady(status);
  const cls = ready ? "ok" : status.status === "starting" ? "warn" : status.status === "error" ? "err" : "";
  return (
    <span className={`badge ${cls}`}>
      {ready ? `running on :${status.port}` : status.status || "stopped"}
    </span>
  );
}

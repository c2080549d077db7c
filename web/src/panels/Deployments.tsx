// The deployments panel: what the repository scan finds, local deployments
// with their events and logs, the container runtime and the extensions.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText, seg } from "../api/client";
import type { DeployPlan, Deployment, DeploymentEvent, Extension, RuntimeHint } from "../api/types";
import { Empty, ErrorState, InlineError, Loading, Spinner, TextField, timeAgo, usePoll } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { askConfirm } from "../components/confirm";
import { createDeployment, withTakeover } from "../components/cameWithFolder";

const POLL_MS = 5000;
const MAX_EVENT_READS = 8;

function statusClass(s: string): string {
  if (s === "running" || s === "healthy") return "ok";
  if (s === "failed" || s === "error") return "err";
  if (s === "stopped" || s === "destroyed") return "";
  return "warn";
}

function parseEnv(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const t = line.trim();
    if (!t || t.startsWith("#")) continue;
    const i = t.indexOf("=");
    if (i <= 0) continue;
    out[t.slice(0, i).trim()] = t.slice(i + 1).trim();
  }
  return out;
}

export function DeploymentsPanel() {
  const app = useApp();
  const [plan, setPlan] = useState<DeployPlan | null>(null);
  const [planError, setPlanError] = useState<string | null>(null);
  const [aiNote, setAiNote] = useState<string | null>(null);
  const [aiBusy, setAiBusy] = useState(false);
  const [deployments, setDeployments] = useState<Deployment[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [events, setEvents] = useState<Record<string, DeploymentEvent[]>>({});
  const [extensions, setExtensions] = useState<Extension[]>([]);
  const [runtime, setRuntime] = useState<RuntimeHint | null>(null);
  const [logs, setLogs] = useState<{ id: string; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState<{ name: string; appPath: string; port: string; env: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const aiPlan = useRef(false);

  const load = useCallback(async () => {
    if (!app.wsPath) return;
    const tasks: Promise<unknown>[] = [];
    if (!aiPlan.current)
      tasks.push(
        api
          .get<DeployPlan>("/api/deployments/analyze")
          .then((p) => (setPlan(p), setPlanError(null)))
          .catch((e) => setPlanError(errorText(e))),
      );
    tasks.push(
      api
        .get<{ extensions: Extension[] | null }>("/api/extensions")
        .then((r) => setExtensions(r.extensions ?? []))
        .catch(() => {}),
    );
    tasks.push(
      api
        .get<{ deployments: Deployment[] | null }>("/api/deployments")
        .then(async (r) => {
          const list = r.deployments ?? [];
          setDeployments(list);
          setListError(null);
          const read = list.slice(0, MAX_EVENT_READS);
          const pairs = await Promise.all(
            read.map((d) =>
              api
                .get<{ events: DeploymentEvent[] | null }>(`/api/deployments/${seg(d.id)}/events`)
                .then((x) => [d.id, x.events ?? []] as const)
                .catch(() => [d.id, null] as const),
            ),
          );
          setEvents((old) => {
            const next: Record<string, DeploymentEvent[]> = {};
            for (const [id, ev] of pairs) next[id] = ev ?? old[id] ?? [];
            return next;
          });
        })
        .catch((e) => setListError(errorText(e))),
    );
    await Promise.all(tasks);
  }, [app.wsPath]);

  useEffect(() => {
    setPlan(null);
    setDeployments(null);
    aiPlan.current = false;
    void load();
    api.get<RuntimeHint>("/api/deployments/runtime").then(setRuntime).catch(() => setRuntime(null));
  }, [load]);
  usePoll(() => void load(), POLL_MS, !!app.wsPath);

  const analyzeAI = async () => {
    setAiBusy(true);
    setAiNote(null);
    try {
      const r = await api.post<{ plan: DeployPlan; aiError?: string }>("/api/deployments/analyze-ai", { agentId: app.agentChoice.agentId });
      setPlan(r.plan);
      aiPlan.current = true;
      setAiNote(r.aiError ? `The agent could not refine the scan: ${r.aiError}` : "Refined by the agent.");
    } catch (e) {
      setAiNote(errorText(e));
    } finally {
      setAiBusy(false);
    }
  };

  const deploy = async () => {
    if (!form) return;
    setBusy(true);
    setError(null);
    try {
      const made = await createDeployment<Deployment>({
        name: form.name.trim(),
        appPath: form.appPath.trim(),
        port: Number(form.port) || 0,
        env: parseEnv(form.env),
        agentId: app.agentChoice.agentId,
      });
      if (!made) return;
      setForm(null);
      app.toast("Deployment started", "ok");
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const act = async (d: Deployment, action: "stop" | "destroy") => {
    if (action === "destroy" && !(await askConfirm({ title: `Destroy ${d.name}?`, message: "Its container is removed; the image stays with the container tool.", confirmLabel: "Destroy", danger: true }))) return;
    setError(null);
    try {
      await withTakeover(d.id, action === "stop" ? "stop" : "remove", () => api.post(`/api/deployments/${seg(d.id)}/${action}`, {}));
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const showLogs = async (d: Deployment) => {
    if (logs?.id === d.id) return setLogs(null);
    try {
      const r = await withTakeover(d.id, "read the logs of", () => api.get<{ logs: string }>(`/api/deployments/${seg(d.id)}/logs`));
      if (!r) return;
      setLogs({ id: d.id, text: r.logs || "(no output yet)" });
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (!app.wsPath) return <Empty title="No folder open" />;
  if (!deployments && !plan && (listError || planError)) return <ErrorState error={listError ?? planError ?? ""} onRetry={() => void load()} />;
  if (!deployments && !plan) return <Loading text="Scanning the workspace…" />;
  const components = plan?.components ?? [];
  return (
    <div className="panel">
      <div className="panel-toolbar">
        <span className="muted grow">
          {runtime ? (runtime.available ? `Container runtime: ${runtime.name ?? "found"}` : runtime.message || "No container runtime found") : ""}
        </span>
        <button className="btn small" disabled={aiBusy} onClick={() => void analyzeAI()} title="Needs experimental features on">
          {aiBusy ? <Spinner /> : <Icon name="sparkle" size={11} />} Analyze with AI
        </button>
        <button className="btn small primary" onClick={() => setForm({ name: plan?.stackName ?? "", appPath: components[0]?.sourcePath ?? ".", port: String(components[0]?.port ?? ""), env: "" })}>
          <Icon name="upload" size={11} /> Deploy…
        </button>
        <button className="icon-btn" title="Refresh" onClick={() => ((aiPlan.current = false), void load())}>
          <Icon name="refresh" size={13} />
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {aiBusy && <div className="inline-note">The agent is refining the scan; the analysis may take a minute.</div>}
      {aiNote && <div className="inline-note">{aiNote}</div>}
      {form && (
        <div className="card col" style={{ margin: 8 }}>
          <strong>Deploy locally</strong>
          <div className="fields">
            <TextField label="Name" ariaLabel="Deployment name" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
            <TextField label="Application folder" ariaLabel="Application folder" value={form.appPath} onChange={(v) => setForm({ ...form, appPath: v })} mono list="deploy-apps">
              <datalist id="deploy-apps">
                {components.filter((c) => c.sourcePath).map((c) => (
                  <option key={c.name} value={c.sourcePath} />
                ))}
              </datalist>
            </TextField>
            <TextField label="Port the app listens on" ariaLabel="Port" value={form.port} onChange={(v) => setForm({ ...form, port: v })} type="number" />
            <TextField label="Environment (KEY=value lines)" ariaLabel="Environment" value={form.env} onChange={(v) => setForm({ ...form, env: v })} mono rows={2} />
          </div>
          <div className="btn-row">
            <button className="btn small primary" disabled={busy || !form.name.trim()} onClick={() => void deploy()}>
              Deploy
            </button>
            <button className="btn small" onClick={() => setForm(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <div className="section-title">Deployments</div>
      {listError && <InlineError error={listError} />}
      {deployments && deployments.length === 0 && <div className="pad muted">No deployments yet.</div>}
      {(deployments ?? []).map((d) => {
        const ev = events[d.id] ?? [];
        return (
          <div key={d.id} className="col" style={{ padding: "4px 10px", borderBottom: "1px solid var(--border)", gap: 2 }}>
            <div className="row">
              <strong>{d.name}</strong>
              <span className={`badge ${statusClass(d.status)}`}>{d.status}</span>
              <span className="faint">
                {d.target} · rev {d.revision} · {timeAgo(d.updatedAt)}
              </span>
              {d.publicUrl && (
                <a href={d.publicUrl} target="_blank" rel="noreferrer noopener" className="mono">
                  {d.publicUrl}
                </a>
              )}
              <span className="grow" />
              <button className="btn small" onClick={() => void showLogs(d)}>
                Logs
              </button>
              <button className="btn small" disabled={d.status === "stopped" || d.status === "destroyed"} onClick={() => void act(d, "stop")}>
                Stop
              </button>
              <button className="btn small danger" disabled={d.status === "destroyed"} onClick={() => void act(d, "destroy")}>
                Destroy
              </button>
            </div>
            {d.error && <span className="err-text">{d.error}</span>}
            {ev.slice(-4).map((e) => (
              <span key={e.id} className={`faint ${e.level === "error" ? "err-text" : ""}`} style={{ fontSize: 12 }}>
                [{e.phase}] {e.message}
              </span>
            ))}
            {logs?.id === d.id && <pre className="output" style={{ maxHeight: 200, overflow: "auto" }}>{logs.text}</pre>}
          </div>
        );
      })}
      <div className="section-title">What the scan found{plan?.stackName ? ` — ${plan.stackName}` : ""}</div>
      {planError && <InlineError error={planError} />}
      {plan && components.length === 0 && <div className="pad muted">No deployable application found in this workspace.</div>}
      {components.map((c) => (
        <div key={c.name} className="col" style={{ padding: "3px 10px", gap: 1 }}>
          <div className="row">
            <span>{c.name}</span>
            <span className="badge">{c.type}</span>
            {c.language && <span className="badge">{c.language}</span>}
            {c.port ? <span className="faint">:{c.port}</span> : null}
            {c.sourcePath && <span className="faint mono">{c.sourcePath}</span>}
          </div>
          {(c.runOptions ?? []).map((o) => (
            <span key={o.method + o.label} className="faint mono" style={{ fontSize: 12 }}>
              {o.label}
              {o.command ? `: ${o.command}` : ""}
            </span>
          ))}
          {(c.warnings ?? []).map((w) => (
            <span key={w.title} className="warn-text" style={{ fontSize: 12 }}>
              {w.title}
              {w.detail ? ` — ${w.detail}` : ""}
            </span>
          ))}
        </div>
      ))}
      {(plan?.notes ?? []).map((n) => (
        <div key={n} className="pad faint">
          {n}
        </div>
      ))}
      {extensions.length > 0 && (
        <>
          <div className="section-title">Extensions</div>
          {extensions.map((x) => (
            <div key={x.id} className="list-row">
              <span>{x.name}</span>
              <span className="badge">{x.category}</span>
              <span className="faint truncate grow">{x.description}</span>
              <span className={`badge ${x.status === "available" ? "ok" : ""}`}>{x.status}</span>
            </div>
          ))}
        </>
      )}
    </div>
  );
}

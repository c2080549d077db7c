// The settings dialog. A save sends the whole settings document back, so
// sections this page does not show travel through unchanged; the masked
// node token is sent as shown, which keeps the stored one.
import { useCallback, useEffect, useState } from "react";
import { ApiError, api, errorText, seg } from "../api/client";
import type { AgentView, Config, FolderProfileView, KeyStore, Limits, ModelsReply, QuickCommand, ResourcesReply, TokenUsageSummary } from "../api/types";
import { Dialog, InlineError, Loading, PlainErrorNote, Spinner, TextField, formatBytes, usePoll, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { PowerControls } from "../components/AppBar";
import { useApp } from "../context";
import { BackupsSection, ManagerSection, SyncSection } from "./ManagerSections";
import { askConfirm } from "../components/confirm";
import { CAME_WITH_FOLDER, folderProfileQuestion, nameOf } from "../components/cameWithFolder";
import { Visible, WholeText } from "../components/WholeText";
import { KeyboardSection } from "./KeyboardSection";
import { KEYS_WHERE, keyStoreText } from "./keyStore";

const SECTIONS: { id: string; label: string }[] = [
  { id: "agents", label: "Agents" },
  { id: "tests", label: "Tests" },
  { id: "docs", label: "Docs" },
  { id: "editor", label: "Editor" },
  { id: "commands", label: "Commands" },
  { id: "manager", label: "Manager" },
  { id: "sync", label: "Sync" },
  { id: "backups", label: "Backups" },
  { id: "resources", label: "Resources" },
  { id: "ui", label: "Interface" },
  { id: "keys", label: "Keyboard" },
  { id: "usage", label: "Token usage" },
  { id: "diagnostics", label: "Diagnostics" },
];

interface AgentForm {
  id: string;
  name: string;
  kind: "api" | "local";
  provider: string;
  baseUrl: string;
  model: string;
  apiKey: string;
  default: boolean;
  createdAt: string;
}

const EMPTY_FORM: AgentForm = { id: "", name: "", kind: "api", provider: "", baseUrl: "", model: "", apiKey: "", default: false, createdAt: "" };

function AgentsSection() {
  const app = useApp();
  const [form, setForm] = useState<AgentForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tests, setTests] = useState<Record<string, { ok: boolean; error?: string } | "running">>({});
  const [masked, setMasked] = useState("");
  const [keyStore, setKeyStore] = useState<KeyStore | null>(null);

  const edit = (a: AgentView) => {
    setForm({ id: a.id, name: a.name, kind: a.kind, provider: a.provider ?? "", baseUrl: a.baseUrl, model: a.model, apiKey: "", default: a.isDefault, createdAt: a.createdAt });
    setMasked(a.maskedAPIKey ?? "");
  };

  const save = async () => {
    if (!form) return;
    setBusy(true);
    setError(null);
    try {
      // A blank key keeps the stored one.
      const body: Record<string, unknown> = { ...form };
      if (!form.apiKey.trim()) delete body.apiKey;
      if (!form.id) delete body.id;
      if (!form.createdAt) delete body.createdAt;
      const saved = await api.post<AgentView>("/api/agents", body);
      setForm(null);
      await app.reloadAgents();
      if (saved.keyStore) setKeyStore(saved.keyStore);
      app.toast(`Saved ${saved.name}${saved.keyStore ? `; its key went to ${keyStoreText(saved.keyStore)}` : ""}${saved.setAside ? `; the unreadable list was kept as ${saved.setAside}` : ""}`, "ok");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const test = async (id: string) => {
    setTests((t) => ({ ...t, [id]: "running" }));
    try {
      const r = await api.post<{ ok: boolean; error?: string }>(`/api/agents/${seg(id)}/test`, {});
      setTests((t) => ({ ...t, [id]: r }));
    } catch (e) {
      setTests((t) => ({ ...t, [id]: { ok: false, error: errorText(e) } }));
    }
  };

  // A profile that came with a folder is used only once the user kept it,
  // through the question that names where it sends what; a question about
  // a profile that changed since is asked again.
  const keepFromFolder = async (id: string) => {
    setError(null);
    let list = app.agentsFromFolders;
    try {
      for (;;) {
        const p = list.find((f) => f.id === id);
        if (!p) return;
        const q = folderProfileQuestion(p);
        if (!(await askConfirm({ ...q, cancelLabel: "Not now", danger: true }))) return;
        try {
          const kept = await api.post<AgentView>(`/api/agents/${seg(id)}/keep`, { confirmKey: p.confirmKey });
          await app.reloadAgents();
          app.toast(`Kept ${nameOf(kept.name)}${kept.isDefault ? " as your default agent" : ""}`, "ok");
          return;
        } catch (e) {
          if (!(e instanceof ApiError) || e.code !== "profile_changed" || !e.body) throw e;
          list = (e.body as { fromFolders?: FolderProfileView[] }).fromFolders ?? [];
        }
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
      await app.reloadAgents();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="col">
      <div className="row">
        <h3 className="grow" style={{ margin: 0 }}>
          Agents
        </h3>
        <button className="btn small primary" onClick={() => (setForm({ ...EMPTY_FORM }), setMasked(""))}>
          <Icon name="plus" size={12} /> Add agent
        </button>
      </div>
      <span className="muted">
        An agent is an OpenAI-compatible chat-completions server. Keys are never shown again; {keyStore ? `the last one saved went to ${keyStoreText(keyStore)}` : KEYS_WHERE}.
      </span>
      <InlineError error={error} onClose={() => setError(null)} />
      {!app.agentsLoaded && <Loading />}
      {app.agentsTrouble && (
        <div className="card col" role="alert">
          <span className="warn-text">The agent list could not be read, so no agent is used: {app.agentsTrouble}</span>
          <span className="muted">Saving an agent keeps that file beside as it is (agents.json.unreadable-…) and starts a new list.</span>
        </div>
      )}
      {app.agentsLoaded && app.agents.length === 0 && !app.agentsTrouble && !form && <div className="card muted">No agent yet. Add one to start chatting.</div>}
      {app.agentsFromFolders.map((p) => (
        <div key={`folder-${p.folder}-${p.id}`} className="card col" style={{ gap: 4 }} role="group" aria-label={`${nameOf(p.name)}, ${CAME_WITH_FOLDER}`}>
          <div className="row">
            <strong className="grow">
              <Visible text={p.name} />
            </strong>
            <span className="badge warn">{CAME_WITH_FOLDER}</span>
            <span className="badge">{p.kind}</span>
            <button className="btn small" aria-label={`Keep the agent ${nameOf(p.name)}…`} onClick={() => void keepFromFolder(p.id)}>
              Keep…
            </button>
            <button className="btn small danger" aria-label={`Remove the agent ${nameOf(p.name)}`} onClick={() => void act(() => api.del(`/api/agents/${seg(p.id)}`))}>
              Remove
            </button>
          </div>
          <span className="faint mono">
            {p.baseUrl ? <Visible text={p.baseUrl} /> : "local runtime"} · <Visible text={p.model || "local-model"} /> · from <Visible text={p.folder} />
          </span>
          <span className="muted">Not used for anything until you keep it.{p.hadKey ? " The key its file held is not taken." : ""}</span>
        </div>
      ))}
      {app.agents.map((a) => {
        const t = tests[a.id];
        return (
          <div key={a.id} className="card col" style={{ gap: 4 }}>
            <div className="row">
              <strong>{a.name}</strong>
              {a.isDefault && <span className="badge accent">default</span>}
              <span className="badge">{a.kind}</span>
              <span className="grow" />
              <button className="btn small" onClick={() => void test(a.id)} disabled={t === "running"}>
                {t === "running" ? <Spinner /> : "Test"}
              </button>
              {!a.isDefault && (
                <button className="btn small" onClick={() => void act(() => api.post(`/api/agents/${seg(a.id)}/default`, {}))}>
                  Make default
                </button>
              )}
              <button className="btn small" onClick={() => edit(a)}>
                Edit
              </button>
              <button className="btn small danger" onClick={() => void askConfirm({ title: "Delete agent?", message: (
                  <>
                    <WholeText text={a.name} />
                    <p>This agent and its stored key are deleted.</p>
                  </>
                ), confirmLabel: "Delete", danger: true }).then((yes) => {
              if (yes) void act(() => api.del(`/api/agents/${seg(a.id)}`));
            })}>
                Delete
              </button>
            </div>
            <span className="faint mono">
              {a.baseUrl || "local runtime"} · {a.model || "local-model"} {a.hasKey ? `· key ${a.maskedAPIKey ?? ""}` : "· no key"}
            </span>
            {t && t !== "running" && (t.ok ? <span className="ok-text">Connected — the model answered.</span> : <PlainErrorNote error={t.error ?? ""} />)}
          </div>
        );
      })}
      {form && (
        <div className="card col">
          <strong>{form.id ? `Edit ${form.name}` : "New agent"}</strong>
          <div className="fields">
            <TextField label="Name" ariaLabel="Agent name" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
            <label className="field">
              <span>Kind</span>
              <select className="text" aria-label="Agent kind" value={form.kind} onChange={(e) => setForm({ ...form, kind: e.target.value as AgentForm["kind"] })}>
                <option value="api">API server</option>
                <option value="local">Local model</option>
              </select>
            </label>
            <TextField label="Base URL" ariaLabel="Base URL" value={form.baseUrl} onChange={(v) => setForm({ ...form, baseUrl: v })} mono placeholder="https://api.example.com/v1" />
            <label className="field">
              <span>Model</span>
              {form.kind === "local" ? (
                <LocalModelPicker value={form.model} onChange={(model) => setForm({ ...form, model })} />
              ) : (
                <input className="text mono" aria-label="Model" value={form.model} onChange={(e) => setForm({ ...form, model: e.target.value })} />
              )}
            </label>
            <TextField label="Provider label (optional)" ariaLabel="Provider" value={form.provider} onChange={(v) => setForm({ ...form, provider: v })} />
            <TextField label={<>API key {masked ? `(stored: ${masked}; leave blank to keep)` : "(optional)"}</>} ariaLabel="API key" value={form.apiKey} onChange={(v) => setForm({ ...form, apiKey: v })} mono type="password" autoComplete="off" />
          </div>
          <label className="check">
            <input type="checkbox" checked={form.default} onChange={(e) => setForm({ ...form, default: e.target.checked })} /> Default agent
          </label>
          <div className="btn-row">
            <button className="btn primary" disabled={busy} onClick={() => void save()}>
              Save agent
            </button>
            <button className="btn" onClick={() => setForm(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

// Installed local models to choose from; the list follows running
// downloads every 1.2 s.
function LocalModelPicker({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const [data, setData] = useState<ModelsReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    api
      .get<ModelsReply>("/api/models")
      .then((r) => (setData(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(() => load(), [load]);
  const downloading = (data?.downloads ?? []).filter((d) => d.status === "downloading");
  usePoll(load, 1200, downloading.length > 0);
  const installed = (data?.installed ?? []).filter((m) => m.available);
  return (
    <>
      <select className="text" aria-label="Model" value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{data ? (installed.length ? "Choose an installed model" : "No installed model — see the Models page") : "Loading…"}</option>
        {value && !installed.some((m) => m.name === value) && <option value={value}>{value}</option>}
        {installed.map((m) => (
          <option key={m.id} value={m.name}>
            {m.name}
          </option>
        ))}
      </select>
      {downloading.map((d) => (
        <span key={d.id} className="faint" style={{ fontSize: 11 }}>
          Downloading {d.name}: {d.bytesTotal > 0 ? `${Math.round((d.bytesDownloaded / d.bytesTotal) * 100)}%` : formatBytes(d.bytesDownloaded)}
        </span>
      ))}
      {error && <span className="err-text">{error}</span>}
    </>
  );
}

function Toggle({ label, checked, onChange, hint }: { label: string; checked: boolean; onChange: (v: boolean) => void; hint?: string }) {
  return (
    <label className="check" title={hint}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} /> {label}
      {hint && <span className="faint" style={{ fontSize: 12 }}>— {hint}</span>}
    </label>
  );
}

// The project's test command, with every command detected in the open
// workspace as the hints.
export function TestsSection({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const app = useApp();
  // null while asking; empty when nothing was found.
  const [detected, setDetected] = useState<{ line: string; cwd: string }[] | null>(null);
  useEffect(() => {
    setDetected(null);
    if (!app.wsPath) return;
    api
      .get<{ commands: QuickCommand[] | null }>("/api/tests/discover")
      .then((r) => setDetected((r.commands ?? []).map((c) => ({ line: [c.command, ...(c.args ?? [])].join(" "), cwd: (c.cwd ?? "").replace(/^\.\/?$/, "") }))))
      .catch(() => setDetected([]));
  }, [app.wsPath]);
  const first = detected?.[0];
  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Tests</h3>
      <TextField
        label="Project test command (split at spaces, run without a shell)"
        ariaLabel="Test command"
        value={value}
        onChange={onChange}
        mono
        placeholder={first ? `e.g. ${first.line}` : "the command that runs this project's tests"}
      />
      {detected?.length ? (
        <div className="col faint" style={{ gap: 4 }}>
          <span>{detected.length === 1 ? "Detected in this workspace:" : `Detected in this workspace (${detected.length}):`}</span>
          <ul className="detected-tests" aria-label="Detected commands">
            {detected.map((d, i) => (
              <li key={i}>
                <span className="mono">{d.line}</span>
                {d.cwd ? (
                  <>
                    {" "}
                    in <span className="mono">{d.cwd}/</span> (the project command runs in the workspace folder)
                  </>
                ) : (
                  !value.trim() && (
                    <>
                      {" "}
                      <button className="btn small" aria-label={`Use ${d.line}`} onClick={() => onChange(d.line)}>
                        Use it
                      </button>
                    </>
                  )
                )}
              </li>
            ))}
          </ul>
        </div>
      ) : detected ? (
        <span className="faint">No test command was detected in this workspace.</span>
      ) : null}
    </div>
  );
}

// A time limit kept in milliseconds, shown in seconds or minutes.
function DurationField({ label, ms, unit, onChange }: { label: string; ms: number; unit: "s" | "min"; onChange: (ms: number) => void }) {
  const factor = unit === "s" ? 1000 : 60_000;
  const shown = Math.round((ms / factor) * 100) / 100;
  return (
    <label className="field">
      <span>
        {label} ({unit === "s" ? "seconds" : "minutes"})
      </span>
      <input className="text" type="number" min={0} step="any" value={Number.isFinite(shown) ? shown : ""} onChange={(e) => onChange(Math.round(Number(e.target.value) * factor))} />
    </label>
  );
}

function NumberField({ label, value, onChange, min = 0 }: { label: string; value: number | undefined; onChange: (v: number) => void; min?: number }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input className="text" type="number" min={min} value={value ?? ""} onChange={(e) => onChange(Number(e.target.value))} />
    </label>
  );
}

function ResourcesSection() {
  const [data, setData] = useState<ResourcesReply | null>(null);
  const [limits, setLimits] = useState<Limits | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const app = useApp();
  const load = useCallback(async () => {
    try {
      const r = await api.get<ResourcesReply>("/api/resources");
      setData(r);
      setLimits((l) => l ?? r.limits);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
    const id = setInterval(() => void load(), 8000);
    return () => clearInterval(id);
  }, [load]);
  const save = async () => {
    if (!limits) return;
    setBusy(true);
    try {
      const r = await api.post<{ limits: Limits }>("/api/resources/limits", limits);
      setLimits(r.limits);
      app.toast("Limits saved", "ok");
      await app.reloadConfig();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const profile = async (p: string) => {
    setBusy(true);
    try {
      const r = await api.post<{ limits: Limits }>("/api/resources/profile", { profile: p });
      setLimits(r.limits);
      app.toast(`Applied the ${p} profile`, "ok");
      await app.reloadConfig();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  if (!data && !error) return <Loading text="Measuring the machine…" />;
  const s = data?.snapshot;
  const set = (patch: Partial<Limits>) => setLimits((l) => (l ? { ...l, ...patch } : l));
  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Resources</h3>
      <InlineError error={error} onClose={() => setError(null)} />
      {s && (
        <div className="card col" style={{ gap: 2 }}>
          <span>
            CPU {s.cpuPercent.toFixed(0)}% of {s.logicalCpus} · Memory {formatBytes(s.memoryUsedBytes)} / {formatBytes(s.memoryTotalBytes)} · Disk free {formatBytes(s.diskAvailableBytes)}
          </span>
          <span className="faint">
            Workspace {formatBytes(s.workspaceBytes)} · Models {formatBytes(s.modelsBytes)} · App data {formatBytes(s.appDataBytes)}
          </span>
          {data!.pressure.map((p) => (
            <span key={p} className="warn-text">
              {p}
            </span>
          ))}
          {s.errors?.map((e) => (
            <span key={e} className="err-text">
              {e}
            </span>
          ))}
        </div>
      )}
      <div className="btn-row">
        <span className="muted">Profile:</span>
        {["conservative", "balanced", "performance"].map((p) => (
          <button key={p} className={`btn small ${limits?.profile === p ? "primary" : ""}`} disabled={busy} onClick={() => void profile(p)}>
            {p}
            {data?.recommendedProfile === p ? " (recommended)" : ""}
          </button>
        ))}
      </div>
      {limits && (
        <>
          <div className="fields">
            <NumberField label="Max CPU % (warning)" value={limits.maxCpuPercent} onChange={(v) => set({ maxCpuPercent: v })} />
            <NumberField label="Max memory % (warning)" value={limits.maxMemoryPercent} onChange={(v) => set({ maxMemoryPercent: v })} />
            <NumberField label="Max context size (tokens)" value={limits.maxContextSize} onChange={(v) => set({ maxContextSize: v })} />
            <NumberField label="Local model threads (0 = auto)" value={limits.llamaThreads} onChange={(v) => set({ llamaThreads: v })} />
            <NumberField label="Model storage cap (GB)" value={limits.maxModelStorageGb} onChange={(v) => set({ maxModelStorageGb: v })} />
            <NumberField label="Parallel loops" value={limits.maxParallelLoops} onChange={(v) => set({ maxParallelLoops: v })} />
            <NumberField label="Concurrent commands" value={limits.maxCommandConcurrent} onChange={(v) => set({ maxCommandConcurrent: v })} />
          </div>
          <Toggle label="Block loops on battery" checked={limits.blockLoopsOnBattery} onChange={(v) => set({ blockLoopsOnBattery: v })} />
          <div className="btn-row">
            <button className="btn primary" disabled={busy} onClick={() => void save()}>
              Save limits
            </button>
          </div>
        </>
      )}
      <div className="row statusbar" style={{ background: "transparent", border: "none", padding: 0 }}>
        <PowerControls />
      </div>
    </div>
  );
}

function UsageSection() {
  const [group, setGroup] = useState("day");
  const { data, error, setError, load } = useResource(() => api.get<TokenUsageSummary>("/api/token-usage", { group }), [group]);
  useEffect(() => void load(), [load]);
  const clear = async () => {
    if (!(await askConfirm({ title: "Clear token usage?", message: "All recorded token usage is deleted.", confirmLabel: "Clear", danger: true }))) return;
    try {
      await api.del("/api/token-usage");
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="col">
      <div className="row">
        <h3 className="grow" style={{ margin: 0 }}>
          Token usage
        </h3>
        <select className="text" aria-label="Group by" value={group} onChange={(e) => setGroup(e.target.value)}>
          <option value="day">By day</option>
          <option value="month">By month</option>
        </select>
        <button className="btn small danger" onClick={() => void clear()}>
          Clear
        </button>
      </div>
      <InlineError error={error} />
      {!data && !error && <Loading />}
      {data && (
        <>
          <span className="muted">
            {data.totalTokens.toLocaleString()} tokens in {data.requests} chat turn(s) ({data.promptTokens.toLocaleString()} prompt, {data.completionTokens.toLocaleString()} completion)
          </span>
          <table className="grid">
            <thead>
              <tr>
                <th>{group === "month" ? "Month" : "Day"}</th>
                <th>Turns</th>
                <th>Prompt</th>
                <th>Completion</th>
                <th>Total</th>
              </tr>
            </thead>
            <tbody>
              {(data.rows ?? []).map((r) => (
                <tr key={r.period}>
                  <td className="mono">{r.period}</td>
                  <td>{r.requests}</td>
                  <td>{r.promptTokens.toLocaleString()}</td>
                  <td>{r.completionTokens.toLocaleString()}</td>
                  <td>{r.totalTokens.toLocaleString()}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {(data.rows ?? []).length === 0 && <span className="faint">Nothing recorded yet.</span>}
        </>
      )}
    </div>
  );
}

function Diagnostics() {
  const app = useApp();
  const [health, setHealth] = useState("…");
  useEffect(() => {
    fetch("/health")
      .then((r) => setHealth(r.ok ? "ok" : `error ${r.status}`))
      .catch(() => setHealth("unreachable"));
  }, []);
  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Diagnostics</h3>
      <div className="card col mono" style={{ fontSize: 12, gap: 2 }}>
        <span>health: {health}</span>
        <span>address: {window.location.origin}</span>
        <span>workspace: {app.workspace?.path || "(none)"}</span>
        <span>agents: {app.agents.length}</span>
        <span>thread: {app.sessionId || "(none)"}</span>
        <span>browser: {navigator.userAgent}</span>
      </div>
      <div className="btn-row">
        <button
          className="btn"
          onClick={() => {
            const keep = new Set(["zorvak.onboarding.v1.done"]);
            for (const k of Object.keys(localStorage)) if ((k.startsWith("quendal") || k.startsWith("zorvak")) && !keep.has(k)) localStorage.removeItem(k);
            window.location.reload();
          }}
        >
          Reset interface state
        </button>
        <button className="btn" onClick={() => (localStorage.removeItem("zorvak.onboarding.v1.done"), window.location.reload())}>
          Show onboarding again
        </button>
        <button className="btn" onClick={app.openBugReport}>
          Report a bug
        </button>
      </div>
    </div>
  );
}

export function SettingsDialog({ section, onSection, onClose }: { section: string; onSection: (s: string) => void; onClose: () => void }) {
  const app = useApp();
  const [draft, setDraft] = useState<Config | null>(app.config);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setDraft(app.config), [app.config]);

  const sections = SECTIONS.filter((s) => (s.id !== "usage" || app.prefs.featureFlags.tokenUsageEnabled));
  const current = sections.some((s) => s.id === section) ? section : "agents";
  const dirty = JSON.stringify(draft) !== JSON.stringify(app.config);

  const save = async () => {
    if (!draft) return;
    setSaving(true);
    setError(null);
    try {
      await app.saveConfig(draft);
      app.toast("Settings saved", "ok");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const patch = (fn: (c: Config) => void) =>
    setDraft((d) => {
      if (!d) return d;
      const next = structuredClone(d);
      fn(next);
      return next;
    });

  const ui = app.prefs;
  const rawUi = draft?.ui ?? {};
  const uiNum = (sec: "explorer" | "chat", key: string, def: number) => ((rawUi[sec] as Record<string, number> | undefined)?.[key] ?? def);
  const setUi = (sec: "explorer" | "chat" | "composer" | "featureFlags", key: string, value: unknown) =>
    patch((c) => {
      c.ui = c.ui ?? {};
      const s = ((c.ui as Record<string, unknown>)[sec] ?? {}) as Record<string, unknown>;
      s[key] = value;
      (c.ui as Record<string, unknown>)[sec] = s;
    });
  const flag = (sec: "explorer" | "composer" | "featureFlags", key: string, def: boolean) => {
    const v = (rawUi[sec] as Record<string, boolean> | undefined)?.[key];
    return typeof v === "boolean" ? v : def;
  };

  const configSection = (id: string) => {
    if (!draft) return <Loading />;
    switch (id) {
      case "tests":
        return <TestsSection value={draft.tests?.command ?? ""} onChange={(v) => patch((c) => (c.tests = { ...c.tests, command: v }))} />;
      case "docs":
        return (
          <div className="col">
            <h3 style={{ margin: 0 }}>Docs</h3>
            <Toggle label="Commit thread documents automatically" checked={!!draft.docs?.autoCommit} onChange={(v) => patch((c) => (c.docs = { ...c.docs, autoCommit: v }))} />
            <Toggle label="Keep mirrored loop documents of archived threads" checked={!!draft.docs?.keepLoopDocs} onChange={(v) => patch((c) => (c.docs = { ...c.docs, keepLoopDocs: v }))} hint="applies when a workspace is opened" />
          </div>
        );
      case "editor":
        return (
          <div className="col">
            <h3 style={{ margin: 0 }}>Editor</h3>
            <Toggle label="Inline AI completions" checked={draft.editor?.inlineCompletions ?? true} onChange={(v) => patch((c) => (c.editor = { ...c.editor, inlineCompletions: v }))} />
            <Toggle label="Format on save" checked={draft.editor?.formatOnSave ?? true} onChange={(v) => patch((c) => (c.editor = { ...c.editor, formatOnSave: v }))} />
          </div>
        );
      case "commands":
        return (
          <div className="col">
            <h3 style={{ margin: 0 }}>Commands</h3>
            <span className="muted">
              Commands the agent wants to run ask first ("Allow command?"). "Always allow" trusts that exact command from then on; commands that look destructive always ask.
            </span>
            <Toggle label="Allow all commands without asking" checked={!!draft.commands?.allowAll} onChange={(v) => patch((c) => (c.commands = { ...c.commands, allowAll: v }))} />
            {draft.commands?.allowAll && <span className="warn-text">The agent can run any command in the workspace, destructive ones included, without asking.</span>}
          </div>
        );
      case "ui":
        return (
          <div className="col">
            <h3 style={{ margin: 0 }}>Interface</h3>
            <strong>Explorer</strong>
            <Toggle label="Refresh the tree in the background" checked={flag("explorer", "backgroundPollEnabled", ui.explorer.backgroundPollEnabled)} onChange={(v) => setUi("explorer", "backgroundPollEnabled", v)} />
            <Toggle label="Skip git ignore marks when listing" checked={flag("explorer", "skipGitOnList", ui.explorer.skipGitOnList)} onChange={(v) => setUi("explorer", "skipGitOnList", v)} />
            <div className="fields">
              <DurationField label="Tree refresh every" unit="s" ms={uiNum("explorer", "treePollMs", ui.explorer.treePollMs)} onChange={(v) => setUi("explorer", "treePollMs", v)} />
              <NumberField label="Folder listings at once" value={uiNum("explorer", "maxConcurrentLists", ui.explorer.maxConcurrentLists)} onChange={(v) => setUi("explorer", "maxConcurrentLists", v)} />
              <DurationField label="Listing time limit" unit="s" ms={uiNum("explorer", "listTimeoutMs", ui.explorer.listTimeoutMs)} onChange={(v) => setUi("explorer", "listTimeoutMs", v)} />
            </div>
            <strong>Chat</strong>
            <div className="fields">
              <DurationField label="Idle limit of a turn" unit="s" ms={uiNum("chat", "streamIdleTimeoutMs", ui.chat.streamIdleTimeoutMs)} onChange={(v) => setUi("chat", "streamIdleTimeoutMs", v)} />
              <DurationField label="Longest turn" unit="min" ms={uiNum("chat", "streamMaxTimeoutMs", ui.chat.streamMaxTimeoutMs)} onChange={(v) => setUi("chat", "streamMaxTimeoutMs", v)} />
            </div>
            <Toggle label="Show the permissions button" checked={flag("composer", "showPermissionsButton", true)} onChange={(v) => setUi("composer", "showPermissionsButton", v)} />
            <Toggle label="Show the prompt coach button" checked={flag("composer", "showCoachButton", true)} onChange={(v) => setUi("composer", "showCoachButton", v)} />
            <strong>Features</strong>
            <Toggle label="Preset threads" checked={flag("featureFlags", "presetThreadsEnabled", true)} onChange={(v) => setUi("featureFlags", "presetThreadsEnabled", v)} />
            <Toggle label="Token usage view" checked={flag("featureFlags", "tokenUsageEnabled", true)} onChange={(v) => setUi("featureFlags", "tokenUsageEnabled", v)} />
            <Toggle label="Experimental features" checked={flag("featureFlags", "experimentalEnabled", false)} onChange={(v) => setUi("featureFlags", "experimentalEnabled", v)} />
            <Toggle label="Count tokens of chat turns" checked={draft.ui?.trackTokenUsage ?? true} onChange={(v) => patch((c) => (c.ui = { ...c.ui, trackTokenUsage: v }))} />
          </div>
        );
      case "manager":
        return <ManagerSection draft={draft} patch={patch} />;
      default:
        return null;
    }
  };

  const isConfig = ["tests", "docs", "editor", "commands", "manager", "ui"].includes(current);
  return (
    <Dialog
      title="Settings"
      wide
      onClose={() => void (async () => (!dirty || (await askConfirm({ title: "Discard unsaved settings?", message: "Your changes to the settings are not saved.", confirmLabel: "Discard", danger: true }))) && onClose())()}
      footer={
        isConfig ? (
          <>
            <InlineError error={error} />
            <span className="grow" />
            <button className="btn" disabled={!dirty} onClick={() => setDraft(app.config)}>
              Revert
            </button>
            <button className="btn primary" disabled={!dirty || saving} onClick={() => void save()}>
              {saving ? <Spinner /> : "Save settings"}
            </button>
          </>
        ) : undefined
      }
    >
      <div className="settings">
        <nav aria-label="Settings sections">
          {sections.map((s) => (
            <button key={s.id} className={s.id === current ? "active" : ""} onClick={() => onSection(s.id)}>
              {s.label}
            </button>
          ))}
        </nav>
        <div className="pane">
          {current === "agents" && <AgentsSection />}
          {current === "resources" && <ResourcesSection />}
          {current === "usage" && <UsageSection />}
          {current === "sync" && <SyncSection />}
          {current === "backups" && <BackupsSection />}
          {current === "diagnostics" && <Diagnostics />}
          {current === "keys" && <KeyboardSection />}
          {isConfig && configSection(current)}
        </div>
      </div>
    </Dialog>
  );
}

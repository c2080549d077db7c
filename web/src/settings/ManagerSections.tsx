// Settings sections for the manager link: pairing and the node token, the
// settings sync, and thread backups on the linked account.
import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { Config, McpServer, NodeInfo, Session, SyncStatus } from "../api/types";
import { InlineError, Loading, Spinner, TextField, timeAgo, useResource } from "../components/common";
import { useApp } from "../context";
import { limitSeconds, mcpLimits, mcpSettling, mcpStatus } from "./mcpStatus";

export const PAIR_NODE_NAME = "Tidewell desktop";

function useSyncStatus() {
  const { data: status, error, load } = useResource(() => api.get<SyncStatus>("/api/manager/sync/status"), []);
  useEffect(() => void load(), [load]);
  return { status, error, load };
}

function newUUID(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The node token travels in the settings document: the field holds what the
// settings show (masked) until the user types or generates a new one.
export function ManagerSection({ draft, patch }: { draft: Config; patch: (fn: (c: Config) => void) => void }) {
  const app = useApp();
  const manager = (app.config?.manager ?? {}) as { endpoint?: string; deviceId?: string; sessionToken?: string; lastSyncAt?: string };
  const [endpoint, setEndpoint] = useState(manager.endpoint ?? "");
  const [sessionToken, setSessionToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<NodeInfo | null>(null);
  const sync = useSyncStatus();

  // Read again after every settings save: the node token decides whether a
  // token is required.
  useEffect(() => {
    api.get<NodeInfo>("/api/node/info").then(setInfo).catch(() => setInfo(null));
  }, [app.config]);

  const pair = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.post("/api/manager/pair", {
        endpoint: endpoint.trim(),
        sessionToken,
        deviceId: manager.deviceId ?? "",
        name: PAIR_NODE_NAME,
      });
      setSessionToken("");
      await app.reloadConfig();
      await api.post("/api/manager/sync/pull", {}).catch(() => {});
      await sync.load();
      app.toast("Paired with the manager", "ok");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Manager</h3>
      <span className="muted">Pair this desktop with a manager service to sync settings, back up threads and use the account's MCP servers and packages.</span>
      <div className="card col">
        <div className="row">
          <strong className="grow">Pairing</strong>
          {sync.status && <span className={`badge ${sync.status.linked ? "ok" : ""}`}>{sync.status.linked ? "linked" : "not linked"}</span>}
        </div>
        {sync.status?.linked && (
          <span className="faint mono">
            {sync.status.endpoint} · device {sync.status.deviceId || "?"} {sync.status.lastSyncAt ? `· synced ${timeAgo(sync.status.lastSyncAt)}` : ""}
          </span>
        )}
        <div className="fields">
          <TextField label="Manager address" ariaLabel="Manager address" value={endpoint} onChange={setEndpoint} mono placeholder="https://manager.example.com" />
          <TextField label={<>Session token {manager.sessionToken ? "(a token is stored; type a new one to pair again)" : ""}</>} ariaLabel="Session token" value={sessionToken} onChange={setSessionToken} mono type="password" autoComplete="off" />
        </div>
        <InlineError error={error} onClose={() => setError(null)} />
        <div className="btn-row">
          <button className="btn small primary" disabled={busy || !endpoint.trim() || !sessionToken.trim()} onClick={() => void pair()}>
            {busy ? <Spinner /> : "Pair"}
          </button>
        </div>
      </div>
      <div className="card col">
        <strong>Node token</strong>
        <span className="muted">With a node token set, API callers other than this page must send it. The field shows the stored token masked; saving it unchanged keeps it, an empty field clears it.</span>
        <div className="row">
          <input
            className="text mono grow"
            type="password"
            autoComplete="off"
            aria-label="Node token"
            value={draft.nodeToken ?? ""}
            onChange={(e) => patch((c) => (c.nodeToken = e.target.value))}
          />
          <button className="btn small" onClick={() => patch((c) => (c.nodeToken = newUUID()))}>
            Generate
          </button>
        </div>
        <span className="faint">Save settings to apply.</span>
      </div>
      {info && (
        <div className="card col mono" style={{ fontSize: 12, gap: 2 }}>
          <span>node: {info.deviceType} {info.version}</span>
          <span>address: {info.tidewellUrl}</span>
          <span>runtime: {info.runtimeStatus}</span>
          <span>token required: {info.authRequired ? "yes" : "no"}</span>
        </div>
      )}
      <McpServersCard draft={draft} patch={patch} />
    </div>
  );
}

// The account's MCP servers as the backend knows them now; asked again while
// one is starting or waiting for an answer.
function McpServersCard({ draft, patch }: { draft: Config; patch: (fn: (c: Config) => void) => void }) {
  const [servers, setServers] = useState<McpServer[] | null | undefined>(undefined);
  const [refreshing, setRefreshing] = useState(false);
  const load = useCallback(async () => {
    try {
      const r = await api.get<{ servers: McpServer[] | null; refreshing?: boolean }>("/api/manager/mcp");
      setServers(r.servers ?? []);
      setRefreshing(!!r.refreshing);
    } catch {
      setServers(null);
      setRefreshing(false);
    }
  }, []);
  useEffect(() => void load(), [load]);
  const settling = mcpSettling(servers ?? null, refreshing);
  useEffect(() => {
    if (!settling) return;
    const t = window.setTimeout(() => void load(), 1500);
    return () => window.clearTimeout(t);
  }, [settling, servers, load]);

  const limits = mcpLimits(draft);
  const setLimit = (key: "handshakeTimeoutMs" | "callTimeoutMs", seconds: number) =>
    patch((c) => {
      c.mcp = { ...mcpLimits(c), [key]: Math.max(1, Math.round(seconds)) * 1000 };
    });

  return (
    <div className="card col">
      <strong>Account MCP servers</strong>
      <span className="muted">Each server starts with a chat, once you allow its command there, and keeps running for this folder.</span>
      {servers === undefined && <Loading />}
      {servers === null && <span className="faint">Could not read the servers.</span>}
      {servers?.length === 0 && (refreshing ? <Loading /> : <span className="muted">None (or no account linked).</span>)}
      {(servers ?? []).map((s) => {
        const st = mcpStatus(s);
        return (
          <div key={s.id} className="col" style={{ gap: 2 }}>
            <div className="row">
              <span>{s.name}</span>
              <span className="faint mono truncate grow">
                {s.command} {(s.args ?? []).join(" ")}
              </span>
              <span className={`badge ${st.tone}`}>{st.label}</span>
            </div>
            {st.detail && <span className={st.tone === "err" ? "err-text" : "faint"}>{st.detail}</span>}
          </div>
        );
      })}
      <div className="fields">
        <label className="field">
          <span>Start time limit (seconds)</span>
          <input className="text" type="number" min={1} aria-label="MCP start time limit" value={limitSeconds(limits.handshakeTimeoutMs, 10_000)} onChange={(e) => setLimit("handshakeTimeoutMs", Number(e.target.value))} />
        </label>
        <label className="field">
          <span>Tool call time limit (seconds)</span>
          <input className="text" type="number" min={1} aria-label="MCP tool call time limit" value={limitSeconds(limits.callTimeoutMs, 60_000)} onChange={(e) => setLimit("callTimeoutMs", Number(e.target.value))} />
        </label>
      </div>
    </div>
  );
}

type PushSection = "agents" | "editor" | "resources";

function sectionValue(section: PushSection, cfg: Config, app: ReturnType<typeof useApp>): unknown {
  switch (section) {
    case "editor":
      return { inlineCompletions: cfg.editor?.inlineCompletions ?? true, formatOnSave: cfg.editor?.formatOnSave ?? true };
    case "resources":
      return { ...(cfg.resources ?? {}) };
    case "agents":
      // Never a key: only what describes the agents.
      return {
        defaultAgentId: cfg.defaultAgentId ?? "",
        agents: app.agents.map((a) => ({ id: a.id, name: a.name, kind: a.kind, provider: a.provider ?? "", baseUrl: a.baseUrl, model: a.model, default: a.isDefault, createdAt: a.createdAt, hasKey: a.hasKey })),
      };
  }
}

export function SyncSection() {
  const app = useApp();
  const sync = useSyncStatus();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [section, setSection] = useState<PushSection>("editor");

  const pull = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ applied: boolean; revision: number; remoteNewer: boolean; updatedAt: string }>("/api/manager/sync/pull", {});
      if (r.applied) await app.reloadConfig();
      setResult(`Revision ${r.revision}${r.applied ? " applied" : ""}${r.remoteNewer ? " (the account was newer)" : ""}.`);
      await sync.load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const push = async () => {
    if (!app.config) return;
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ revision: number }>("/api/manager/sync/push", { section, value: sectionValue(section, app.config, app) });
      setResult(`Pushed ${section}; account revision ${r.revision}.`);
      await sync.load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Sync</h3>
      {!sync.status && !sync.error && <Loading />}
      <InlineError error={sync.error} />
      {sync.status && (
        <div className="card col mono" style={{ fontSize: 12, gap: 2 }}>
          <span>linked: {sync.status.linked ? "yes" : "no — pair in the Manager section"}</span>
          {sync.status.endpoint && <span>manager: {sync.status.endpoint}</span>}
          <span>revision: {sync.status.syncRevision} (cached {sync.status.cacheRevision})</span>
          {sync.status.lastSyncAt && <span>last sync: {sync.status.lastSyncAt}</span>}
        </div>
      )}
      <div className="btn-row">
        <button className="btn small" disabled={busy || !sync.status?.linked} onClick={() => void pull()}>
          {busy ? <Spinner /> : "Pull settings"}
        </button>
        <select className="text" aria-label="Section to push" value={section} onChange={(e) => setSection(e.target.value as PushSection)}>
          <option value="editor">Editor</option>
          <option value="resources">Resources</option>
          <option value="agents">Agents (no keys)</option>
        </select>
        <button className="btn small" disabled={busy || !sync.status?.linked} onClick={() => void push()} title="Needs experimental features on">
          Push section
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {result && <span className="ok-text">{result}</span>}
    </div>
  );
}

type Backup = Record<string, unknown> & { id: string };

interface RestoreReply {
  ok: boolean;
  sessionId: string;
  skipped?: { name: string; type: string }[] | null;
}

// The archive entries a restore left out (links and other special files),
// or null when it left none out.
export function restoreSkippedText(r: RestoreReply): string | null {
  const skipped = r.skipped ?? [];
  if (skipped.length === 0) return null;
  const list = skipped.map((e) => `${e.name} (${e.type})`).join(", ");
  return `Restored into ${r.sessionId} without ${skipped.length} entr${skipped.length === 1 ? "y" : "ies"} a restore never writes: ${list}.`;
}

// What sealing a backup protects against, without promising more: the key is
// made from tokens the manager issued.
export const BACKUP_SEALING_TEXT =
  "Backups are sealed (AES-256-GCM) with a key made from the manager account's session token and this desktop's node token. " +
  "Both tokens come from the manager, so the sealing keeps a stored backup unreadable to anyone without them and shows any change made to it; " +
  "it is not private from the manager service itself. A backup opens only while this desktop has the tokens it was sealed under: after pairing again, earlier backups cannot be restored here.";

export function BackupsSection() {
  const app = useApp();
  const [backups, setBackups] = useState<Backup[] | null>(null);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [sessionId, setSessionId] = useState(app.sessionId);
  const [label, setLabel] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      const r = await api.get<{ backups: Backup[] | null }>("/api/manager/backups");
      setBackups(r.backups ?? []);
      setError(null);
    } catch (e) {
      setBackups([]);
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
    if (app.wsPath)
      api
        .get<{ sessions: Session[] | null }>("/api/sessions")
        .then((r) => setSessions(r.sessions ?? []))
        .catch(() => setSessions([]));
  }, [load, app.wsPath]);

  const upload = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ bytes: number }>("/api/manager/backups", { sessionId, label: label.trim() });
      app.toast(`Backed up (${r.bytes} bytes)`, "ok");
      setLabel("");
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const restore = async (b: Backup) => {
    const target = window.prompt("Restore into which thread id? An existing thread with that id is overwritten.", String(b.sessionId ?? ""));
    if (!target?.trim()) return;
    setBusy(true);
    setError(null);
    setSkipped(null);
    try {
      const r = await api.post<RestoreReply>("/api/manager/backups/restore", { backupId: b.id, sessionId: target.trim() });
      app.toast(`Restored into ${target.trim()}`, "ok");
      setSkipped(restoreSkippedText(r));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Backups</h3>
      <span className="muted">{BACKUP_SEALING_TEXT}</span>
      <div className="card col">
        <strong>Back up a thread</strong>
        {!app.wsPath && <span className="muted">Open a folder to back up its threads.</span>}
        <div className="row">
          <select className="text grow" aria-label="Thread to back up" value={sessionId} onChange={(e) => setSessionId(e.target.value)}>
            <option value="">Choose a thread</option>
            {sessions.map((s) => (
              <option key={s.id} value={s.id}>
                {s.goal || s.id}
              </option>
            ))}
          </select>
          <input className="text" aria-label="Backup label" placeholder="Label (optional)" value={label} onChange={(e) => setLabel(e.target.value)} />
          <button className="btn small primary" disabled={busy || !sessionId} onClick={() => void upload()}>
            Upload
          </button>
        </div>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {skipped && <span className="warn-text">{skipped}</span>}
      {backups === null && <Loading />}
      {backups?.length === 0 && !error && <span className="muted">No backups on the account (or no account linked).</span>}
      {(backups ?? []).map((b) => (
        <div key={b.id} className="card row">
          <div className="col grow" style={{ gap: 0 }}>
            <span>{String(b.label ?? b.id)}</span>
            <span className="faint mono" style={{ fontSize: 11 }}>
              {b.sessionId ? `thread ${String(b.sessionId)}` : ""} {b.workspaceFingerprint ? `· ${String(b.workspaceFingerprint)}` : ""} {b.createdAt ? `· ${String(b.createdAt)}` : ""}
              {b.encrypted === "true" || b.encrypted === true ? " · sealed" : ""}
            </span>
          </div>
          <button className="btn small" disabled={busy || !app.wsPath} onClick={() => void restore(b)}>
            Restore
          </button>
        </div>
      ))}
    </div>
  );
}

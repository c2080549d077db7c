// Commands and Tests: one-click commands, discovery (static and AI), runs
// with their output, and test discovery.
import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { QuickCommand, RunResult } from "../api/types";
import { Empty, ErrorState, InlineError, Loading, Spinner } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { threadChanged } from "../state/bus";
import { nameOf } from "../components/cameWithFolder";
import { Visible } from "../components/WholeText";

function cmdLine(c: { command: string; args: string[] | null }) {
  return [c.command, ...(c.args ?? [])].join(" ");
}

export function RunOutput({ result, running, label }: { result: RunResult | null; running: boolean; label: string }) {
  if (running)
    return (
      <div className="list-row">
        <Spinner /> Running {label}…
      </div>
    );
  if (!result) return null;
  const ok = result.exitCode === 0 && !result.timedOut;
  return (
    <div className="col" style={{ gap: 0 }}>
      <div className="list-row">
        <span className={`badge ${ok ? "ok" : "err"}`}>{result.timedOut ? "timed out" : `exit ${result.exitCode}`}</span>
        <span className="mono truncate grow">{cmdLine(result)}</span>
        <span className="faint mono">{result.cwd}</span>
      </div>
      {(result.stdout || result.stderr) && (
        <pre className="output" data-testid="command-output">
          {result.stdout}
          {result.stderr && <span className="err-text">{result.stderr}</span>}
        </pre>
      )}
    </div>
  );
}

function useRunner() {
  const app = useApp();
  const [result, setResult] = useState<RunResult | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (c: { command: string; args: string[] | null; cwd?: string }, reason: string) => {
    setRunning(cmdLine(c));
    setError(null);
    try {
      const r = await api.post<RunResult>(
        "/api/commands/run",
        { command: c.command, args: c.args ?? [], cwd: c.cwd ?? "", timeoutSeconds: 0, sessionId: app.sessionId, reason },
        // The run blocks for the whole command; the JSON client stops
        // waiting after 20 s, the command goes on.
      );
      setResult(r);
      if (app.sessionId) threadChanged(app.sessionId);
      app.requestGitRefresh();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(null);
    }
  };
  return { result, running, error, setError, run };
}

export function CommandsPanel() {
  const app = useApp();
  const [cmds, setCmds] = useState<QuickCommand[] | null>(null);
  const [allowed, setAllowed] = useState<string[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [aiNote, setAiNote] = useState<string | null>(null);
  const [discovering, setDiscovering] = useState(false);
  const [custom, setCustom] = useState("");
  const runner = useRunner();

  const load = useCallback(async () => {
    setLoadError(null);
    try {
      const [q, a] = await Promise.all([
        api.get<{ commands: QuickCommand[] | null }>("/api/commands/quick"),
        api.get<{ commands: string[] | null }>("/api/commands/allowed"),
      ]);
      setCmds(q.commands ?? []);
      setAllowed(a.commands ?? []);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);

  useEffect(() => {
    setCmds(null);
    if (app.wsPath) void load();
  }, [app.wsPath, load]);

  const discover = async () => {
    setDiscovering(true);
    setAiNote(null);
    try {
      const r = await api.post<{ commands: QuickCommand[] | null; aiCount: number; aiError?: string }>("/api/commands/discover", {
        agentId: app.agentChoice.agentId,
        useAI: true,
      });
      setCmds(r.commands ?? []);
      setAiNote(r.aiError ? `AI discovery failed: ${r.aiError}` : `AI found ${r.aiCount} more command(s).`);
    } catch (e) {
      setAiNote(errorText(e));
    } finally {
      setDiscovering(false);
    }
  };

  const runCustom = () => {
    const parts = custom.trim().split(/\s+/).filter(Boolean);
    if (!parts.length) return;
    void runner.run({ command: parts[0], args: parts.slice(1) }, "run from the Commands panel");
  };

  if (!app.wsPath) return <Empty title="No folder open" />;
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <input
          className="text mono grow"
          placeholder="Run a command, e.g. make build  (no shell: one program and its arguments)"
          aria-label="Command to run"
          value={custom}
          onChange={(e) => setCustom(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && runCustom()}
        />
        <button className="btn small primary" disabled={!!runner.running || !custom.trim()} onClick={runCustom}>
          <Icon name="play" size={12} /> Run
        </button>
        <button className="btn small" disabled={discovering} onClick={() => void discover()} title="Ask the agent for more commands">
          {discovering ? <Spinner /> : <Icon name="sparkle" size={12} />} Discover with AI
        </button>
        <button className="icon-btn" title="Refresh" onClick={() => void load()}>
          <Icon name="refresh" size={13} />
        </button>
      </div>
      {aiNote && <div className="inline-note">{aiNote}</div>}
      <InlineError error={runner.error} onClose={() => runner.setError(null)} />
      <div className="row" style={{ flex: 1, minHeight: 0, alignItems: "stretch", gap: 0 }}>
        <div className="scroll" style={{ width: "42%", borderRight: "1px solid var(--border)" }}>
          {loadError && <ErrorState error={loadError} onRetry={() => void load()} />}
          {!cmds && !loadError && <Loading text="Finding commands…" />}
          {cmds?.length === 0 && <Empty title="No commands found">Type one above, or discover with AI.</Empty>}
          {(cmds ?? []).map((c) => (
            <div key={c.id} className="list-row command-row" title={c.description ? nameOf(c.description, 400) : undefined}>
              <button className="icon-btn" disabled={!!runner.running} title={`Run ${nameOf(cmdLine(c))}`} aria-label={`Run ${nameOf(cmdLine(c))}`} onClick={() => void runner.run(c, c.label)}>
                <Icon name="play" size={13} />
              </button>
              <span className="grow">
                <Visible text={c.label} />
              </span>
              <span className="faint mono" style={{ maxWidth: "50%" }}>
                {c.cwd ? <Visible text={`${c.cwd}: `} /> : null}
                <Visible text={cmdLine(c)} />
              </span>
            </div>
          ))}
          {allowed.length > 0 && <div className="pad faint" style={{ fontSize: 11 }}>Agent test steps may run: {allowed.join(", ")}</div>}
        </div>
        <div className="scroll grow">
          {!runner.result && !runner.running && <Empty title="No output yet">Run a command to see its output.</Empty>}
          <RunOutput result={runner.result} running={!!runner.running} label={runner.running ?? ""} />
        </div>
      </div>
    </div>
  );
}

export function TestsPanel() {
  const app = useApp();
  const [data, setData] = useState<{ commands: QuickCommand[] | null; testFileCount: number; hasTests: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [aiNote, setAiNote] = useState<string | null>(null);
  const [discovering, setDiscovering] = useState(false);
  const runner = useRunner();
  const testCommand = app.config?.tests.command?.trim() ?? "";

  const load = useCallback(async () => {
    setError(null);
    try {
      setData(await api.get("/api/tests/discover"));
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    setData(null);
    if (app.wsPath) void load();
  }, [app.wsPath, load]);

  const discoverAI = async () => {
    setDiscovering(true);
    setAiNote(null);
    try {
      const r = await api.post<{ commands: QuickCommand[] | null; testFileCount: number; hasTests: boolean; aiCount: number; aiError?: string }>("/api/tests/discover-ai", {
        agentId: app.agentChoice.agentId,
      });
      setData(r);
      setAiNote(r.aiError ? `AI discovery failed: ${r.aiError}` : `AI suggested ${r.aiCount} test command(s).`);
    } catch (e) {
      setAiNote(errorText(e));
    } finally {
      setDiscovering(false);
    }
  };

  if (!app.wsPath) return <Empty title="No folder open" />;
  if (error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!data) return <Loading text="Discovering tests…" />;
  const parts = testCommand.split(/\s+/).filter(Boolean);
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <span className="muted">{data.testFileCount} test file(s)</span>
        <span className="faint">·</span>
        <span className="muted">
          Project test command: <span className="mono">{testCommand || "not set"}</span>
        </span>
        <button className="btn small" onClick={() => app.openSettings("tests")}>
          Change
        </button>
        {parts.length > 0 && (
          <button className="btn small primary" disabled={!!runner.running} onClick={() => void runner.run({ command: parts[0], args: parts.slice(1) }, "project test command")}>
            <Icon name="play" size={12} /> Run tests
          </button>
        )}
        <span className="grow" />
        <button className="btn small" disabled={discovering} onClick={() => void discoverAI()}>
          {discovering ? <Spinner /> : <Icon name="sparkle" size={12} />} Discover with AI
        </button>
        <button className="icon-btn" title="Refresh" onClick={() => void load()}>
          <Icon name="refresh" size={13} />
        </button>
      </div>
      {aiNote && <div className="inline-note">{aiNote}</div>}
      <InlineError error={runner.error} onClose={() => runner.setError(null)} />
      <div className="row" style={{ flex: 1, minHeight: 0, alignItems: "stretch", gap: 0 }}>
        <div className="scroll" style={{ width: "42%", borderRight: "1px solid var(--border)" }}>
          {(data.commands ?? []).length === 0 && <Empty title={data.hasTests ? "No test command found" : "No tests found"} />}
          {(data.commands ?? []).map((c) => (
            <div key={c.id} className="list-row command-row">
              <button className="icon-btn" disabled={!!runner.running} title={`Run ${nameOf(cmdLine(c))}`} aria-label={`Run ${nameOf(cmdLine(c))}`} onClick={() => void runner.run(c, c.label)}>
                <Icon name="play" size={13} />
              </button>
              <span className="grow">
                <Visible text={c.label} />
              </span>
              <span className="faint mono">
                <Visible text={cmdLine(c)} />
              </span>
            </div>
          ))}
        </div>
        <div className="scroll grow">
          {!runner.result && !runner.running && <Empty title="No test run yet" />}
          <RunOutput result={runner.result} running={!!runner.running} label={runner.running ?? ""} />
        </div>
      </div>
    </div>
  );
}

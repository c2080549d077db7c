// The chat: threads, streamed answers as Markdown, tool steps, approvals,
// the page's own chat-job runner and the thread's live events.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { ApiError, api, errorText, seg } from "../api/client";
import { ChatTurnError, JOB_NOT_CLAIMED, runChatStream } from "../api/chatStream";
import { followSession, type Follower } from "../api/liveEvents";
import type { FolderJob, Job, Message, PreflightResult, Session, SessionRead, ToolStep } from "../api/types";
import { plainError } from "../api/errorText";
import { Empty, InlineError, Loading, MarkdownView, Spinner, formatDuration, timeAgo, usePoll } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { changesChanged, threadChanged } from "../state/bus";
import { KEYS, getItem, readCoachAgent, readDraft, removeItem, setItem, writeCoachAgent, writeDraft, wsKey, type AgentChoice } from "../state/storage";
import { APPROVAL_RECHECK_MS, addOwnApproval, approvalStatus, dropJobApprovals, mergeWaiting, type ApprovalDecision, type QueuedApproval } from "./approval";
import { ApprovalDialog } from "./ApprovalDialog";
import { ChangesView } from "./Changes";
import { MessageList } from "./MessageList";
import { ModelStartCard } from "../views/ModelStartCard";
import { isReady } from "../api/runtime";
import type { RuntimeStatus } from "../api/types";
import { extractAgentPrompt } from "./coach";
import { routeDeps, runChatJobs } from "./jobRunner";
import { dropThread, putThread, summaryOver, ThreadNews } from "./threadList";
import { followThreadList, type ThreadListChange } from "../api/threadEvents";
import { askConfirm } from "../components/confirm";
import { askAboutFolderJob, folderJobBadge, folderJobIds, folderJobLabel, ownJobs } from "../components/cameWithFolder";
import { Visible, escapedText } from "../components/WholeText";

const MODES: { id: string; label: string }[] = [
  { id: "agent", label: "Agent" },
  { id: "ask", label: "Ask" },
  { id: "plan", label: "Plan" },
  { id: "build", label: "Build" },
  { id: "review", label: "Review" },
  { id: "test", label: "Test" },
];

const PRESETS = [
  { kind: "git", label: "Source tree review" },
  { kind: "tests", label: "Tests" },
  { kind: "terminal", label: "Terminal help" },
  { kind: "env", label: "Environment" },
  { kind: "problems", label: "Problems" },
  { kind: "coach", label: "Prompt coach" },
];

const LOOP_STEPS: { id: string; label: string }[] = [
  { id: "plan", label: "Plan" },
  { id: "build", label: "Build" },
  { id: "review", label: "Review" },
  { id: "tests", label: "Tests" },
  { id: "complete", label: "Complete" },
];

const MISSING_RE = /no such file|session not found|thread not found|thread no longer/i;

const NO_MESSAGES: Message[] = [];

interface LiveTurn {
  sid: string;
  jobId: string;
  userText: string;
  text: string;
  steps: ToolStep[];
  status: string;
  // The line to show again once a pending approval is answered.
  statusBeforeApproval?: string;
  startedAt: number;
  error?: string;
  cancelled?: boolean;
}

// The thread already shows this failed turn: the backend stored it.
function storedFailure(messages: Message[], live: LiveTurn): boolean {
  const last = messages[messages.length - 1];
  return !!last && isFailedTurn(last) && Date.parse(last.at ?? "") >= live.startedAt - 2000;
}

// A command the user turned down answers the model like any observation,
// so the step itself reads as done; it is shown as rejected instead.
export function stepRejected(s: ToolStep): boolean {
  return /^User rejected command:|command rejected by user/.test((s.preview ?? "").trim());
}

// A command whose question the turn stopped waiting for (Stop, a closed or
// reloaded page) did not run: the step says so rather than "failed".
export function stepUnanswered(s: ToolStep): boolean {
  return /was not answered in .*; nothing ran/.test(s.preview ?? "");
}

function StepList({ steps }: { steps: ToolStep[] }) {
  if (!steps.length) return null;
  return (
    <div className="steps">
      {steps.map((s, i) => {
        const rejected = stepRejected(s);
        const unanswered = !s.ok && stepUnanswered(s);
        const state = rejected ? "rejected" : unanswered ? "unanswered" : s.ok ? "ok" : "fail";
        return (
          <div key={i} className={`step ${state}`} data-state={state}>
            <span className="mark" aria-label={unanswered ? "not answered" : state}>
              {rejected || unanswered ? "⊘" : s.ok ? "✓" : "✕"}
            </span>
            <details open={(state === "fail" || unanswered) && !!(s.output || s.command)}>
              <summary>
                <span className="mono">{s.tool}</span>
                {s.command ? <span className="mono step-cmd"> {s.command}</span> : null}
                {s.path ? <span className="faint"> {s.path}</span> : null}
                {rejected && <span className="badge warn">rejected</span>}
                {unanswered && <span className="badge warn">not answered</span>}
                {state === "fail" && <span className="badge err">failed</span>}
              </summary>
              {s.preview && <pre className="mono">{s.preview}</pre>}
              {s.output && <pre className="mono step-output">{s.output}</pre>}
            </details>
          </div>
        );
      })}
    </div>
  );
}

// A failed or stopped turn: a plain sentence, the backend's text folded
// under it, and Retry.
export function TurnError({ error, cancelled, onRetry }: { error: string; cancelled?: boolean; onRetry?: () => void }) {
  const e = plainError(error, { cancelled });
  return (
    <div className={`turn-error ${cancelled ? "cancelled" : ""}`} role="alert">
      <div className="row">
        <Icon name={cancelled ? "stop" : "alert"} size={13} />
        <span className="grow summary">{e.summary}</span>
        {onRetry && (
          <button className="btn small" onClick={onRetry} title="Send the same message again">
            <Icon name="refresh" size={12} /> Retry
          </button>
        )}
      </div>
      {e.detail && (
        <details>
          <summary>Details</summary>
          <pre className="mono">{e.detail}</pre>
        </details>
      )}
    </div>
  );
}

function isFailedTurn(m: Message): boolean {
  return m.role === "assistant" && (m.kind === "error" || m.kind === "cancelled");
}

const MessageView = memo(function MessageView({ m, onUsePrompt, onRetry }: { m: Message; onUsePrompt?: (text: string) => void; onRetry?: () => void }) {
  if (m.role === "user")
    return (
      <div className="msg user">
        {m.content}
        {m.images?.length ? <div className="faint">{m.images.length} image(s)</div> : null}
      </div>
    );
  const failed = isFailedTurn(m);
  // A failed turn without any answer stores its error as the text.
  const text = failed && m.error && m.content.trim() === m.error.trim() ? "" : m.content;
  return (
    <div className={`msg assistant ${failed ? "failed" : ""}`}>
      <StepList steps={m.toolSteps ?? []} />
      {text && <MarkdownView text={text} />}
      {failed && <TurnError error={m.error || m.content} cancelled={m.kind === "cancelled"} onRetry={onRetry} />}
      <div className="meta">
        {m.at ? timeAgo(m.at) : ""}
        {m.durationMs ? ` · ${formatDuration(m.durationMs)}` : ""}
        {m.toolCount ? ` · ${m.toolCount} tool call(s)` : ""}
        {onUsePrompt && (
          <button className="btn small" style={{ marginLeft: 8 }} onClick={() => onUsePrompt(extractAgentPrompt(m.content))}>
            Use as prompt
          </button>
        )}
      </div>
    </div>
  );
});

export function Chat() {
  const app = useApp();
  const { sessionId, setSessionId, wsPath } = app;
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [thread, setThread] = useState<SessionRead | null>(null);
  const [threadError, setThreadError] = useState<string | null>(null);
  const [loadingThread, setLoadingThread] = useState(false);
  const [liveTurn, setLive] = useState<LiveTurn | null>(null);
  const [activeJobs, setActiveJobs] = useState<Job[]>([]);
  // Active jobs that came with the folder: shown, never run unasked.
  const [folderJobs, setFolderJobs] = useState<FolderJob[]>([]);
  const [agentLabel, setAgentLabel] = useState("");
  const [text, setText] = useState("");
  const [mode, setMode] = useState("agent");
  const [attachFile, setAttachFile] = useState(false);
  const [approvals, setApprovals] = useState<QueuedApproval[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [showChanges, setShowChanges] = useState(true);
  const [showArchived, setShowArchived] = useState(false);
  const [loopNote, setLoopNote] = useState<string | null>(null);
  // The open thread was deleted elsewhere: said in a sentence, its name
  // drawn apart.
  const [gone, setGone] = useState<{ name: string; how: "deleted" | "missing" } | null>(null);
  const [localDown, setLocalDown] = useState(false);
  const [startCard, setStartCard] = useState(false);
  const runners = useRef(new Map<string, AbortController>());
  const watch = useRef<{ sid: string; follower: Follower } | null>(null);
  // Focus at load is the page's, and starts here once a folder is open:
  // keys typed before the user goes anywhere reach the composer, never a
  // panel.
  const composer = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (wsPath && (!document.activeElement || document.activeElement === document.body)) composer.current?.focus();
  }, [wsPath]);
  const [coachChoice, setCoachChoice] = useState<AgentChoice>(() => readCoachAgent(wsPath));
  useEffect(() => setCoachChoice(readCoachAgent(wsPath)), [wsPath]);
  const isCoach = !!thread?.session.goal?.startsWith("Prompt coach");
  // The coach thread runs on the coach's own agent; "Auto" there means the
  // workspace's choice.
  const turnAgentId = (isCoach && coachChoice.agentId) || app.agentChoice.agentId;
  const chooseAgent = (agentId: string) => {
    if (!isCoach) return app.setAgentChoice({ agentId, profileId: "" });
    const c = { agentId, profileId: "" };
    setCoachChoice(c);
    writeCoachAgent(wsPath, c);
  };
  // Preset threads are remembered apart from the last regular thread.
  const presetIds = useRef(new Set<string>());
  // The list follows what the page learns of single threads; a whole list
  // is asked for only when the workspace opens.
  const news = useRef(new ThreadNews());
  const learnThread = useCallback((s: Session) => {
    news.current.put(s);
    setSessions((l) => putThread(l, s, presetIds.current));
  }, []);
  const forgetThread = useCallback((id: string) => {
    news.current.drop(id);
    setSessions((l) => dropThread(l, id));
  }, []);
  const rerun = useRef(new Set<string>());
  const bottom = useRef<HTMLDivElement>(null);
  const appRef = useRef(app);
  appRef.current = app;
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;
  // Each thread keeps its half-written message. A thread the page makes
  // for the message it sends keeps what the user typed meanwhile.
  const textRef = useRef(text);
  textRef.current = text;
  const madeThread = useRef<string | null>(null);
  useEffect(() => {
    if (madeThread.current === sessionId && sessionId) {
      madeThread.current = null;
      writeDraft(wsPath, "", "");
      writeDraft(wsPath, sessionId, textRef.current);
      return;
    }
    setText(readDraft(wsPath, sessionId));
  }, [wsPath, sessionId]);
  const typeText = (value: string) => {
    setText(value);
    writeDraft(wsPath, sessionRef.current, value);
  };

  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const threadRef = useRef(thread);
  threadRef.current = thread;
  const loadList = useCallback(async () => {
    if (!wsPath) {
      setSessions([]);
      return;
    }
    try {
      news.current.begin();
      const r = await api.get<{ sessions: Session[] | null }>("/api/sessions");
      setSessions(news.current.over(r.sessions ?? [], presetIds.current));
      setListError(null);
    } catch (e) {
      setListError(errorText(e));
    }
  }, [wsPath]);

  // The questions that wait in any thread of the backend, also those of
  // turns this page does not run (another window's, or one this page ran
  // before it was reloaded or its chat was hidden).
  // Lists and live events reach the page in any order: each question keeps
  // the page's count from when it came, and a list speaks for those it could
  // know of (see mergeWaiting).
  const approvalCount = useRef(0);
  const refreshApprovals = useCallback(async () => {
    if (!wsPath) return;
    const asOf = ++approvalCount.current;
    const r = await api.get<{ pending: QueuedApproval[] | null }>("/api/commands/pending").catch(() => null);
    if (r) setApprovals((q) => mergeWaiting(q, r.pending ?? [], { asOf, now: ++approvalCount.current }));
  }, [wsPath]);
  // One that another page's turn asked may be answered there at any time.
  usePoll(() => void refreshApprovals(), APPROVAL_RECHECK_MS, !!approvals[0] && !approvals[0].jobId);
  useEffect(() => {
    void refreshApprovals();
    const again = () => document.visibilityState !== "hidden" && void refreshApprovals();
    document.addEventListener("visibilitychange", again);
    window.addEventListener("focus", again);
    return () => {
      document.removeEventListener("visibilitychange", again);
      window.removeEventListener("focus", again);
    };
  }, [refreshApprovals]);

  const dropMissing = useCallback(
    (id: string) => {
      forgetThread(id);
      removeItem(wsKey(KEYS.lastSession, wsPath));
      if (sessionRef.current === id) setSessionId("");
    },
    [wsPath, setSessionId, forgetThread],
  );

  // The threads this page deleted itself: their deletion is no news here.
  const deleting = useRef(new Set<string>());
  // The open thread is gone (deleted in another window, through the API or
  // outside the program): the page says so, and what was typed stays in the
  // composer as the draft of a new thread.
  const threadGone = useCallback(
    (id: string, how: "deleted" | "missing", typed?: string) => {
      const name = sessionsRef.current?.find((x) => x.id === id)?.goal || (threadRef.current?.session.id === id ? threadRef.current.session.goal : "") || "";
      const keep = typed ?? textRef.current;
      // A draft the new thread had already stays too.
      const had = readDraft(wsPath, "");
      if (keep.trim()) writeDraft(wsPath, "", had.trim() && had !== keep ? `${had}\n\n${keep}` : keep);
      writeDraft(wsPath, id, "");
      dropMissing(id);
      setGone({ name, how });
    },
    [wsPath, dropMissing],
  );
  // A new choice of thread ends the note.
  useEffect(() => {
    if (sessionId) setGone(null);
  }, [sessionId]);

  // What other windows, chats, runs and API calls do to the threads: the
  // list follows, and so does the open thread (read again once it changed,
  // unless this page is the one running its turn).
  const reloadTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const onListChange = useRef((_c: ThreadListChange) => {});
  onListChange.current = (c: ThreadListChange) => {
    if (c.change === "deleted") {
      forgetThread(c.id);
      if (sessionRef.current === c.id && !deleting.current.has(c.id)) threadGone(c.id, "deleted");
      return;
    }
    if (!c.thread) return;
    if (c.listed === false) forgetThread(c.id);
    else {
      const s = summaryOver(sessionsRef.current?.find((x) => x.id === c.id), c.thread);
      learnThread(s);
    }
    if (sessionRef.current !== c.id || runners.current.has(c.id)) return;
    const at = c.thread.updatedAt;
    clearTimeout(reloadTimer.current);
    reloadTimer.current = setTimeout(() => {
      if (sessionRef.current !== c.id || runners.current.has(c.id)) return;
      if (threadRef.current?.session.id === c.id && threadRef.current.session.updatedAt === at) return;
      void loadThread(c.id, true);
    }, 250);
  };
  useEffect(() => () => clearTimeout(reloadTimer.current), []);

  const loadThread = useCallback(
    async (id: string, quiet = false) => {
      if (!id) return null;
      if (!quiet) setLoadingThread(true);
      try {
        const r = await api.get<SessionRead>(`/api/sessions/${seg(id)}`);
        learnThread(r.session);
        if (sessionRef.current === id) {
          setThread(r);
          setThreadError(null);
          setActiveJobs((r.session.jobs ?? []).filter((j) => j.status === "queued" || j.status === "running"));
          setFolderJobs(r.folderJobs ?? []);
        }
        return r;
      } catch (e) {
        if ((e instanceof ApiError && e.status === 404) || MISSING_RE.test(errorText(e))) dropMissing(id);
        else if (sessionRef.current === id) setThreadError(errorText(e));
        return null;
      } finally {
        if (!quiet) setLoadingThread(false);
      }
    },
    [dropMissing, learnThread],
  );

  // The list is read once the stream of thread changes follows (and again
  // after it missed some), so no change falls between the two.
  useEffect(() => {
    setSessions(null);
    if (!wsPath) {
      void loadList();
      return;
    }
    return followThreadList({ onReady: () => void loadList(), onChange: (c) => onListChange.current(c) });
  }, [loadList, wsPath]);

  // Which preset threads exist already (nothing is created by asking).
  const [presetMap, setPresetMap] = useState<Record<string, string>>({});
  useEffect(() => {
    setPresetMap({});
    if (!wsPath || !app.prefs.featureFlags.presetThreadsEnabled) return;
    api
      .get<Record<string, string>>("/api/workspace/preset-threads")
      .then((m) => {
        setPresetMap(m ?? {});
        for (const id of Object.values(m ?? {})) if (id) presetIds.current.add(id);
      })
      .catch(() => {});
  }, [wsPath, app.prefs.featureFlags.presetThreadsEnabled]);

  // The turn runner: streams one claimed chat job.
  const runTurn = useCallback(async (job: Job, signal: AbortSignal, sid: string) => {
    const a = appRef.current;
    setLive({ sid, jobId: job.id, userText: job.text ?? "", text: "", steps: [], status: "Thinking…", startedAt: Date.now() });
    // The claim made it running; the list still has it from when it was queued.
    if (sessionRef.current === sid) setActiveJobs((js) => js.map((j) => (j.id === job.id ? { ...j, status: "running" } : j)));
    const current = await api.get<SessionRead>(`/api/sessions/${seg(sid)}`).catch(() => null);
    // A failed turn's stored error is not an answer the model gave.
    const history = (current?.session.messages ?? [])
      .filter((m) => (m.role === "user" || m.role === "assistant") && (m.content || m.images?.length) && !isFailedTurn(m))
      .map((m) => ({ role: m.role, content: m.content, ...(m.images?.length ? { images: m.images } : {}) }));
    const last = history[history.length - 1];
    if (!(last && last.role === "user" && last.content.trim() === (job.text ?? "").trim())) {
      history.push({ role: "user", content: job.text ?? "", ...(job.images?.length ? { images: job.images } : {}) });
    }
    const attach = takeAttachments(job.id);
    const asked = new Map<string, string>();
    try {
      const result = await runChatStream(
        {
          agentId: job.agentId || a.agentChoice.agentId,
          messages: history,
          personalityId: "",
          mode: job.mode || "agent",
          sessionId: sid,
          jobId: job.id,
          ...(attach?.length ? { context: { workspace: true, git: true, session: true, activity: true, files: attach } } : {}),
        },
        {
          idleTimeoutMs: a.prefs.chat.streamIdleTimeoutMs,
          maxTimeoutMs: a.prefs.chat.streamMaxTimeoutMs,
          signal,
          onDelta: (t) => setLive((l) => (l ? { ...l, text: l.text + t } : l)),
          onStatus: (label) => label && setLive((l) => (l ? { ...l, status: label } : l)),
          onTool: (s) => {
            // The step that waited has run (or was turned down).
            setApprovals((q) => dropJobApprovals(q, job.id));
            setLive((l) => (l ? { ...l, steps: [...l.steps, s] } : l));
            if (s.tool === "propose_change" || s.tool === "delete_file" || s.tool === "run_skill" || s.tool === "bulk_search_replace") a.bumpChanges();
          },
          onApproval: (req) => {
            asked.set(req.id, req.command);
            setApprovals((q) => addOwnApproval(q, req, job.id));
            setLive((l) => (l ? approvalStatus(l, "asked", req.command) : l));
          },
          // Answered here or on another page, or over: the question goes.
          onApprovalEnd: (id, decision) => {
            setApprovals((q) => (q.some((x) => x.id === id) ? q.filter((x) => x.id !== id) : q));
            if (decision) setLive((l) => (l ? approvalStatus(l, decision as ApprovalDecision, asked.get(id) ?? "") : l));
          },
        },
      );
      if (result.sessionId && result.sessionId !== sid && sessionRef.current === sid) setSessionId(result.sessionId);
    } catch (e) {
      // A job that is not this page's to run any more shows no turn here.
      if (e instanceof ChatTurnError && e.code === JOB_NOT_CLAIMED) setLive(null);
      else setLive((l) => (l ? { ...l, error: errorText(e), cancelled: e instanceof ChatTurnError && e.cancelled } : l));
      throw e;
    } finally {
      // Whatever the turn still asked went with it.
      setApprovals((q) => dropJobApprovals(q, job.id));
      a.bumpChanges();
      a.requestGitRefresh();
      threadChanged(sid);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const triggerRunner = useCallback(
    (sid: string) => {
      if (!sid) return;
      if (runners.current.has(sid)) {
        rerun.current.add(sid);
        return;
      }
      const ctl = new AbortController();
      runners.current.set(sid, ctl);
      const deps = routeDeps(
        (job, signal) => runTurn(job, signal, sid),
        async (id) => {
          const r = await api.get<{ activeJobs: Job[]; folderJobs?: FolderJob[]; session?: Session }>(`/api/sessions/${seg(id)}/jobs`).catch(() => null);
          if (r?.session) learnThread(r.session);
          if (r && sessionRef.current === id) {
            setActiveJobs(r.activeJobs ?? []);
            setFolderJobs(r.folderJobs ?? []);
          }
          const read = sessionRef.current === id ? await loadThread(id, true) : null;
          // A failed turn stays on screen until the thread shows it as
          // stored; the backend may still be saving a stopped one.
          const stored = (l: LiveTurn) => !!read && storedFailure(read.session.messages ?? [], l);
          setLive((l) => (l && (!l.error || stored(l)) ? null : l));
          if (sessionRef.current === id)
            setTimeout(() => {
              if (sessionRef.current !== id || runners.current.has(id)) return;
              void loadThread(id, true).then((again) => again && setLive((l) => (l && l.sid === id && l.error && storedFailure(again.session.messages ?? [], l) ? null : l)));
            }, 1500);
        },
      );
      void (async () => {
        try {
          for (;;) {
            rerun.current.delete(sid);
            const out = await runChatJobs(sid, deps, ctl.signal);
            if (out.stop === "failed" && out.error) setError(out.error);
            if (!rerun.current.has(sid) || ctl.signal.aborted) break;
          }
        } finally {
          runners.current.delete(sid);
        }
      })();
    },
    [runTurn, loadThread, learnThread],
  );

  // Opening a thread: read it, remember it, run its queued chat jobs, drain
  // queued loop jobs, and follow its live events.
  useEffect(() => {
    setThread(null);
    setThreadError(null);
    setAgentLabel("");
    setActiveJobs([]);
    setFolderJobs([]);
    if (!sessionId) return;
    if (!presetIds.current.has(sessionId)) setItem(wsKey(KEYS.lastSession, wsPath), sessionId);
    let follower: Follower | null = null;
    let gone = false;
    void (async () => {
      const r = await loadThread(sessionId);
      if (!r) return;
      // Jobs that came with the folder are not this page's to run.
      const jobs = ownJobs(r.session.jobs ?? [], r.folderJobs);
      // A turn of this thread that this page does not run may be waiting
      // for an answer.
      if (!runners.current.has(sessionId) && jobs.some((j) => j.kind === "chat" && j.status === "running")) void refreshApprovals();
      if (jobs.some((j) => j.kind === "chat" && (j.status === "queued" || j.status === "running"))) triggerRunner(sessionId);
      if (jobs.some((j) => (j.kind === "loop" || j.kind === "step") && (j.status === "queued" || j.status === "running")))
        await api.post(`/api/sessions/${seg(sessionId)}/jobs/drain`, {}).catch(() => {});
      if (gone || sessionRef.current !== sessionId) return;
      follower = followSession(sessionId, {
        onSnapshot: (snap, ev) => {
          // The thread's pending changes changed (a run proposed edits,
          // another page kept some), or its run ended: the list reads them.
          if (ev === "changes" || ev === "terminal") changesChanged(sessionId);
          // The thread's waiting questions, answered or asked on any page.
          setApprovals((q) => mergeWaiting(q, snap.approvals ?? [], { thread: sessionId, now: ++approvalCount.current }));
          setAgentLabel(snap.agentRunning ? snap.agentLabel || "Working…" : "");
          setActiveJobs((snap.session.jobs ?? []).filter((j) => j.status === "queued" || j.status === "running"));
          setFolderJobs(snap.folderJobs ?? []);
          setThread((t) => (t && !runners.current.has(sessionId) ? { ...t, session: snap.session, loopRunning: !!snap.loopRunning, loopStale: !!snap.loopStale } : t));
          learnThread(snap.session);
          threadChanged(sessionId);
        },
        onError: (m) => setError(m),
      });
      watch.current = { sid: sessionId, follower };
    })();
    return () => {
      gone = true;
      follower?.stop();
      if (watch.current?.follower === follower) watch.current = null;
    };
  }, [sessionId, wsPath, loadThread, triggerRunner, refreshApprovals, learnThread]);

  // A run started on a thread whose events stream already ended (a finished
  // thread, say) is followed again.
  const refollow = (sid: string) => {
    if (watch.current?.sid === sid) watch.current.follower.refollow();
  };

  // The chosen agent (or the default one under Auto) runs on the local
  // model: offer to start it when the runtime is down.
  const chosenAgent = app.agents.find((a) => a.id === app.agentChoice.agentId) ?? app.agents.find((a) => a.isDefault);
  const wantsLocal = chosenAgent?.kind === "local";
  useEffect(() => {
    setLocalDown(false);
    if (!wantsLocal || startCard) return;
    api
      .get<RuntimeStatus>("/api/runtime/status")
      .then((s) => setLocalDown(!isReady(s) && s.status !== "starting"))
      .catch(() => {});
  }, [wantsLocal, startCard]);

  // The view follows new messages and the live turn only while the reader
  // is at the end of the thread: reading back is never pulled forward.
  const pane = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  useEffect(() => {
    atEnd.current = true;
  }, [sessionId]);
  useEffect(() => {
    const view = pane.current;
    if (!view) return;
    const look = () => {
      atEnd.current = view.scrollHeight - view.scrollTop - view.clientHeight < 48 && !view.querySelector(".more-messages.later");
    };
    view.addEventListener("scroll", look, { passive: true });
    return () => view.removeEventListener("scroll", look);
  }, [wsPath]);
  useEffect(() => {
    if (atEnd.current) bottom.current?.scrollIntoView({ block: "end" });
  }, [thread, liveTurn]);

  const send = async () => {
    const body = text.trim();
    if (!body) return;
    // Gone from the composer (and its draft) as it is sent; a message that
    // could not be queued comes back.
    const from = sessionId;
    const typed = text;
    typeText("");
    const sent = await enqueueChat(body);
    if (sent === true) return;
    // The thread is gone: what was typed becomes the new thread's draft.
    if (sent === "gone") {
      threadGone(from, "missing", typed);
      setText((t) => t || typed);
      return;
    }
    writeDraft(wsPath, from, typed);
    if (sessionRef.current === from) setText((t) => t || typed);
  };

  // Queues one chat message as a job of the thread (a new thread when none
  // is open) and runs the thread's queue; Retry sends a failed turn's
  // message this way again.
  const enqueueChat = async (body: string): Promise<boolean | "gone"> => {
    setError(null);
    if (mode === "loop") {
      await startLoop(body);
      return true;
    }
    const a = appRef.current;
    let sid = sessionId;
    try {
      if (!sid) {
        const s = await api.post<Session>("/api/sessions", { goal: body.slice(0, 300), agentId: a.agentChoice.agentId });
        sid = s.id;
        learnThread(s);
        if (!sessionRef.current) madeThread.current = sid;
        setSessionId(sid);
      }
      const attach = attachFile ? a.editor.activeFilePath() : null;
      const r = await api.post<{ job: Job; activeJobs: Job[] }>(`/api/sessions/${seg(sid)}/jobs`, {
        kind: "chat",
        text: body,
        mode,
        step: "",
        agentId: sid === sessionId ? turnAgentId : a.agentChoice.agentId,
        images: [],
        userAt: new Date().toISOString(),
      });
      if (attach) pendingAttach.set(r.job.id, [attach]);
      setActiveJobs(r.activeJobs ?? []);
      triggerRunner(sid);
      return true;
    } catch (e) {
      // A thread deleted elsewhere is said in a sentence, not as the
      // server's path.
      if (sid && sid === sessionId && ((e instanceof ApiError && e.status === 404) || MISSING_RE.test(errorText(e)))) return "gone";
      setError(errorText(e));
      return false;
    }
  };

  // The user's message of the turn at `index` (the one before it).
  const promptOf = (list: Message[], index: number): string => {
    for (let i = index - 1; i >= 0; i--) if (list[i].role === "user") return list[i].content;
    return "";
  };
  const retry = (prompt: string) => {
    if (prompt.trim()) void enqueueChat(prompt.trim());
  };

  // What a drawn message's buttons do, as of the last draw of the chat: the
  // message list itself is drawn again only when the messages change.
  const actions = useRef({ retryAt: (_index: number) => {}, usePrompt: (_prompt: string) => {} });
  actions.current = {
    retryAt: (index) => retry(promptOf(thread?.session.messages ?? NO_MESSAGES, index)),
    usePrompt: (prompt) => {
      // The prompt becomes the draft of the thread it is for.
      const to = getItem(wsKey(KEYS.lastSession, wsPath)) ?? "";
      writeDraft(wsPath, to, prompt);
      if (to === sessionId) setText(prompt);
      else setSessionId(to);
    },
  };
  const renderMessage = useCallback(
    (m: Message, index: number) => (
      <MessageView
        m={m}
        onRetry={isFailedTurn(m) ? () => actions.current.retryAt(index) : undefined}
        onUsePrompt={isCoach && m.role === "assistant" ? (prompt) => actions.current.usePrompt(prompt) : undefined}
      />
    ),
    [isCoach],
  );

  // Loop mode: the text becomes the thread's goal (a new thread) or a new
  // user message, the preflight checks that it fits the model, and the
  // backend runs the loop; the live events show its progress.
  const startLoop = async (body: string) => {
    const a = appRef.current;
    let sid = sessionId;
    setLoopNote(null);
    try {
      if (!sid) {
        const s = await api.post<Session>("/api/sessions", { goal: body.slice(0, 300), agentId: a.agentChoice.agentId });
        sid = s.id;
        learnThread(s);
        if (!sessionRef.current) madeThread.current = sid;
        setSessionId(sid);
        if (body.length > 300) await api.post(`/api/sessions/${seg(sid)}/messages`, { messages: [{ role: "user", content: body, at: new Date().toISOString() }] });
      } else {
        await api.post(`/api/sessions/${seg(sid)}/messages`, { messages: [{ role: "user", content: body, at: new Date().toISOString() }] });
      }
      const pre = await api.get<PreflightResult>(`/api/sessions/${seg(sid)}/loop/preflight`, a.agentChoice.agentId ? { agentId: a.agentChoice.agentId } : undefined);
      if (pre.blocked) {
        setError(pre.warning || "The goal does not fit the model's context window.");
        return;
      }
      if (pre.warning) setLoopNote(pre.warning);
      const r = await api.post<{ started: boolean }>(`/api/sessions/${seg(sid)}/step`, { agentId: a.agentChoice.agentId, step: "" });
      if (r.started) a.toast("Loop started", "ok");
      refollow(sid);
      if (sessionRef.current === sid) await loadThread(sid, true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const runStep = async (step: string) => {
    setError(null);
    try {
      await api.post(`/api/sessions/${seg(sessionId)}/step`, { agentId: app.agentChoice.agentId, step });
      app.toast(`${step} queued`, "ok");
      refollow(sessionId);
      await loadThread(sessionId, true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // A busy queue takes the loop as a queued job; otherwise the backend
  // resumes it at once (or says it already runs).
  const resumeLoop = async () => {
    setError(null);
    try {
      if (ownJobs(activeJobs, folderJobs).some((j) => j.status === "running")) {
        const r = await api.post<{ activeJobs: Job[] }>(`/api/sessions/${seg(sessionId)}/jobs`, { kind: "loop", mode: "Loop", agentId: app.agentChoice.agentId, resume: true });
        setActiveJobs(r.activeJobs ?? []);
        app.toast("Loop queued", "ok");
        refollow(sessionId);
        return;
      }
      const r = await api.post<{ started: boolean; loopRunning: boolean }>(`/api/sessions/${seg(sessionId)}/loop/resume`, { agentId: app.agentChoice.agentId });
      app.toast(r.started ? "Loop resumed" : r.loopRunning ? "The loop is already running" : "Another job is running; try again when it ends", r.started ? "ok" : "info");
      refollow(sessionId);
      await loadThread(sessionId, true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const stopTurn = () => {
    runners.current.get(sessionId)?.abort();
  };

  const cancelJob = async (jobId: string) => {
    try {
      const r = await api.post<{ activeJobs: Job[] }>(`/api/sessions/${seg(sessionId)}/jobs/${seg(jobId)}/cancel`, {});
      setActiveJobs(r.activeJobs ?? []);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // A job that came with the folder runs only once the user said yes to the
  // question that names what it would do; a question that no longer names
  // the job as it is now is asked again.
  const runFolderJob = async (jobId: string) => {
    setError(null);
    let jobs = activeJobs;
    let from = folderJobs;
    try {
      for (;;) {
        const job = jobs.find((j) => j.id === jobId);
        const asked = from.find((f) => f.id === jobId);
        if (!job || !asked) return;
        if (!(await askAboutFolderJob(job, app.agents, thread?.session.goal ?? "", app.autoAgent, asked))) return;
        try {
          const r = await api.post<{ activeJobs: Job[]; folderJobs?: FolderJob[]; job: Job }>(`/api/sessions/${seg(sessionId)}/jobs/${seg(jobId)}/adopt`, { confirmKey: asked.confirmKey });
          setActiveJobs(r.activeJobs ?? []);
          setFolderJobs(r.folderJobs ?? []);
          if (r.job.kind === "chat") triggerRunner(sessionId);
          refollow(sessionId);
          return;
        } catch (e) {
          if (!(e instanceof ApiError) || e.code !== "job_changed" || !e.body) throw e;
          const now = e.body as { activeJobs?: Job[]; folderJobs?: FolderJob[] };
          jobs = now.activeJobs ?? [];
          from = now.folderJobs ?? [];
          setActiveJobs(jobs);
          setFolderJobs(from);
        }
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const cancelQueued = async () => {
    try {
      const r = await api.post<{ activeJobs: Job[] }>(`/api/sessions/${seg(sessionId)}/jobs/cancel-queued`, {});
      setActiveJobs(r.activeJobs ?? []);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const archive = async (archived: boolean) => {
    try {
      await api.post(`/api/sessions/${seg(sessionId)}/${archived ? "archive" : "unarchive"}`, {});
      await loadThread(sessionId, true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const remove = async () => {
    if (!(await askConfirm({ title: "Delete thread?", message: "The thread and its documents are deleted.", confirmLabel: "Delete", danger: true }))) return;
    deleting.current.add(sessionId);
    try {
      await api.del(`/api/sessions/${seg(sessionId)}`);
      writeDraft(wsPath, sessionId, "");
      dropMissing(sessionId);
    } catch (e) {
      deleting.current.delete(sessionId);
      setError(errorText(e));
    }
  };

  const openPreset = async (kind: string) => {
    try {
      const r = await api.get<{ session: Session; kind: string }>(`/api/workspace/preset-thread/${seg(kind)}`);
      setItem(wsKey(KEYS.lastSpecialThread, wsPath), kind);
      presetIds.current.add(r.session.id);
      setSessionId(r.session.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (!wsPath)
    return (
      <Empty title="Chat">
        <span className="muted">Open a folder to chat with an agent about it.</span>
      </Empty>
    );

  const messages = thread?.session.messages ?? NO_MESSAGES;
  // A turn of another thread keeps running in the background.
  const liveHere = liveTurn && liveTurn.sid === sessionId ? liveTurn : null;
  // Once the thread holds the failed turn, it shows it; the live copy goes.
  const live = liveHere && !(liveHere.error && storedFailure(messages, liveHere)) ? liveHere : null;
  const lastMsg = messages[messages.length - 1];
  const running = runners.current.has(sessionId) && !!live;
  const fromFolder = folderJobIds(folderJobs);
  const ownActive = ownJobs(activeJobs, folderJobs);
  const queued = ownActive.filter((j) => j.status === "queued").length;
  const visibleSessions = (sessions ?? []).filter((s) => showArchived || !s.archived);
  const noAgents = app.agentsLoaded && app.agents.length === 0;
  const threadName = (id: string) => (sessions ?? []).find((x) => x.id === id)?.goal || (thread?.session.id === id ? thread.session.goal : "") || "";

  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="thread-bar">
        <select className="text" aria-label="Thread" value={sessionId} onChange={(e) => setSessionId(e.target.value)}>
          <option value="">New thread</option>
          {/* A thread's name is its record's: shown with its hidden characters escaped. */}
          {sessionId && !visibleSessions.some((s) => s.id === sessionId) && <option value={sessionId}>{thread?.session.goal ? escapedText(thread.session.goal) : "Current thread"}</option>}
          {visibleSessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.archived ? "[archived] " : ""}
              {escapedText(s.goal || s.id)}
            </option>
          ))}
        </select>
        <button className="icon-btn" title="New thread" onClick={() => setSessionId("")}>
          <Icon name="plus" size={15} />
        </button>
        {sessionId && (
          <>
            <button className="icon-btn" title={thread?.session.archived ? "Unarchive" : "Archive"} onClick={() => void archive(!thread?.session.archived)}>
              <Icon name="download" size={14} />
            </button>
            <button className="icon-btn" title="Delete thread" onClick={() => void remove()}>
              <Icon name="trash" size={14} />
            </button>
          </>
        )}
        {app.prefs.featureFlags.presetThreadsEnabled && (
          <select className="text" aria-label="Special threads" value="" onChange={(e) => e.target.value && void openPreset(e.target.value)} style={{ flex: "none", width: 34 }} title="Special threads">
            <option value="">…</option>
            {PRESETS.map((p) => (
              <option key={p.kind} value={p.kind}>
                {p.label}
                {presetMap[p.kind] ? " •" : ""}
              </option>
            ))}
          </select>
        )}
        <label className="check faint" title="Show archived threads" style={{ fontSize: 11 }}>
          <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} />
          archived
        </label>
      </div>
      <InlineError error={listError} onClose={() => setListError(null)} />
      <div className="messages" ref={pane} tabIndex={0} role="region" aria-label="Conversation">
        {noAgents && (
          <div className="inline-note">
            No agent connected. Add an API or local agent in Settings.{" "}
            <button className="btn small" onClick={() => app.openSettings("agents")}>
              Add agent
            </button>
          </div>
        )}
        {localDown && (
          <div className="inline-note row">
            <span className="grow">The local model is not running.</span>
            <button className="btn small" onClick={() => setStartCard(true)}>
              Start local model…
            </button>
          </div>
        )}
        {!sessionId && !live && (
          <Empty title="Start a thread">
            <span className="muted">Ask about the code, or ask the agent to change something. Edits stay pending until you keep them.</span>
          </Empty>
        )}
        {sessionId && loadingThread && !thread && <Loading text="Loading thread…" />}
        {threadError && <InlineError error={threadError} />}
        <MessageList threadId={sessionId} messages={messages} renderMessage={renderMessage} />
        {/* The turn under way is said as it comes; the region is there before it. */}
        <div className="live-turn" aria-live="polite">
          {live && (
            <>
              {live.userText && !(lastMsg?.role === "user" && lastMsg.content.trim() === live.userText.trim()) && <div className="msg user">{live.userText}</div>}
              <div className="msg assistant">
                <StepList steps={live.steps} />
                {live.text && <MarkdownView text={live.text} />}
                {!live.error && (
                  <div className="activity-line">
                    <Spinner /> {live.status || "Working…"}
                  </div>
                )}
                {live.error && <TurnError error={live.error} cancelled={live.cancelled} onRetry={() => retry(live.userText)} />}
              </div>
            </>
          )}
        </div>
        {!live && agentLabel && (
          <div className="activity-line">
            <Spinner /> {agentLabel}
          </div>
        )}
        {thread?.loopStale && <div className="inline-note">This thread was left running when the app stopped.</div>}
        <div ref={bottom} />
      </div>
      {sessionId && (
        <div style={{ borderTop: "1px solid var(--border)", maxHeight: "45%", overflow: "auto", flex: "none" }}>
          <button type="button" className="section-title fold" aria-expanded={showChanges} onClick={() => setShowChanges((v) => !v)}>
            <Icon name={showChanges ? "chevron-down" : "chevron"} size={12} /> Pending changes
          </button>
          {showChanges && <ChangesView sessionId={sessionId} compact />}
        </div>
      )}
      {activeJobs
        .filter((j) => fromFolder.has(j.id))
        .map((j) => {
          const badge = folderJobBadge(folderJobs.find((f) => f.id === j.id));
          return (
            <div key={j.id} className="queue row" role="group" aria-label={`A ${j.kind} job ${badge.named}`}>
              <span className="badge warn" title={badge.title}>
                {badge.label}
              </span>
              <span className="grow folder-job-text">{j.text ? <Visible text={j.text} /> : j.kind === "step" ? <Visible text={`${j.step || "plan"} step`} /> : j.kind}</span>
              <button className="btn small" aria-label={`Run ${folderJobLabel(j)}…`} onClick={() => void runFolderJob(j.id)}>
                Run…
              </button>
              <button className="icon-btn" title={`Remove ${folderJobLabel(j)}`} aria-label={`Remove ${folderJobLabel(j)}`} onClick={() => void cancelJob(j.id)}>
                <Icon name="close" size={12} />
              </button>
            </div>
          );
        })}
      {ownActive
        .filter((j) => j.status === "queued")
        .map((j) => (
          <div key={j.id} className="queue row">
            <span className="badge">queued</span>
            <span className="truncate grow">{j.text || j.kind}</span>
            <button className="icon-btn" title="Cancel this message" onClick={() => void cancelJob(j.id)}>
              <Icon name="close" size={12} />
            </button>
          </div>
        ))}
      {(queued > 0 || ownActive.length > 0) && (
        <div className="queue row">
          <span className="grow">
            {ownActive.some((j) => j.status === "running") ? "1 running" : ""}
            {queued ? ` · ${queued} queued` : ""}
          </span>
          {queued > 0 && (
            <button className="btn small" onClick={() => void cancelQueued()}>
              Cancel queued
            </button>
          )}
        </div>
      )}
      {mode === "loop" && sessionId && (
        <div className="queue row" style={{ flexWrap: "wrap" }}>
          {thread?.loopRunning ? <span className="badge accent">loop running</span> : <span className="faint">Steps:</span>}
          {LOOP_STEPS.map((st) => (
            <button key={st.id} className="btn small" disabled={!!thread?.loopRunning} onClick={() => void runStep(st.id)} title={`Run the ${st.id} step once`}>
              {st.label}
            </button>
          ))}
          <button className="btn small" disabled={!!thread?.loopRunning} onClick={() => void resumeLoop()}>
            Resume loop
          </button>
        </div>
      )}
      {loopNote && <div className="inline-note">{loopNote}</div>}
      {gone && (
        <div className="inline-note row thread-gone" role="status">
          <span className="grow">
            {gone.name ? (
              <>
                The thread “<Visible text={gone.name} />”{" "}
              </>
            ) : (
              "The thread you had open "
            )}
            {gone.how === "deleted"
              ? "was deleted in another window or through the API."
              : "no longer exists: it was deleted in another window, through the API or outside this program."}{" "}
            {text.trim() ? "What you typed is kept here; sending it starts a new thread." : "Sending a message starts a new thread."}
          </span>
          <button className="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setGone(null)}>
            <Icon name="close" size={12} />
          </button>
        </div>
      )}
      <InlineError error={error} onClose={() => setError(null)} />
      <div className="composer">
        <textarea
          ref={composer}
          className="text"
          aria-label="Message"
          placeholder={
            isCoach
              ? "Describe what you want; the coach helps you phrase it"
              : mode === "loop"
                ? "Describe the goal; the agent plans, builds, reviews and tests on its own  (Enter to start)"
                : "Ask or instruct the agent…  (Enter to send, Shift+Enter for a new line)"
          }
          value={text}
          onChange={(e) => typeText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div className="controls">
          <select className="text" aria-label="Mode" value={mode} onChange={(e) => setMode(e.target.value)} title="Mode">
            {MODES.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
            {app.prefs.featureFlags.loopModesEnabled && <option value="loop">Loop</option>}
          </select>
          <select
            className="text"
            aria-label="Agent"
            value={isCoach ? coachChoice.agentId : app.agentChoice.agentId}
            onChange={(e) => chooseAgent(e.target.value)}
            title={isCoach ? "Agent of the prompt coach" : "Agent"}
          >
            <option value="">Auto</option>
            {app.agents.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
          <label className="check faint" title="Attach the active editor file" style={{ fontSize: 12 }}>
            <input type="checkbox" aria-label="Attach the active editor file" checked={attachFile} onChange={(e) => setAttachFile(e.target.checked)} /> <span className="roomy-only" aria-hidden="true">file</span>
          </label>
          {app.prefs.composer.showPermissionsButton && (
            <button className="icon-btn" title={app.config?.commands.allowAll ? "All commands run without asking" : "Commands ask before they run"} onClick={() => app.openSettings("commands")}>
              <Icon name="key" size={14} />
            </button>
          )}
          {app.prefs.composer.showCoachButton && app.prefs.featureFlags.presetThreadsEnabled && (
            <button className="icon-btn" title="Prompt coach" onClick={() => void openPreset("coach")}>
              <Icon name="sparkle" size={14} />
            </button>
          )}
          {/* Kept together at the right; on a row of its own where the pane is narrow. */}
          <span className="send-group">
            {running ? (
              <button className="btn small" onClick={stopTurn} title="Stop this turn" aria-label="Stop">
                <Icon name="stop" size={12} /> <span className="wide-only">Stop</span>
              </button>
            ) : null}
            <button className="btn small primary" onClick={() => void send()} disabled={!text.trim()} title="Send (Enter)">
              <Icon name="send" size={12} /> {mode === "loop" ? "Start loop" : "Send"}
            </button>
          </span>
        </div>
      </div>
      {startCard && <ModelStartCard onClose={() => setStartCard(false)} />}
      {approvals[0] && (
        <ApprovalDialog
          key={approvals[0].id}
          req={approvals[0]}
          thread={approvals[0].sessionId && approvals[0].sessionId !== sessionId ? threadName(approvals[0].sessionId) : undefined}
          onDone={(decision) => {
            const req = approvals[0];
            setApprovals((q) => q.filter((x) => x.id !== req.id));
            const more = approvals.some((x) => x.id !== req.id && x.jobId === req.jobId);
            if (decision && req.jobId && !more) setLive((l) => (l && l.jobId === req.jobId ? approvalStatus(l, decision, req.command) : l));
          }}
        />
      )}
    </div>
  );
}

// Files to attach to a queued job's turn, by job id (kept in the page only).
const pendingAttach = new Map<string, string[]>();
export function takeAttachments(jobId: string): string[] | undefined {
  const v = pendingAttach.get(jobId);
  pendingAttach.delete(jobId);
  return v;
}

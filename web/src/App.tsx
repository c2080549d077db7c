import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, errorText } from "./api/client";
import type { AgentView, AgentsReply, Config, ExplorerFocusState, FolderProfileView, WorkspaceInfo, WorkspaceUIState } from "./api/types";
import { Chat } from "./chat/Chat";
import { AppBar, PowerControls } from "./components/AppBar";
import { InlineError, Spinner, Splitter, dialogOpen } from "./components/common";
import { announcer } from "./components/announce";
import { Explorer } from "./components/Explorer";
import { Icon } from "./components/Icon";
import { QuickOpen, SearchView } from "./components/SearchView";
import { Onboarding, WorkspacePicker } from "./components/Workspace";
import { BugReportDialog } from "./components/BugReport";
import { askAboutWaitingAtStart } from "./components/WaitingVariables";
import { SignInGate, useSignIn } from "./components/SignIn";
import { ServerGone } from "./components/ServerGone";
import { AppContext, type AppCtx, type ToastKind } from "./context";
import { EditorArea, getActiveCodeEditor } from "./editor/EditorArea";
import { EditorStore, useEditorState } from "./editor/store";
import { Dock, type TerminalRequest } from "./panels/Dock";
import { SettingsDialog } from "./settings/Settings";
import { pushPanelsSection, readPanels, writePanels } from "./state/panels";
import {
  KEYS,
  LAYOUT,
  getItem,
  markOnboardingDone,
  onboardingDone,
  readChatHidden,
  readJSON,
  readSize,
  readWorkspaceAgent,
  writeChatHidden,
  writeSize,
  writeWorkspaceAgent,
  wsKey,
  type AgentChoice,
} from "./state/storage";
import { resolveUIPrefs } from "./state/uiPrefs";
import { browserWarmDeps, warmDefaultModel } from "./api/runtime";
import { ForgeView } from "./views/ForgeView";
import { ModelsView } from "./views/ModelsView";
import { ConfirmHost, confirmClose } from "./components/confirm";
import { FOCUS_EXIT_HINT, installFocusExit } from "./components/focusExit";

const NARROW_WIDTH = 1200;
// What a desktop window tells the page when one of its downloads ends.
const DOWNLOAD_EVENT = "quendal-download";
const CHAT_MIN = 260;

function useWindowWidth(): number {
  const [w, setW] = useState(() => (typeof window === "undefined" ? 1440 : window.innerWidth));
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

interface Toast {
  id: number;
  msg: string;
  kind: ToastKind;
}

type SidebarMode = "explorer" | "search";
type View = "tidewell" | "models" | "forge";
type WarmState = { state: "warming" | "ready" | "failed"; text: string } | null;

export function App() {
  const editor = useMemo(() => new EditorStore(), []);
  const [config, setConfig] = useState<Config | null>(null);
  const [configError, setConfigError] = useState<string | null>(null);
  const [workspace, setWorkspace] = useState<WorkspaceInfo | null>(null);
  const [booted, setBooted] = useState(false);
  const [bootError, setBootError] = useState<string | null>(null);
  const [agents, setAgents] = useState<AgentView[]>([]);
  const [agentsLoaded, setAgentsLoaded] = useState(false);
  const [agentsFromFolders, setAgentsFromFolders] = useState<FolderProfileView[]>([]);
  const [agentsTrouble, setAgentsTrouble] = useState("");
  const [autoAgent, setAutoAgent] = useState<AgentView | null>(null);
  const [agentChoice, setAgentChoiceState] = useState<AgentChoice>({ agentId: "", profileId: "" });
  const [sessionId, setSessionIdState] = useState("");
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [settingsOpen, setSettingsOpen] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [pickerDismissed, setPickerDismissed] = useState(false);
  const [quickOpen, setQuickOpen] = useState(false);
  const [showOnboarding, setShowOnboarding] = useState(() => !onboardingDone());
  const [sidebarMode, setSidebarMode] = useState<SidebarMode>("explorer");
  const [sidebarHidden, setSidebarHidden] = useState(() => typeof window !== "undefined" && window.innerWidth < NARROW_WIDTH);
  const [sidebarW, setSidebarW] = useState(() => readSize(LAYOUT.sidebar));
  const [chatW, setChatW] = useState(() => readSize(LAYOUT.chat));
  const [dockH, setDockH] = useState(() => readSize(LAYOUT.terminal));
  const [chatHidden, setChatHidden] = useState(readChatHidden);
  const [dockOpen, setDockOpen] = useState(true);
  const [panels, setPanels] = useState<string[]>(readPanels);
  const [activePanel, setActivePanel] = useState<string>("terminal");
  const [terminalReq, setTerminalReq] = useState<TerminalRequest | null>(null);
  const dockOpenRef = useRef(dockOpen);
  dockOpenRef.current = dockOpen;
  const activePanelRef = useRef(activePanel);
  activePanelRef.current = activePanel;
  const [gitTick, setGitTick] = useState(0);
  const [view, setView] = useState<View>("tidewell");
  const [bugOpen, setBugOpen] = useState(false);
  const signIn = useSignIn();
  const [warm, setWarm] = useState<WarmState>(null);
  const warmStarted = useRef(false);
  const [changesTick, setChangesTick] = useState(0);
  const prefs = useMemo(() => resolveUIPrefs(config?.ui), [config]);
  const wsPath = workspace?.isSelected ? workspace.path : null;
  // Below NARROW_WIDTH the side bar folds away by itself (and comes back
  // when the window widens again, unless the user opened or hid it since),
  // and the chat takes at most a third of the window.
  const winW = useWindowWidth();
  const narrow = winW < NARROW_WIDTH;
  const autoFolded = useRef(sidebarHidden);
  useEffect(() => {
    if (narrow) {
      setSidebarHidden((h) => {
        if (!h) autoFolded.current = true;
        return true;
      });
    } else if (autoFolded.current) {
      autoFolded.current = false;
      setSidebarHidden(false);
    }
  }, [narrow]);
  const chatWidth = Math.max(CHAT_MIN, Math.min(chatW, Math.round(winW * (narrow ? 0.34 : 0.4))));
  const toastId = useRef(0);
  const uiStateReady = useRef(false);
  const restoring = useRef(false);

  const toast = useCallback((msg: string, kind: ToastKind = "info") => {
    const id = ++toastId.current;
    setToasts((t) => [...t.slice(-3), { id, msg, kind }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), kind === "error" ? 8000 : 4000);
  }, []);

  // A desktop window saves the page's downloads itself and says where.
  useEffect(() => {
    const onDownload = (e: Event) => {
      const d = (e as CustomEvent<{ name?: string; path?: string; error?: string }>).detail ?? {};
      if (d.error) toast(`The download failed: ${d.error}`, "error");
      else if (d.path) toast(`Saved ${d.name || "the file"} to ${d.path}`, "ok");
    };
    window.addEventListener(DOWNLOAD_EVENT, onDownload);
    return () => window.removeEventListener(DOWNLOAD_EVENT, onDownload);
  }, [toast]);

  const reloadConfig = useCallback(async () => {
    try {
      setConfig(await api.get<Config>("/api/config"));
      setConfigError(null);
    } catch (e) {
      setConfigError(errorText(e));
    }
  }, []);

  const saveConfig = useCallback(async (c: Config) => {
    const saved = await api.post<Config>("/api/config", c);
    setConfig(saved);
    return saved;
  }, []);

  const reloadAgents = useCallback(async () => {
    try {
      const r = await api.get<AgentsReply>("/api/agents");
      setAgents(r.agents ?? []);
      setAgentsFromFolders(r.fromFolders ?? []);
      setAgentsTrouble(r.unreadable ?? "");
      const d = await api.get<{ agent: AgentView | null }>("/api/agents/default").catch(() => ({ agent: null }));
      setAutoAgent(d.agent ?? null);
    } catch {
      /* shown where agents are used */
    } finally {
      setAgentsLoaded(true);
    }
  }, []);

  // Boot: settings, workspace and agents.
  useEffect(() => {
    void reloadConfig();
    void reloadAgents();
    api
      .get<{ workspace: WorkspaceInfo }>("/api/workspace")
      .then((r) => {
        setWorkspace(r.workspace);
        // The folder reopened at start: variables of it that wait are asked about.
        if (r.workspace?.isSelected) void askAboutWaitingAtStart();
      })
      .catch((e) => setBootError(errorText(e)))
      .finally(() => setBooted(true));
  }, [reloadConfig, reloadAgents]);

  // The default agent runs on the local model: warm it once, sharing the
  // work with other windows through the warm lock.
  useEffect(() => {
    if (!agentsLoaded || warmStarted.current || autoAgent?.kind !== "local") return;
    warmStarted.current = true;
    const ctl = new AbortController();
    setWarm({ state: "warming", text: "Local model warming…" });
    void warmDefaultModel(browserWarmDeps(ctl.signal)).then((r) => {
      if (ctl.signal.aborted) return;
      if (r.ok) setWarm({ state: "ready", text: "Local model ready" });
      else setWarm({ state: "failed", text: r.lastError ? `${r.error}: ${r.lastError}` : r.error });
    });
    return () => ctl.abort();
  }, [agentsLoaded, autoAgent]);

  // A new workspace: restore its interface state.
  useEffect(() => {
    uiStateReady.current = false;
    editor.closeAll();
    setAgentChoiceState(readWorkspaceAgent(wsPath));
    if (!wsPath) {
      setSessionIdState("");
      return;
    }
    let cancelled = false;
    api
      .get<{ state: WorkspaceUIState }>("/api/workspace/ui-state")
      .catch(() => ({ state: {} as WorkspaceUIState }))
      .then(({ state }) => {
        if (cancelled) return;
        // Restored tabs are not "opened" again for the recent-files list.
        restoring.current = true;
        for (const p of state.openEditorTabs ?? []) editor.openFile(p, undefined, { quiet: true });
        if (state.activeEditorPath) editor.openFile(state.activeEditorPath, undefined, { quiet: true });
        restoring.current = false;
        const last = getItem(wsKey(KEYS.lastSession, wsPath)) || state.lastSessionId || "";
        setSessionIdState(last);
        uiStateReady.current = true;
      });
    return () => {
      cancelled = true;
    };
  }, [wsPath, editor]);

  // Save the interface state (debounced) when tabs or the thread change.
  const edState = useEditorState(editor);
  const saveTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const pushUIState = useCallback(
    (extra: Partial<WorkspaceUIState> = {}) => {
      if (!wsPath || !uiStateReady.current) return;
      clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => {
        const focus = readJSON<ExplorerFocusState>(wsKey(KEYS.explorerFocus, wsPath), {});
        const body: WorkspaceUIState = {
          lastSessionId: sessionId || undefined,
          openEditorTabs: editor.openFilePaths(),
          activeEditorPath: editor.activeFilePath() ?? "",
          explorerFocus: focus,
          ...extra,
        };
        void api.post("/api/workspace/ui-state", body).catch(() => {});
      }, 800);
    },
    [wsPath, sessionId, editor],
  );
  useEffect(() => pushUIState(), [edState.tabs, edState.activeId, sessionId, pushUIState]);

  useEffect(() => {
    editor.onOpenFile = (path) => {
      if (wsPath && !restoring.current) void api.post("/api/workspace/recent-file", { path }).catch(() => {});
    };
  }, [editor, wsPath]);

  const setAgentChoice = useCallback(
    (c: AgentChoice) => {
      setAgentChoiceState(c);
      writeWorkspaceAgent(wsPath, c);
    },
    [wsPath],
  );

  const showPanel = useCallback((id: string) => {
    setView("tidewell");
    setDockOpen(true);
    setActivePanel(id);
  }, []);

  // Going to the terminal (its button, Ctrl+`) puts focus in the shell; the
  // key again, from the shell, hides the panels and gives focus back to
  // where it was.
  const [terminalFocus, setTerminalFocus] = useState(0);
  const beforeTerminal = useRef<HTMLElement | null>(null);
  const goToTerminal = useCallback(() => {
    const at = document.activeElement;
    if (at instanceof HTMLElement && at !== document.body && !at.closest(".dock")) beforeTerminal.current = at;
    setView("tidewell");
    setDockOpen(true);
    setActivePanel("terminal");
    setTerminalFocus((n) => n + 1);
  }, []);
  const leavePanels = useCallback(() => {
    const at = document.activeElement;
    const wasIn = at instanceof HTMLElement && !!at.closest(".dock");
    setDockOpen(false);
    if (!wasIn) return;
    const back = beforeTerminal.current;
    beforeTerminal.current = null;
    requestAnimationFrame(() => {
      if (back?.isConnected && !back.closest("[inert]")) back.focus();
      else document.querySelector<HTMLElement>("aside.chat textarea[aria-label=Message]")?.focus();
    });
  }, []);

  const openTerminal = useCallback((opts?: { folder?: string; command?: string }) => {
    setDockOpen(true);
    setActivePanel("terminal");
    setTerminalReq({ id: Date.now(), folder: opts?.folder, command: opts?.command });
  }, []);

  const toggleChat = useCallback(() => {
    setChatHidden((h) => {
      writeChatHidden(!h);
      return !h;
    });
  }, []);

  // Hiding the chat with focus in it leaves focus on the button that shows
  // it again, not on the page; showing it puts focus in the composer when
  // focus was nowhere or on that button.
  const chatShown = useRef(!chatHidden);
  useEffect(() => {
    if (chatShown.current === !chatHidden) return;
    chatShown.current = !chatHidden;
    const aside = document.querySelector<HTMLElement>("aside.chat");
    const toggle = document.querySelector<HTMLElement>(".appbar [data-chat-toggle]");
    const at = document.activeElement;
    if (chatHidden) {
      if (aside && at && aside.contains(at)) toggle?.focus();
    } else if (!at || at === document.body || at === toggle) {
      aside?.querySelector<HTMLElement>("textarea[aria-label=Message]")?.focus();
    }
  }, [chatHidden]);

  // The keyboard can always leave the terminal and the code editors.
  useEffect(installFocusExit, []);
  // The region a screen reader hears waiting questions from is there
  // before the first one comes.
  useEffect(() => void announcer(), []);

  // Keyboard shortcuts.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (!mod) return;
      const k = e.key.toLowerCase();
      // Nothing the shortcuts open covers a dialog or question that is open.
      if (k === "p" && !e.shiftKey && wsPath) {
        e.preventDefault();
        if (!dialogOpen()) setQuickOpen(true);
      } else if (k === "f" && e.shiftKey) {
        e.preventDefault();
        setSidebarHidden(false);
        setSidebarMode("search");
      } else if (k === "e" && e.shiftKey) {
        e.preventDefault();
        setSidebarHidden(false);
        setSidebarMode("explorer");
      } else if (k === "b" && !e.shiftKey) {
        e.preventDefault();
        (autoFolded.current = false, setSidebarHidden((h) => !h));
      } else if (k === "`" || k === "j") {
        e.preventDefault();
        // From the terminal (or the panels, for Ctrl+J) back to where the
        // user was; from anywhere else into the terminal.
        const inDock = !!(document.activeElement as HTMLElement | null)?.closest?.(".dock");
        const inShell = !!(document.activeElement as HTMLElement | null)?.closest?.(".xterm");
        if (k === "`" ? inShell : dockOpenRef.current && inDock) leavePanels();
        else if (k === "`" || activePanelRef.current === "terminal") goToTerminal();
        else setDockOpen((o) => !o);
      } else if (k === ",") {
        e.preventDefault();
        if (!dialogOpen()) setSettingsOpen("agents");
      } else if (k === "w" && !e.shiftKey && editor.get().activeId && !(e.target as HTMLElement)?.closest?.(".xterm")) {
        e.preventDefault();
        const id = editor.get().activeId!;
        void (async () => {
          if (!editor.get().dirty[id] || (await confirmClose(id.replace(/^file:/, "").split("/").pop() ?? id))) editor.close(id);
        })();
      }
    };
    // The chat toggle is caught before the editor, which would take
    // Ctrl+Shift+L for itself (select all occurrences).
    const onChatKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "l") {
        e.preventDefault();
        e.stopPropagation();
        toggleChat();
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("keydown", onChatKey, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("keydown", onChatKey, true);
    };
  }, [wsPath, toggleChat, editor, goToTerminal, leavePanels]);

  // Edit-menu hooks for a native host.
  useEffect(() => {
    const w = window as unknown as Record<string, unknown>;
    const run = (action: string, fallback: string) => {
      const ed = getActiveCodeEditor();
      if (ed && ed.hasTextFocus()) {
        ed.focus();
        ed.trigger("native-menu", action, null);
        return true;
      }
      return document.execCommand(fallback);
    };
    w.__zorvakCopy = () => run("editor.action.clipboardCopyAction", "copy");
    w.__zorvakCut = () => run("editor.action.clipboardCutAction", "cut");
    w.__zorvakPaste = (text?: string) => {
      const ed = getActiveCodeEditor();
      if (typeof text === "string") {
        if (ed && ed.hasTextFocus()) {
          ed.trigger("native-menu", "type", { text });
          return true;
        }
        const el = document.activeElement as HTMLInputElement | HTMLTextAreaElement | null;
        if (el && "value" in el && typeof el.setRangeText === "function") {
          el.setRangeText(text, el.selectionStart ?? el.value.length, el.selectionEnd ?? el.value.length, "end");
          el.dispatchEvent(new Event("input", { bubbles: true }));
          return true;
        }
      }
      return run("editor.action.clipboardPasteAction", "paste");
    };
    return () => {
      delete w.__zorvakCopy;
      delete w.__zorvakCut;
      delete w.__zorvakPaste;
    };
  }, []);

  const ctx: AppCtx = {
    config,
    prefs,
    reloadConfig,
    saveConfig,
    workspace,
    wsPath,
    openPicker: () => setPickerOpen(true),
    agents,
    agentsFromFolders,
    agentsTrouble,
    agentsLoaded,
    autoAgent,
    reloadAgents,
    agentChoice,
    setAgentChoice,
    sessionId,
    setSessionId: setSessionIdState,
    toast,
    openSettings: (s) => setSettingsOpen(s ?? "agents"),
    showPanel,
    openTerminal,
    editor,
    gitTick,
    requestGitRefresh: () => setGitTick((n) => n + 1),
    changesTick,
    bumpChanges: () => setChangesTick((n) => n + 1),
    user: signIn.user,
    signOut: signIn.signOut,
    openBugReport: () => setBugOpen(true),
  };

  // A dialog the page opened by itself (the folder picker at start) had no
  // place to give focus back to when it closes: the composer takes it, or
  // the folder button where no folder is open.
  const focusAfterDialog = () =>
    requestAnimationFrame(() => {
      if (document.activeElement && document.activeElement !== document.body) return;
      (document.querySelector<HTMLElement>("aside.chat:not([hidden]) textarea[aria-label=Message]") ?? document.querySelector<HTMLElement>(".appbar .ws"))?.focus();
    });

  // The first-start tour, over the editor of the workspace view (never
  // over the chat), or over another view shown. Once it ends, focus goes to
  // the composer rather than to the page.
  const tour = showOnboarding && booted && (
    <Onboarding
      folderOpen={!!wsPath}
      inEditor={view === "tidewell"}
      onDone={() => {
        markOnboardingDone();
        setShowOnboarding(false);
        focusAfterDialog();
      }}
      onOpenFolder={() => setPickerOpen(true)}
      onOpenAgents={() => setSettingsOpen("agents")}
    />
  );

  const onSelected = (w: WorkspaceInfo) => {
    setPickerOpen(false);
    setWorkspace(w);
    toast(`Opened ${w.name}`, "ok");
  };

  return (
    <AppContext.Provider value={ctx}>
      <div className="app">
        <AppBar onToggleChat={toggleChat} chatHidden={chatHidden} />
        {signIn.error && !signIn.gate && <InlineError error={signIn.error} onClose={signIn.clearError} />}
        {(bootError || configError) && (
          <div className="inline-error" role="alert" style={{ margin: 6 }}>
            {bootError ?? configError}
          </div>
        )}
        <div className="main">
          <nav className="rail" aria-label="Views">
            <button className={view === "tidewell" && sidebarMode === "explorer" && !sidebarHidden ? "active" : ""} title="Explorer (Ctrl+Shift+E)" onClick={() => (setView("tidewell"), sidebarMode === "explorer" && view === "tidewell" ? (autoFolded.current = false, setSidebarHidden((h) => !h)) : (setSidebarMode("explorer"), setSidebarHidden(false)))}>
              <Icon name="files" size={20} />
            </button>
            <button className={view === "tidewell" && sidebarMode === "search" && !sidebarHidden ? "active" : ""} title="Search (Ctrl+Shift+F)" onClick={() => (setView("tidewell"), sidebarMode === "search" && view === "tidewell" ? (autoFolded.current = false, setSidebarHidden((h) => !h)) : (setSidebarMode("search"), setSidebarHidden(false)))}>
              <Icon name="search" size={20} />
            </button>
            <button className={activePanel === "changes" && dockOpen ? "active" : ""} title="Source Control" onClick={() => showPanel("changes")}>
              <Icon name="git" size={20} />
            </button>
            <button className={activePanel === "terminal" && dockOpen ? "active" : ""} title={`Terminal (Ctrl+\`) — ${FOCUS_EXIT_HINT}`} onClick={goToTerminal}>
              <Icon name="terminal" size={20} />
            </button>
            <button className={activePanel === "commands" && dockOpen ? "active" : ""} title="Commands" onClick={() => showPanel("commands")}>
              <Icon name="play" size={20} />
            </button>
            <button className={activePanel === "tests" && dockOpen ? "active" : ""} title="Tests" onClick={() => showPanel("tests")}>
              <Icon name="beaker" size={20} />
            </button>
            <button className={view === "models" ? "active" : ""} title="Models" onClick={() => setView(view === "models" ? "tidewell" : "models")}>
              <Icon name="cpu" size={20} />
            </button>
            {prefs.featureFlags.modelForgeNavEnabled && (
              <button className={view === "forge" ? "active" : ""} title="Model forge" onClick={() => setView(view === "forge" ? "tidewell" : "forge")}>
                <Icon name="layers" size={20} />
              </button>
            )}
            <span className="grow" />
            <button title="Settings (Ctrl+,)" onClick={() => setSettingsOpen("agents")}>
              <Icon name="gear" size={20} />
            </button>
          </nav>
          {view === "models" && <ModelsView />}
          {view === "forge" && prefs.featureFlags.modelForgeNavEnabled && <ForgeView />}
          <div style={{ display: view === "tidewell" || (view === "forge" && !prefs.featureFlags.modelForgeNavEnabled) ? "contents" : "none" }}>
          {!sidebarHidden && (
            <>
              <aside className="sidebar" style={{ width: sidebarW }} aria-label={sidebarMode === "explorer" ? "Explorer" : "Search"}>
                {sidebarMode === "explorer" ? <Explorer onFocusChange={() => pushUIState()} /> : <SearchView />}
              </aside>
              <Splitter dir="v" value={sidebarW} onChange={(v, done) => setSidebarW(done ? writeSize(LAYOUT.sidebar, v) : Math.min(480, Math.max(200, v)))} />
            </>
          )}
          <main className="center">
            {view === "tidewell" && tour}
            <EditorArea />
            {dockOpen && (
              <>
                <Splitter dir="h" sign={-1} value={dockH} onChange={(v, done) => setDockH(done ? writeSize(LAYOUT.terminal, v) : Math.min(420, Math.max(100, v)))} />
                <Dock
                  height={dockH}
                  panels={panels}
                  active={activePanel}
                  onActive={setActivePanel}
                  onPanels={(p) => {
                    setPanels(p);
                    writePanels(p);
                    void pushPanelsSection(p, prefs.featureFlags.experimentalEnabled, api.post);
                  }}
                  onClose={() => setDockOpen(false)}
                  terminalRequest={terminalReq}
                  terminalFocus={terminalFocus}
                />
              </>
            )}
          </main>
          {!chatHidden && <Splitter dir="v" sign={-1} value={chatWidth} onChange={(v, done) => setChatW(done ? writeSize(LAYOUT.chat, v) : Math.min(640, Math.max(280, v)))} />}
          {/* A hidden chat stays in place: its turns go on, and a command
              question that waits still shows above every view. */}
          <aside className="chat" style={{ width: chatWidth, display: chatHidden ? "none" : undefined }} aria-label="Chat" hidden={chatHidden}>
            <Chat />
          </aside>
          </div>
        </div>
        <footer className="statusbar">
          <span className="item">{wsPath ? <><Icon name="folder" size={11} /> {workspace?.name}</> : "No folder"}</span>
          <span className="item">
            {agentsLoaded ? (agents.length ? `Agent: ${agents.find((a) => a.id === agentChoice.agentId)?.name ?? `Auto${autoAgent ? ` (${autoAgent.name})` : ""}`}` : "No agent") : ""}
          </span>
          {warm && (
            <button className={`item ${warm.state === "failed" ? "err-text" : ""}`} title={warm.text} onClick={() => setView("models")}>
              {warm.state === "warming" ? <Spinner /> : <Icon name="cpu" size={11} />} {warm.state === "failed" ? warm.text : warm.state === "warming" ? "Local model warming…" : "Local model ready"}
            </button>
          )}
          <span className="grow" />
          {!dockOpen && (
            <button className="item" onClick={() => setDockOpen(true)}>
              Panels
            </button>
          )}
          <PowerControls />
        </footer>
        {booted && (pickerOpen || (!workspace?.isSelected && !showOnboarding && !bootError && !pickerDismissed)) && (
          <WorkspacePicker
            current={workspace}
            onSelected={onSelected}
            onClose={() => {
              setPickerOpen(false);
              setPickerDismissed(true);
              focusAfterDialog();
            }}
            onCleared={(w) => {
              setPickerOpen(false);
              setWorkspace(w);
            }}
          />
        )}
        {view !== "tidewell" && tour}
        {settingsOpen && <SettingsDialog section={settingsOpen} onSection={setSettingsOpen} onClose={() => setSettingsOpen(null)} />}
        {quickOpen && <QuickOpen onClose={() => setQuickOpen(false)} />}
        {bugOpen && <BugReportDialog panel={view === "tidewell" ? activePanel : view} onClose={() => setBugOpen(false)} />}
        {signIn.gate && signIn.info && <SignInGate state={signIn} />}
        <ServerGone />
        <ConfirmHost />
        <div className="toasts" aria-live="polite">
          {toasts.map((t) => (
            <div key={t.id} className={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
              {t.msg}
            </div>
          ))}
        </div>
      </div>
    </AppContext.Provider>
  );
}

import { createContext, useContext } from "react";
import type { AgentView, AuthUser, Config, FolderProfileView, UIPrefs, WorkspaceInfo } from "./api/types";
import type { EditorStore } from "./editor/store";
import type { AgentChoice } from "./state/storage";

export type ToastKind = "info" | "error" | "ok";

export interface AppCtx {
  config: Config | null;
  prefs: UIPrefs;
  reloadConfig: () => Promise<void>;
  saveConfig: (c: Config) => Promise<Config>;
  workspace: WorkspaceInfo | null;
  wsPath: string | null;
  openPicker: () => void;
  agents: AgentView[];
  // Profiles that came with a folder (used for nothing until kept), and why
  // agents.json could not be read, when it could not.
  agentsFromFolders: FolderProfileView[];
  agentsTrouble: string;
  agentsLoaded: boolean;
  // What Auto picks now, as the server says (none without agents).
  autoAgent: AgentView | null;
  reloadAgents: () => Promise<void>;
  agentChoice: AgentChoice;
  setAgentChoice: (c: AgentChoice) => void;
  sessionId: string;
  setSessionId: (id: string) => void;
  toast: (msg: string, kind?: ToastKind) => void;
  openSettings: (section?: string) => void;
  showPanel: (id: string) => void;
  openTerminal: (opts?: { folder?: string; command?: string }) => void;
  editor: EditorStore;
  gitTick: number;
  requestGitRefresh: () => void;
  changesTick: number;
  bumpChanges: () => void;
  user: AuthUser | null;
  signOut: () => Promise<void>;
  openBugReport: () => void;
}

export const AppContext = createContext<AppCtx | null>(null);

export function useApp(): AppCtx {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error("AppContext missing");
  return ctx;
}

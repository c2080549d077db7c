// The page keeps only interface state in local storage; never a secret.

export const KEYS = {
  panels: "quendal.panels.enabled.v1",
  scmCollapsed: "quendal.scm.collapsed.v1",
  modelProfileAgent: "quendal.modelProfile.agent.v1",
  workspaceAgent: "quendal.workspaceAgent.v1.",
  workspaceCoach: "quendal.workspaceCoach.v1.",
  lastSession: "quendal.lastSession.",
  lastSpecialThread: "quendal.lastSpecialThread.",
  explorerFocus: "quendal.explorer.focus.",
  chatDrafts: "quendal.chatDrafts.v1.",
  warmLock: "quendal.localRuntimeWarm.lock",
  searchOptions: "quendal-search-options",
  sidebar: "quendal.layout.sidebar",
  chat: "quendal.layout.chat",
  chatHidden: "quendal.layout.chatHidden",
  terminal: "quendal.layout.terminal",
  preview: "quendal.layout.preview",
  editorPreview: "quendal.layout.editor-preview",
  onboardingDone: "zorvak.onboarding.v1.done",
} as const;

// Keys that end in a workspace path use "none" when there is none.
export function wsKey(prefix: string, workspacePath: string | null | undefined): string {
  return prefix + (workspacePath ? workspacePath : "none");
}

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function getItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* storage full or disabled: interface state is optional */
  }
}

export function removeItem(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    /* ignore */
  }
}

export function readJSON<T>(key: string, fallback: T): T {
  const raw = getItem(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

export function writeJSON(key: string, value: unknown): void {
  setItem(key, JSON.stringify(value));
}

export interface SizeSpec {
  key: string;
  def: number;
  min: number;
  max: number;
}

export const LAYOUT = {
  sidebar: { key: KEYS.sidebar, def: 280, min: 200, max: 480 },
  chat: { key: KEYS.chat, def: 380, min: 280, max: 640 },
  terminal: { key: KEYS.terminal, def: 200, min: 100, max: 420 },
  preview: { key: KEYS.preview, def: 180, min: 80, max: 360 },
  editorPreview: { key: KEYS.editorPreview, def: 480, min: 220, max: 900 },
} satisfies Record<string, SizeSpec>;

export function clampSize(spec: SizeSpec, value: number): number {
  if (!Number.isFinite(value)) return spec.def;
  return Math.min(spec.max, Math.max(spec.min, Math.round(value)));
}

// A missing or unreadable value gives the default; a stored value outside
// the range is pulled into it.
export function readSize(spec: SizeSpec): number {
  const raw = getItem(spec.key);
  if (raw === null || raw.trim() === "") return spec.def;
  const n = Number(raw);
  if (!Number.isFinite(n)) return spec.def;
  return clampSize(spec, n);
}

export function writeSize(spec: SizeSpec, value: number): number {
  const v = clampSize(spec, value);
  setItem(spec.key, String(v));
  return v;
}

export function readChatHidden(): boolean {
  return getItem(KEYS.chatHidden) === "1";
}

export function writeChatHidden(hidden: boolean): void {
  setItem(KEYS.chatHidden, hidden ? "1" : "0");
}

export function onboardingDone(): boolean {
  return getItem(KEYS.onboardingDone) === "true";
}

export function markOnboardingDone(): void {
  setItem(KEYS.onboardingDone, "true");
}

export interface SearchOptions {
  caseSensitive: boolean;
  wholeWord: boolean;
  useRegex: boolean;
  preserveCase: boolean;
  useIgnoreFiles: boolean;
  include: string;
  exclude: string;
  filtersOpen: boolean;
}

export const DEFAULT_SEARCH_OPTIONS: SearchOptions = {
  caseSensitive: false,
  wholeWord: false,
  useRegex: false,
  preserveCase: false,
  useIgnoreFiles: true,
  include: "",
  exclude: "",
  filtersOpen: false,
};

export function readSearchOptions(): SearchOptions {
  const raw = readJSON<Record<string, unknown>>(KEYS.searchOptions, {});
  const out: SearchOptions = { ...DEFAULT_SEARCH_OPTIONS };
  if (!raw || typeof raw !== "object") return out;
  for (const k of ["caseSensitive", "wholeWord", "useRegex", "preserveCase", "useIgnoreFiles", "filtersOpen"] as const) {
    if (typeof raw[k] === "boolean") out[k] = raw[k] as boolean;
  }
  for (const k of ["include", "exclude"] as const) {
    if (typeof raw[k] === "string") out[k] = raw[k] as string;
  }
  return out;
}

export function writeSearchOptions(o: SearchOptions): void {
  writeJSON(KEYS.searchOptions, o);
}

export interface AgentChoice {
  agentId: string;
  profileId: string;
}

function readAgentChoice(prefix: string, ws: string | null): AgentChoice {
  const v = readJSON<Partial<AgentChoice>>(wsKey(prefix, ws), {});
  return { agentId: typeof v?.agentId === "string" ? v.agentId : "", profileId: typeof v?.profileId === "string" ? v.profileId : "" };
}

export function readWorkspaceAgent(ws: string | null): AgentChoice {
  return readAgentChoice(KEYS.workspaceAgent, ws);
}

export function writeWorkspaceAgent(ws: string | null, choice: AgentChoice): void {
  writeJSON(wsKey(KEYS.workspaceAgent, ws), choice);
}

// The prompt coach keeps its own agent per workspace.
export function readCoachAgent(ws: string | null): AgentChoice {
  return readAgentChoice(KEYS.workspaceCoach, ws);
}

export function writeCoachAgent(ws: string | null, choice: AgentChoice): void {
  writeJSON(wsKey(KEYS.workspaceCoach, ws), choice);
}

// Half-written chat messages of a workspace, per thread ("" for a thread
// not yet created), the last written first: a reload or a switch of
// threads loses none. Only the most recent ones are kept.
export const MAX_DRAFTS = 30;

interface Draft {
  thread: string;
  text: string;
}

function readDrafts(ws: string | null): Draft[] {
  const v = readJSON<unknown>(wsKey(KEYS.chatDrafts, ws), []);
  return Array.isArray(v) ? v.filter((d): d is Draft => !!d && typeof d.thread === "string" && typeof d.text === "string") : [];
}

export function readDraft(ws: string | null, thread: string): string {
  return readDrafts(ws).find((d) => d.thread === thread)?.text ?? "";
}

// An empty text removes the thread's draft.
export function writeDraft(ws: string | null, thread: string, text: string): void {
  const rest = readDrafts(ws).filter((d) => d.thread !== thread);
  const next = (text ? [{ thread, text }, ...rest] : rest).slice(0, MAX_DRAFTS);
  if (next.length) writeJSON(wsKey(KEYS.chatDrafts, ws), next);
  else removeItem(wsKey(KEYS.chatDrafts, ws));
}

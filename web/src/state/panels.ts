// The panels of the workspace view and which of them the user switched on.
import { KEYS, readJSON, writeJSON } from "./storage";

export type PanelNeed = "nothing" | "workspace" | "thread";

export interface PanelDef {
  id: string;
  label: string;
  defaultOn: boolean;
  needs: PanelNeed;
  order: number;
}

export const PANELS: PanelDef[] = [
  { id: "activity", label: "Activity", defaultOn: true, needs: "nothing", order: 0 },
  { id: "changes", label: "Source Control", defaultOn: true, needs: "workspace", order: 1 },
  { id: "problems", label: "Problems", defaultOn: true, needs: "workspace", order: 2 },
  { id: "files", label: "Files", defaultOn: true, needs: "workspace", order: 3 },
  { id: "git-tree", label: "Git Tree", defaultOn: false, needs: "workspace", order: 3 },
  { id: "docs", label: "Docs", defaultOn: true, needs: "thread", order: 4 },
  { id: "tests", label: "Tests", defaultOn: true, needs: "workspace", order: 5 },
  { id: "commands", label: "Commands", defaultOn: true, needs: "workspace", order: 6 },
  { id: "deployments", label: "Deployments", defaultOn: true, needs: "workspace", order: 7 },
  { id: "local-env", label: "Local Env", defaultOn: true, needs: "workspace", order: 8 },
  { id: "debug", label: "Runtime", defaultOn: false, needs: "workspace", order: 9 },
];

const KNOWN = new Set(PANELS.map((p) => p.id));

export function defaultPanels(): string[] {
  return PANELS.filter((p) => p.defaultOn).map((p) => p.id);
}

// A stored list drops ids the table lacks; an empty result falls back to the
// defaults, and every panel that is on by default is added back.
export function normalizePanels(stored: unknown): string[] {
  const list = Array.isArray(stored) ? stored.filter((x): x is string => typeof x === "string" && KNOWN.has(x)) : [];
  const out: string[] = [];
  for (const id of list) if (!out.includes(id)) out.push(id);
  if (out.length === 0) return defaultPanels();
  for (const id of defaultPanels()) if (!out.includes(id)) out.push(id);
  return out;
}

export function readPanels(): string[] {
  return normalizePanels(readJSON<unknown>(KEYS.panels, null));
}

export function writePanels(ids: string[]): void {
  writeJSON(KEYS.panels, normalizePanels(ids));
}

export function panelDef(id: string): PanelDef | undefined {
  return PANELS.find((p) => p.id === id);
}

export type SectionPush = (path: string, body: unknown) => Promise<unknown>;

// While experimental features are on, the linked account keeps the enabled
// panels as its "panels" settings section. A push that fails (not linked,
// manager unreachable) changes nothing here.
export async function pushPanelsSection(ids: string[], experimental: boolean, post: SectionPush): Promise<void> {
  if (!experimental) return;
  try {
    await post("/api/manager/sync/push", { section: "panels", value: { enabledIds: ids } });
  } catch {
    // ignored: the local choice stands either way
  }
}

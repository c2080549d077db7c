// The editor's open tabs, shared by everything that opens a file or a diff.
import { useSyncExternalStore } from "react";

export type Tab =
  | { kind: "file"; id: string; path: string; line?: number }
  | { kind: "gitDiff"; id: string; repo: string; path: string; category: string }
  | { kind: "merge"; id: string; repo: string; path: string }
  | { kind: "change"; id: string; sessionId: string; setId: string; path: string; before: string; after: string; changeType: string };

export interface EditorState {
  tabs: Tab[];
  activeId: string | null;
  dirty: Record<string, boolean>;
  reveal: number; // bumps when a line should be revealed again
  // The tab the user last moved to, with a count of such moves: its editor
  // takes focus then. A tab opened or shown by the page itself (restored
  // at load, or passed over with the arrow keys) leaves focus where it is.
  focus: { id: string | null; n: number };
}

type Listener = () => void;

export function fileTabId(path: string): string {
  return `file:${path}`;
}

export class EditorStore {
  private state: EditorState = { tabs: [], activeId: null, dirty: {}, reveal: 0, focus: { id: null, n: 0 } };
  private listeners = new Set<Listener>();
  onOpenFile?: (path: string) => void;

  subscribe = (l: Listener) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  get = () => this.state;

  private set(next: Partial<EditorState>) {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  private open(tab: Tab, quiet = false) {
    const existing = this.state.tabs.find((t) => t.id === tab.id);
    const tabs = existing ? this.state.tabs.map((t) => (t.id === tab.id ? tab : t)) : [...this.state.tabs, tab];
    this.set({ tabs, activeId: tab.id, reveal: this.state.reveal + 1, focus: quiet ? this.state.focus : this.movedTo(tab.id) });
  }

  // `quiet`: the page opens it by itself (restoring the tabs at load), and
  // it takes no focus.
  openFile(path: string, line?: number, { quiet = false }: { quiet?: boolean } = {}) {
    this.open({ kind: "file", id: fileTabId(path), path, line }, quiet);
    this.onOpenFile?.(path);
  }
  openGitDiff(repo: string, path: string, category: string) {
    this.open({ kind: "gitDiff", id: `diff:${repo}:${category}:${path}`, repo, path, category });
  }
  openMerge(repo: string, path: string) {
    this.open({ kind: "merge", id: `merge:${repo}:${path}`, repo, path });
  }
  openChange(sessionId: string, setId: string, path: string, before: string, after: string, changeType: string) {
    this.open({ kind: "change", id: `change:${sessionId}:${path}`, sessionId, setId, path, before, after, changeType });
  }
  activate(id: string, { quiet = false }: { quiet?: boolean } = {}) {
    this.set({ activeId: id, focus: quiet ? this.state.focus : this.movedTo(id) });
  }
  private movedTo(id: string) {
    return { id, n: this.state.focus.n + 1 };
  }
  close(id: string) {
    const i = this.state.tabs.findIndex((t) => t.id === id);
    if (i < 0) return;
    const tabs = this.state.tabs.filter((t) => t.id !== id);
    let activeId = this.state.activeId;
    if (activeId === id) activeId = tabs[Math.min(i, tabs.length - 1)]?.id ?? null;
    const dirty = { ...this.state.dirty };
    delete dirty[id];
    this.set({ tabs, activeId, dirty });
  }
  closeAll() {
    this.set({ tabs: [], activeId: null, dirty: {} });
  }
  setDirty(id: string, dirty: boolean) {
    if (!!this.state.dirty[id] === dirty) return;
    this.set({ dirty: { ...this.state.dirty, [id]: dirty } });
  }
  // A file was renamed or deleted in the explorer.
  renamePath(from: string, to: string | null) {
    const moved = (p: string) => (p === from ? to : p.startsWith(from + "/") && to !== null ? to + p.slice(from.length) : p.startsWith(from + "/") ? null : p);
    const tabs: Tab[] = [];
    for (const t of this.state.tabs) {
      if (t.kind !== "file") {
        tabs.push(t);
        continue;
      }
      const np = moved(t.path);
      if (np === null) continue;
      tabs.push(np === t.path ? t : { ...t, path: np, id: fileTabId(np) });
    }
    const active = this.state.tabs.find((t) => t.id === this.state.activeId);
    let activeId = this.state.activeId;
    if (active && active.kind === "file") {
      const np = moved(active.path);
      activeId = np === null ? tabs[0]?.id ?? null : fileTabId(np);
    }
    this.set({ tabs, activeId });
  }
  openFilePaths(): string[] {
    return this.state.tabs.filter((t): t is Extract<Tab, { kind: "file" }> => t.kind === "file").map((t) => t.path);
  }
  activeFilePath(): string | null {
    const t = this.state.tabs.find((x) => x.id === this.state.activeId);
    return t && t.kind === "file" ? t.path : null;
  }
}

export function useEditorState(store: EditorStore): EditorState {
  return useSyncExternalStore(store.subscribe, store.get);
}

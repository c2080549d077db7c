// The workspace tree: lazy folder listings, create, rename, delete, drag to
// move, and focus scopes that narrow the tree to a few roots.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, errorText } from "../api/client";
import type { ExplorerFocusState, TreeItem } from "../api/types";
import { useApp } from "../context";
import { KEYS, readJSON, writeJSON, wsKey } from "../state/storage";
import { Empty, ErrorState, Loading, usePageVisible } from "./common";
import { Icon } from "./Icon";
import { askConfirm } from "./confirm";
import { WholeText } from "./WholeText";
import { TREE_MOVE_KEYS, treeKeyTarget } from "./treeKeys";

const DRAG_TYPE = "application/x-zorvak-tree-path";

interface DirState {
  items?: TreeItem[];
  error?: string;
  loading?: boolean;
}

// Limits how many folder listings run at once.
class ListQueue {
  private running = 0;
  private waiting: (() => void)[] = [];
  constructor(private max: () => number) {}
  async run<T>(fn: () => Promise<T>): Promise<T> {
    if (this.running >= Math.max(1, this.max())) await new Promise<void>((r) => this.waiting.push(r));
    this.running++;
    try {
      return await fn();
    } finally {
      this.running--;
      this.waiting.shift()?.();
    }
  }
}

type Edit = { kind: "new-file" | "new-folder"; parent: string } | { kind: "rename"; path: string } | null;

export function Explorer({ onFocusChange }: { onFocusChange?: (f: ExplorerFocusState) => void }) {
  const app = useApp();
  const ws = app.wsPath;
  const prefs = app.prefs.explorer;
  const [dirs, setDirs] = useState<Record<string, DirState>>({});
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set([""]));
  const [selected, setSelected] = useState<string | null>(null);
  const [edit, setEditState] = useState<Edit>(null);
  // Where focus goes back once a name field closes (Escape, Enter, a click
  // away): the row it named (the renamed one, the new folder), else the
  // control that opened it. Only when focus fell with the field.
  const treeRef = useRef<HTMLDivElement>(null);
  const refocus = useRef<{ path: string | null; from: HTMLElement | null } | null>(null);
  const setEdit = (next: Edit) => {
    if (next && !edit) refocus.current = { path: next.kind === "rename" ? next.path : null, from: document.activeElement instanceof HTMLElement ? document.activeElement : null };
    setEditState(next);
  };
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [focus, setFocus] = useState<ExplorerFocusState>(() => readJSON<ExplorerFocusState>(wsKey(KEYS.explorerFocus, ws), {}));
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const queue = useMemo(() => new ListQueue(() => prefsRef.current.maxConcurrentLists), []);
  const visible = usePageVisible();

  const load = useCallback(
    async (path: string, quiet = false) => {
      if (!quiet) setDirs((d) => ({ ...d, [path]: { ...d[path], loading: true, error: undefined } }));
      try {
        const r = await queue.run(() =>
          api.get<{ items: TreeItem[] }>("/api/workspace/list", { path }, { timeoutMs: prefsRef.current.listTimeoutMs }),
        );
        setDirs((d) => ({ ...d, [path]: { items: r.items ?? [] } }));
      } catch (e) {
        setDirs((d) => ({ ...d, [path]: { ...d[path], loading: false, error: errorText(e) } }));
      }
    },
    [queue],
  );

  useEffect(() => {
    setDirs({});
    setExpanded(new Set([""]));
    setFocus(readJSON<ExplorerFocusState>(wsKey(KEYS.explorerFocus, ws), {}));
    if (ws) void load("");
  }, [ws, load]);

  // Background refresh of the open folders, from 10 s after load.
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;
  useEffect(() => {
    if (!ws || !prefs.backgroundPollEnabled || !visible) return;
    let interval: ReturnType<typeof setInterval> | undefined;
    const start = setTimeout(() => {
      interval = setInterval(() => {
        for (const p of expandedRef.current) void load(p, true);
      }, prefs.treePollMs);
    }, 10_000);
    return () => {
      clearTimeout(start);
      clearInterval(interval);
    };
  }, [ws, prefs.backgroundPollEnabled, prefs.treePollMs, visible, load]);

  // Whatever asks for a git refresh (keeping a change, a commit, a command,
  // a finished chat turn) may have changed files: reload the open folders
  // rather than wait for the next poll.
  const gitTickSeen = useRef(app.gitTick);
  useEffect(() => {
    if (gitTickSeen.current === app.gitTick) return;
    gitTickSeen.current = app.gitTick;
    if (!ws) return;
    for (const p of expandedRef.current) void load(p, true);
  }, [app.gitTick, ws, load]);

  const saveFocus = (f: ExplorerFocusState) => {
    setFocus(f);
    writeJSON(wsKey(KEYS.explorerFocus, ws), f);
    onFocusChange?.(f);
  };

  const toggle = (item: TreeItem) => {
    const next = new Set(expanded);
    if (next.has(item.path)) next.delete(item.path);
    else {
      next.add(item.path);
      if (!dirs[item.path]?.items) void load(item.path);
    }
    setExpanded(next);
  };

  useEffect(() => {
    const want = refocus.current;
    if (edit || !want) return;
    // Focus is somewhere on purpose (the editor of a new file, a row the
    // user clicked): leave it.
    if (document.activeElement && document.activeElement !== document.body) {
      refocus.current = null;
      return;
    }
    // A named row may appear only once its folder is listed again.
    const target =
      want.path !== null
        ? treeRef.current?.querySelector<HTMLElement>(`.tree-row[data-path="${CSS.escape(want.path)}"]`)
        : want.from?.isConnected
          ? want.from
          : null;
    if (!target) return;
    refocus.current = null;
    target.focus();
  });

  const parentOf = (p: string) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");
  const refreshDir = (p: string) => void load(p, true);

  const commitEdit = async (name: string) => {
    const e = edit;
    setEdit(null);
    const clean = name.trim();
    if (!e || !clean) return;
    try {
      if (e.kind === "rename") {
        const to = (parentOf(e.path) ? parentOf(e.path) + "/" : "") + clean;
        if (to === e.path) return;
        if (refocus.current) refocus.current.path = to;
        await api.post("/api/workspace/rename", { from: e.path, to });
        app.editor.renamePath(e.path, to);
        refreshDir(parentOf(e.path));
      } else {
        const path = (e.parent ? e.parent + "/" : "") + clean;
        if (refocus.current) refocus.current.path = path;
        if (e.kind === "new-folder") await api.post("/api/workspace/mkdir", { path });
        else {
          await api.put("/api/workspace/file", { path, content: "" });
          app.editor.openFile(path);
        }
        setExpanded((s) => new Set(s).add(e.parent));
        refreshDir(e.parent);
      }
      app.requestGitRefresh();
    } catch (err) {
      if (refocus.current) refocus.current.path = e.kind === "rename" ? e.path : null;
      app.toast(errorText(err), "error");
    }
  };

  const remove = async (item: TreeItem) => {
    const what = item.kind === "directory" ? "folder" : "file";
    // The name is the folder's: shown whole, apart from the question's words.
    const message = (
      <>
        <WholeText text={item.path} />
        <p>It is deleted from disk. This cannot be undone.</p>
      </>
    );
    if (!(await askConfirm({ title: `Delete ${what}?`, message, confirmLabel: "Delete", danger: true }))) return;
    try {
      await api.post("/api/workspace/delete", { path: item.path });
      app.editor.renamePath(item.path, null);
      refreshDir(parentOf(item.path));
      app.requestGitRefresh();
    } catch (err) {
      app.toast(errorText(err), "error");
    }
  };

  const move = async (from: string, toDir: string) => {
    const name = from.split("/").pop()!;
    const to = (toDir ? toDir + "/" : "") + name;
    if (to === from || parentOf(from) === toDir) return;
    try {
      await api.post("/api/workspace/rename", { from, to });
      app.editor.renamePath(from, to);
      refreshDir(parentOf(from));
      refreshDir(toDir);
      app.requestGitRefresh();
    } catch (err) {
      app.toast(errorText(err), "error");
    }
  };

  const activeScope = focus.scopes?.find((s) => s.id === focus.activeScopeId);
  const roots = activeScope?.roots?.length ? activeScope.roots : null;

  const focusOn = (item: TreeItem) => {
    const id = `scope-${Date.now().toString(36)}`;
    const scopes = [...(focus.scopes ?? []), { id, name: item.name, roots: [item.path] }];
    saveFocus({ ...focus, scopes, activeScopeId: id });
    if (!dirs[item.path]?.items) void load(item.path);
    setExpanded((s) => new Set(s).add(item.path));
  };

  // The rows in the order they show: the one Tab reaches is the selected
  // row, or the first one while none of them is selected.
  const shownPaths = (): string[] => {
    const out: string[] = [];
    const walk = (item: TreeItem) => {
      out.push(item.path);
      if (item.kind === "directory" && expanded.has(item.path)) for (const child of dirs[item.path]?.items ?? []) walk(child);
    };
    if (roots) for (const r of roots) walk({ path: r, name: r, kind: "directory" });
    else for (const item of dirs[""]?.items ?? []) walk(item);
    return out;
  };
  const shown = shownPaths();
  const tabStop = selected !== null && shown.includes(selected) ? selected : shown[0];

  const renderEditRow = (depth: number, initial: string, icon: string) => (
    <div className="tree-row" style={{ paddingLeft: 8 + depth * 12 }}>
      <span className="twisty" />
      <Icon name={icon} size={14} />
      <input
        className="text grow"
        autoFocus
        defaultValue={initial}
        aria-label="Name"
        onKeyDown={(e) => {
          if (e.key === "Enter") void commitEdit((e.target as HTMLInputElement).value);
          if (e.key === "Escape") setEdit(null);
        }}
        // Focus that goes to a dialog (a question that came meanwhile) comes
        // back here after it: the name is not finished yet.
        onBlur={(e) => !(e.relatedTarget instanceof Element && e.relatedTarget.closest('[role="dialog"]')) && void commitEdit(e.target.value)}
      />
    </div>
  );

  const renderDir = (path: string, depth: number): React.ReactNode => {
    const d = dirs[path];
    const rows: React.ReactNode[] = [];
    if (edit && edit.kind !== "rename" && edit.parent === path)
      rows.push(<div key="__new">{renderEditRow(depth, "", edit.kind === "new-folder" ? "folder" : "file")}</div>);
    if (!d || (d.loading && !d.items))
      rows.push(
        <div key="__loading" className="tree-row faint" style={{ paddingLeft: 8 + depth * 12 }}>
          <span className="spinner" /> Loading…
        </div>,
      );
    else if (d.error && !d.items)
      rows.push(
        <div key="__err" className="tree-row err-text" style={{ paddingLeft: 8 + depth * 12 }} onClick={() => void load(path)} title="Retry">
          {d.error}
        </div>,
      );
    else if (d.items && d.items.length === 0 && depth > 0)
      rows.push(
        <div key="__empty" className="tree-row faint" style={{ paddingLeft: 22 + depth * 12 }}>
          empty
        </div>,
      );
    for (const item of d?.items ?? []) rows.push(renderItem(item, depth));
    return rows;
  };

  const renderItem = (item: TreeItem, depth: number): React.ReactNode => {
    const isDir = item.kind === "directory";
    const open = expanded.has(item.path);
    if (edit?.kind === "rename" && edit.path === item.path) return <div key={item.path}>{renderEditRow(depth, item.name, isDir ? "folder" : "file")}</div>;
    return (
      <div key={item.path}>
        <div
          className={`tree-row ${selected === item.path ? "selected" : ""} ${item.ignored ? "ignored" : ""} ${item.isBlocked ? "blocked" : ""} ${dropTarget === item.path ? "drop" : ""}`}
          style={{ paddingLeft: 8 + depth * 12 }}
          title={item.isBlocked ? `${item.path} — ${item.reason}` : item.path}
          data-path={item.path}
          role="treeitem"
          aria-selected={selected === item.path}
          aria-expanded={isDir ? open : undefined}
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData(DRAG_TYPE, item.path);
            e.dataTransfer.effectAllowed = "move";
          }}
          onDragOver={(e) => {
            if (!isDir || !e.dataTransfer.types.includes(DRAG_TYPE)) return;
            e.preventDefault();
            setDropTarget(item.path);
          }}
          onDragLeave={() => setDropTarget((t) => (t === item.path ? null : t))}
          onDrop={(e) => {
            setDropTarget(null);
            const from = e.dataTransfer.getData(DRAG_TYPE);
            if (from && isDir && from !== item.path && !item.path.startsWith(from + "/")) {
              e.preventDefault();
              void move(from, item.path);
            }
          }}
          onClick={() => {
            setSelected(item.path);
            if (isDir) toggle(item);
            else app.editor.openFile(item.path);
          }}
          onKeyDown={(e) => {
            if (e.key === "F2") setEdit({ kind: "rename", path: item.path });
            else if (e.key === "Delete") void remove(item);
            else if (e.key === "Enter") isDir ? toggle(item) : app.editor.openFile(item.path);
            else if (e.key === "ArrowRight" && isDir && !open) toggle(item);
            else if (e.key === "ArrowLeft" && isDir && open) toggle(item);
            else if (TREE_MOVE_KEYS.has(e.key)) {
              e.preventDefault();
              const rows = [...(e.currentTarget.closest(".tree")?.querySelectorAll<HTMLElement>(".tree-row[data-path]") ?? [])];
              const to = treeKeyTarget(e.key, rows.map((r) => r.dataset.path ?? ""), item.path);
              const next = rows.find((r) => to !== null && r.dataset.path === to);
              if (next) {
                next.focus();
                setSelected(to);
              }
              return;
            } else return;
            e.preventDefault();
          }}
          onFocus={() => setSelected(item.path)}
          // The tree is one stop of the Tab order; arrow keys move inside it.
          tabIndex={item.path === tabStop ? 0 : -1}
          onContextMenu={(e) => {
            e.preventDefault();
            setSelected(item.path);
          }}
        >
          <span className="twisty">{isDir ? <Icon name={open ? "chevron-down" : "chevron"} size={12} /> : null}</span>
          <Icon name={isDir ? (open ? "folder-open" : "folder") : "file"} size={14} />
          <span className="name grow">{item.name}</span>
          {/* Mouse shortcuts; the keyboard has F2, Delete and the toolbar. */}
          {selected === item.path && (
            <span className="row" style={{ gap: 0 }} onClick={(e) => e.stopPropagation()}>
              {isDir && (
                <>
                  <button className="icon-btn" tabIndex={-1} title="New file here" onClick={() => startNew("new-file", item.path)}>
                    <Icon name="new-file" size={13} />
                  </button>
                  <button className="icon-btn" tabIndex={-1} title="New folder here" onClick={() => startNew("new-folder", item.path)}>
                    <Icon name="new-folder" size={13} />
                  </button>
                  <button className="icon-btn" tabIndex={-1} title="Focus the tree on this folder" onClick={() => focusOn(item)}>
                    <Icon name="target" size={13} />
                  </button>
                  <button className="icon-btn" tabIndex={-1} title="Open a terminal here" onClick={() => app.openTerminal({ folder: item.path })}>
                    <Icon name="terminal" size={13} />
                  </button>
                </>
              )}
              <button className="icon-btn" tabIndex={-1} title="Rename (F2)" onClick={() => setEdit({ kind: "rename", path: item.path })}>
                <Icon name="edit" size={13} />
              </button>
              <button className="icon-btn" tabIndex={-1} title="Delete" onClick={() => void remove(item)}>
                <Icon name="trash" size={13} />
              </button>
            </span>
          )}
        </div>
        {isDir && open && renderDir(item.path, depth + 1)}
      </div>
    );
  };

  const startNew = (kind: "new-file" | "new-folder", parent: string) => {
    setEdit({ kind, parent });
    setExpanded((s) => new Set(s).add(parent));
    if (!dirs[parent]?.items) void load(parent);
  };

  const selectedDir = (() => {
    if (selected === null) return "";
    const findItem = Object.values(dirs)
      .flatMap((d) => d.items ?? [])
      .find((i) => i.path === selected);
    if (!findItem) return "";
    return findItem.kind === "directory" ? findItem.path : parentOf(findItem.path);
  })();

  if (!ws)
    return (
      <Empty title="No folder open">
        <button className="btn primary" onClick={app.openPicker}>
          Open folder…
        </button>
      </Empty>
    );

  const root = dirs[""];
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="section-title">
        <span className="truncate" title={ws}>
          {app.workspace?.name}
        </span>
        <span className="spacer" />
        <button className="icon-btn" title="New file" onClick={() => startNew("new-file", selectedDir)}>
          <Icon name="new-file" size={14} />
        </button>
        <button className="icon-btn" title="New folder" onClick={() => startNew("new-folder", selectedDir)}>
          <Icon name="new-folder" size={14} />
        </button>
        <button className="icon-btn" title="Refresh" onClick={() => [...expanded].forEach((p) => void load(p))}>
          <Icon name="refresh" size={14} />
        </button>
      </div>
      {(focus.scopes?.length ?? 0) > 0 && (
        <div className="row pad" style={{ paddingTop: 0 }}>
          <select
            className="text grow"
            aria-label="Focus scope"
            value={focus.activeScopeId ?? ""}
            onChange={(e) => saveFocus({ ...focus, activeScopeId: e.target.value || undefined })}
          >
            <option value="">Whole workspace</option>
            {focus.scopes!.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
          {activeScope && (
            <button
              className="icon-btn"
              title="Remove this scope"
              onClick={() => saveFocus({ ...focus, scopes: focus.scopes!.filter((s) => s.id !== activeScope.id), activeScopeId: undefined })}
            >
              <Icon name="trash" size={13} />
            </button>
          )}
        </div>
      )}
      <div
        ref={treeRef}
        className="tree scroll grow"
        role="tree"
        aria-label="Files"
        onDragOver={(e) => e.dataTransfer.types.includes(DRAG_TYPE) && e.preventDefault()}
        onDrop={(e) => {
          const from = e.dataTransfer.getData(DRAG_TYPE);
          if (from && e.target === e.currentTarget) void move(from, "");
        }}
      >
        {roots ? (
          roots.map((r) => {
            const name = r.split("/").pop() || r;
            return renderItem({ path: r, name, kind: "directory" }, 0);
          })
        ) : !root || (root.loading && !root.items) ? (
          <Loading />
        ) : root.error && !root.items ? (
          <ErrorState error={root.error} onRetry={() => void load("")} />
        ) : (
          <>
            {renderDir("", 0)}
            {root.items?.length === 0 && !edit && <Empty title="This folder is empty" />}
          </>
        )}
      </div>
    </div>
  );
}

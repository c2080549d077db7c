// The bottom dock: the terminal and the panels the user switched on.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Icon } from "../components/Icon";
import { fitTabs, menuStep, nextMenuIndex } from "./dockTabs";
import { useApp } from "../context";
import { PANELS, panelDef } from "../state/panels";
import { CommandsPanel, TestsPanel } from "./Commands";
import { DeploymentsPanel } from "./Deployments";
import { SourceControlPanel } from "./SourceControl";
import { TerminalPanel } from "./Terminal";
import { ActivityPanel, DocsPanel } from "./ThreadPanels";
import { FilesPanel, LocalEnvPanel, ProblemsPanel, RuntimePanel } from "./WorkspacePanels";

export interface TerminalRequest {
  id: number;
  folder?: string;
  command?: string;
}

function available(id: string): boolean {
  const def = panelDef(id);
  return !!def;
}

export function Dock({
  height,
  panels,
  active,
  onActive,
  onPanels,
  onClose,
  terminalRequest,
  terminalFocus = 0,
}: {
  height: number;
  panels: string[];
  active: string;
  onActive: (id: string) => void;
  onPanels: (p: string[]) => void;
  onClose: () => void;
  terminalRequest: TerminalRequest | null;
  // Changes when the user goes to the terminal: the shell takes focus.
  terminalFocus?: number;
}) {
  const app = useApp();
  const [menu, setMenu] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const measureRef = useRef<HTMLDivElement>(null);
  const [avail, setAvail] = useState(Number.POSITIVE_INFINITY);
  const [widths, setWidths] = useState<Record<string, number>>({});
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const measure = () => {
      setAvail(el.clientWidth);
      const w: Record<string, number> = {};
      for (const c of measureRef.current?.children ?? []) w[(c as HTMLElement).dataset.id ?? ""] = (c as HTMLElement).offsetWidth;
      setWidths(w);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [panels.join(",")]);
  // The menu closes on a click elsewhere or Escape.
  useEffect(() => {
    if (!moreOpen) return;
    const onDown = (e: MouseEvent) => {
      if (!(e.target as HTMLElement)?.closest?.(".dock-more")) setMoreOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setMoreOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [moreOpen]);
  const moreBtn = listRef.current?.querySelector(".dock-tab.more")?.getBoundingClientRect();
  const menuPos = moreBtn ? { left: moreBtn.left, bottom: window.innerHeight - moreBtn.top + 2 } : { right: 8, bottom: 40 };
  const shown = PANELS.filter((p) => panels.includes(p.id) && available(p.id) && p.id !== "git-tree").sort((a, b) => a.order - b.order);
  const activeId = active === "terminal" || shown.some((p) => p.id === active) || active === "changes" ? active : "terminal";
  const render = (id: string) => {
    switch (id) {
      case "activity":
        return <ActivityPanel />;
      case "problems":
        return <ProblemsPanel />;
      case "files":
        return <FilesPanel />;
      case "docs":
        return <DocsPanel />;
      case "tests":
        return <TestsPanel />;
      case "commands":
        return <CommandsPanel />;
      case "deployments":
        return <DeploymentsPanel />;
      case "local-env":
        return <LocalEnvPanel />;
      case "debug":
        return <RuntimePanel />;
      default:
        return null;
    }
  };
  const tabs = [{ id: "terminal", label: "Terminal" }, ...shown.map((p) => ({ id: p.id, label: p.label }))];
  const visible = fitTabs(tabs, widths, avail, activeId);
  const hidden = tabs.filter((t) => !visible.some((v) => v.id === t.id));
  return (
    <section className="dock" style={{ height }} aria-label="Panels">
      <div className="dock-tabs">
        <div className="dock-tab-list" role="tablist" ref={listRef}>
          {visible.map((t) => (
            <button key={t.id} className={`dock-tab ${activeId === t.id ? "active" : ""}`} role="tab" aria-selected={activeId === t.id} title={t.label} onClick={() => onActive(t.id)}>
              {t.label}
            </button>
          ))}
          {hidden.length > 0 && (
            <div className="dock-more" style={{ position: "relative", flex: "none" }}>
              <button ref={moreRef} className="dock-tab more" title="More panels" aria-label="More panels" aria-haspopup="menu" aria-expanded={moreOpen} onClick={() => setMoreOpen((o) => !o)}>
                <Icon name="more" size={14} /> {hidden.length}
              </button>
              {moreOpen && (
                <div
                  className="card menu"
                  role="menu"
                  aria-label="More panels"
                  style={{ position: "fixed", zIndex: 40, minWidth: 160, ...menuPos }}
                  onMouseLeave={() => setMoreOpen(false)}
                  onKeyDown={(e) => {
                    if (e.key === "Escape" || e.key === "Tab") {
                      if (e.key === "Escape") e.preventDefault();
                      setMoreOpen(false);
                      moreRef.current?.focus();
                      return;
                    }
                    const step = menuStep(e.key);
                    if (step === null) return;
                    e.preventDefault();
                    const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]')];
                    const at = items.indexOf(document.activeElement as HTMLElement);
                    items[nextMenuIndex(at, items.length, step)]?.focus();
                  }}
                  ref={(el) => {
                    // Opened: the first entry takes focus, so arrow keys work at once.
                    if (el && !el.contains(document.activeElement)) el.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
                  }}
                >
                  {hidden.map((t) => (
                    <button
                      key={t.id}
                      role="menuitem"
                      className="menu-item"
                      tabIndex={-1}
                      onClick={() => {
                        setMoreOpen(false);
                        onActive(t.id);
                      }}
                    >
                      {t.label}
                    </button>
                  ))}
                </div>
              )}
            </div>
          )}
        </div>
        {/* Every tab once, out of sight, to know how wide each is. */}
        <div className="dock-tab-measure" aria-hidden="true" ref={measureRef}>
          {tabs.map((t) => (
            <span key={t.id} className="dock-tab" data-id={t.id}>
              {t.label}
            </span>
          ))}
        </div>
        <div style={{ position: "relative" }}>
          <button className="icon-btn" title="Choose panels" onClick={() => setMenu((m) => !m)}>
            <Icon name="list" size={14} />
          </button>
          {menu && (
            <div className="card" style={{ position: "absolute", right: 0, bottom: 28, zIndex: 20, minWidth: 180 }} onMouseLeave={() => setMenu(false)}>
              {PANELS.filter((p) => available(p.id) && p.id !== "git-tree").map((p) => (
                <label key={p.id} className="check" style={{ display: "flex", padding: "2px 0" }}>
                  <input
                    type="checkbox"
                    checked={panels.includes(p.id)}
                    onChange={(e) => onPanels(e.target.checked ? [...panels, p.id] : panels.filter((x) => x !== p.id))}
                  />
                  {p.label}
                  {p.needs !== "nothing" && <span className="faint" style={{ fontSize: 11 }}>needs a {p.needs}</span>}
                </label>
              ))}
            </div>
          )}
        </div>
        <button className="icon-btn" title="Hide panels (Ctrl+`)" onClick={onClose}>
          <Icon name="close" size={14} />
        </button>
      </div>
      <div className="dock-body">
        <div style={{ display: activeId === "terminal" ? "flex" : "none", flex: 1, minHeight: 0, flexDirection: "column" }}>
          <TerminalPanel request={terminalRequest} focusAsk={terminalFocus} />
        </div>
        <div style={{ display: activeId === "changes" ? "flex" : "none", flex: 1, minHeight: 0, flexDirection: "column" }}>
          {app.wsPath && <SourceControlPanel visible={activeId === "changes"} />}
        </div>
        {activeId !== "terminal" && activeId !== "changes" && <div className="panel" style={{ display: "flex", flexDirection: "column" }}>{render(activeId)}</div>}
      </div>
    </section>
  );
}

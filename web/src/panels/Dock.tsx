// The bottom dock: the terminal and the panels the user switched on.
import { useState } from "react";
import { Icon } from "../components/Icon";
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
}: {
  height: number;
  panels: string[];
  active: string;
  onActive: (id: string) => void;
  onPanels: (p: string[]) => void;
  onClose: () => void;
  terminalRequest: TerminalRequest | null;
}) {
  const app = useApp();
  const [menu, setMenu] = useState(false);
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
  return (
    <section className="dock" style={{ height }} aria-label="Panels">
      <div className="dock-tabs">
        <div className="dock-tab-list" role="tablist">
        <button className={`dock-tab ${activeId === "terminal" ? "active" : ""}`} role="tab" aria-selected={activeId === "terminal"} onClick={() => onActive("terminal")}>
          Terminal
        </button>
        {shown.map((p) => (
          <button key={p.id} className={`dock-tab ${activeId === p.id ? "active" : ""}`} role="tab" aria-selected={activeId === p.id} onClick={() => onActive(p.id)}>
            {p.label}
          </button>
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
          <TerminalPanel request={terminalRequest} />
        </div>
        <div style={{ display: activeId === "changes" ? "flex" : "none", flex: 1, minHeight: 0, flexDirection: "column" }}>
          {app.wsPath && <SourceControlPanel visible={activeId === "changes"} />}
        </div>
        {activeId !== "terminal" && activeId !== "changes" && <div className="panel" style={{ display: "flex", flexDirection: "column" }}>{render(activeId)}</div>}
      </div>
    </section>
  );
}

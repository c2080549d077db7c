// Terminal tabs: one login shell per tab over the WebSocket, drawn by
// xterm.js with fit and web links. A closed connection is never reopened by
// itself.
import { useEffect, useId, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Empty } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { FOCUS_EXIT_HINT } from "../components/focusExit";

export interface TermTab {
  id: number;
  title: string;
  folder?: string;
  command?: string;
}

// "cd" is skipped for the root; the folder is single-quoted unless it holds
// only letters, digits and _./-.
export function startupLine(folder?: string, command?: string): string {
  const lines: string[] = [];
  const f = (folder ?? "").trim();
  if (f && f !== "." && f !== "./") lines.push(`cd ${/^[A-Za-z0-9_./-]+$/.test(f) ? f : `'${f.replace(/'/g, `'\\''`)}'`}`);
  if (command?.trim()) lines.push(command.trim());
  return lines.length ? lines.join("\r\n") + "\r\n" : "";
}

export function terminalUrl(loc: Location, cols: number, rows: number): string {
  const proto = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${proto}//${loc.host}/api/terminal/ws?cols=${cols}&rows=${rows}`;
}

function TerminalView({ tab, active, wsPath, hintId }: { tab: TermTab; active: boolean; wsPath: string; hintId: string }) {
  const host = useRef<HTMLDivElement>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const termRef = useRef<Terminal | null>(null);

  useEffect(() => {
    if (!host.current) return;
    const term = new Terminal({
      fontFamily: 'Menlo, "DejaVu Sans Mono", Consolas, monospace',
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: { background: "#16181d", foreground: "#d4d7de" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_e, uri) => window.open(uri, "_blank", "noopener")));
    term.open(host.current);
    // A screen reader says how to get out when the shell takes focus.
    term.textarea?.setAttribute("aria-describedby", hintId);
    termRef.current = term;
    fitRef.current = fit;
    try {
      fit.fit();
    } catch {
      /* not laid out yet */
    }
    const ws = new WebSocket(terminalUrl(window.location, term.cols, term.rows));
    ws.binaryType = "arraybuffer";
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    const sendResize = () => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
    };
    ws.onopen = () => {
      term.writeln(`Zorvak Tidewell shell — workspace: ${wsPath}`);
      sendResize();
      const line = startupLine(tab.folder, tab.command);
      if (line) setTimeout(() => ws.readyState === WebSocket.OPEN && ws.send(enc.encode(line)), 120);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") term.write(ev.data);
      else term.write(dec.decode(new Uint8Array(ev.data as ArrayBuffer), { stream: true }));
    };
    ws.onerror = () => term.writeln("\r\n[terminal connection error]");
    ws.onclose = () => term.writeln("\r\n[disconnected — close tab or refresh to reconnect]");
    const input = term.onData((d) => ws.readyState === WebSocket.OPEN && ws.send(enc.encode(d)));
    const binary = term.onBinary((d) => {
      if (ws.readyState !== WebSocket.OPEN) return;
      const bytes = new Uint8Array(d.length);
      for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff;
      ws.send(bytes);
    });
    const resize = term.onResize(sendResize);
    const ro = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        /* hidden */
      }
    });
    ro.observe(host.current);
    return () => {
      ro.disconnect();
      input.dispose();
      binary.dispose();
      resize.dispose();
      ws.onclose = null;
      ws.close();
      term.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!active) return;
    requestAnimationFrame(() => {
      try {
        fitRef.current?.fit();
      } catch {
        /* ignore */
      }
      termRef.current?.focus();
    });
  }, [active]);

  return <div ref={host} className="term-host" style={{ display: active ? "block" : "none" }} data-testid="terminal" />;
}

export function TerminalPanel({ request }: { request: { id: number; folder?: string; command?: string } | null }) {
  const app = useApp();
  const [tabs, setTabs] = useState<TermTab[]>([]);
  const [active, setActive] = useState<number | null>(null);
  const next = useRef(1);
  const seen = useRef<number | null>(null);
  const hintId = useId();

  const add = (folder?: string, command?: string) => {
    const id = next.current++;
    const title = folder ? folder.split("/").pop() || folder : `shell ${id}`;
    setTabs((t) => [...t, { id, title, folder, command }]);
    setActive(id);
  };

  // A new workspace starts with one fresh shell.
  useEffect(() => {
    setTabs([]);
    setActive(null);
    if (app.wsPath) add();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app.wsPath]);

  useEffect(() => {
    if (!app.wsPath || !request || request.id === seen.current) return;
    seen.current = request.id;
    add(request.folder, request.command);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);

  if (!app.wsPath) return <Empty title="No folder open">The terminal runs in the workspace folder.</Empty>;
  return (
    <div className="col term-panel" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="panel-toolbar" style={{ padding: "2px 8px" }}>
        {tabs.map((t) => (
          <span key={t.id} className={`btn small ${t.id === active ? "primary" : ""}`} role="tab" aria-selected={t.id === active} title={`${t.title} — ${FOCUS_EXIT_HINT}`} onClick={() => setActive(t.id)}>
            {t.title}
            <button
              className="icon-btn"
              style={{ width: 16, height: 16 }}
              title="Close terminal"
              onClick={(e) => {
                e.stopPropagation();
                setTabs((all) => {
                  const rest = all.filter((x) => x.id !== t.id);
                  if (active === t.id) setActive(rest[rest.length - 1]?.id ?? null);
                  return rest;
                });
              }}
            >
              <Icon name="close" size={10} />
            </button>
          </span>
        ))}
        <button className="icon-btn" title="New terminal" onClick={() => add()}>
          <Icon name="plus" size={14} />
        </button>
        <span className="grow" />
        {/* Tab belongs to the shell; this says how to leave. */}
        <span id={hintId} className="focus-hint faint">
          {FOCUS_EXIT_HINT}
        </span>
      </div>
      {tabs.length === 0 && <Empty title="No terminal">Open one with +.</Empty>}
      {tabs.map((t) => (
        <TerminalView key={t.id} tab={t} active={t.id === active} wsPath={app.wsPath!} hintId={hintId} />
      ))}
    </div>
  );
}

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
import { tabProps } from "../components/tabKeys";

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

// `focusAsked` changes when the user moves to this shell (a click on its
// tab, a new shell, a command sent to it): only then does it take focus. A
// shell shown by itself (the one a workspace starts with) leaves focus
// where the page has it, so keys meant for the page never reach bash.
function TerminalView({ tab, active, wsPath, hintId, focusAsked }: { tab: TermTab; active: boolean; wsPath: string; hintId: string; focusAsked: number }) {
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
    });
  }, [active]);

  useEffect(() => {
    if (focusAsked) requestAnimationFrame(() => termRef.current?.focus());
  }, [focusAsked]);

  return <div ref={host} className="term-host" style={{ display: active ? "block" : "none" }} data-testid="terminal" />;
}

// `focusAsk` changes when the user goes to the terminal (its button, the
// key that shows it): the shell on screen takes focus then, so what they
// type goes to it and not where focus was.
export function TerminalPanel({ request, focusAsk = 0 }: { request: { id: number; folder?: string; command?: string } | null; focusAsk?: number }) {
  const app = useApp();
  const [tabs, setTabs] = useState<TermTab[]>([]);
  const [active, setActive] = useState<number | null>(null);
  // The shell the user last moved to, and a count of the moves.
  const [moved, setMoved] = useState<{ id: number; n: number }>({ id: 0, n: 0 });
  const moveTo = (id: number) => {
    setActive(id);
    setMoved((m) => ({ id, n: m.n + 1 }));
  };
  const next = useRef(1);
  const seen = useRef<number | null>(null);
  const hintId = useId();

  // `byUser`: the user asked for it, so it takes focus.
  const add = (byUser: boolean, folder?: string, command?: string) => {
    const id = next.current++;
    const title = folder ? folder.split("/").pop() || folder : `shell ${id}`;
    setTabs((t) => [...t, { id, title, folder, command }]);
    if (byUser) moveTo(id);
    else setActive(id);
  };

  // A new workspace starts with one fresh shell, which leaves focus alone.
  useEffect(() => {
    setTabs([]);
    setActive(null);
    if (app.wsPath) add(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app.wsPath]);

  const wantFocus = useRef(false);
  useEffect(() => {
    if (focusAsk) wantFocus.current = true;
  }, [focusAsk]);
  useEffect(() => {
    if (!wantFocus.current || active === null) return;
    wantFocus.current = false;
    moveTo(active);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusAsk, active]);

  useEffect(() => {
    if (!app.wsPath || !request || request.id === seen.current) return;
    seen.current = request.id;
    add(true, request.folder, request.command);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);

  if (!app.wsPath) return <Empty title="No folder open">The terminal runs in the workspace folder.</Empty>;
  return (
    <div className="col term-panel" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="panel-toolbar" style={{ padding: "2px 8px" }}>
        <span className="row" role="tablist" aria-label="Terminals" style={{ gap: 6, minWidth: 0 }}>
          {tabs.map((t, i) => {
            const close = () =>
              setTabs((all) => {
                const rest = all.filter((x) => x.id !== t.id);
                if (active === t.id) setActive(rest[rest.length - 1]?.id ?? null);
                return rest;
              });
            return (
              <span
                key={t.id}
                className={`btn small ${t.id === active ? "primary" : ""}`}
                {...tabProps({
                  index: i,
                  count: tabs.length,
                  selected: t.id === active,
                  show: (j) => setActive(tabs[j].id),
                  open: () => moveTo(t.id),
                  close,
                })}
                title={`${t.title} — ${FOCUS_EXIT_HINT}`}
                aria-label={t.title}
              >
                {t.title}
                <button
                  className="icon-btn"
                  style={{ width: 16, height: 16 }}
                  title={`Close ${t.title}`}
                  tabIndex={t.id === active ? 0 : -1}
                  onClick={(e) => {
                    e.stopPropagation();
                    close();
                  }}
                >
                  <Icon name="close" size={10} />
                </button>
              </span>
            );
          })}
        </span>
        <button className="icon-btn" title="New terminal" onClick={() => add(true)}>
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
        <TerminalView key={t.id} tab={t} active={t.id === active} wsPath={app.wsPath!} hintId={hintId} focusAsked={moved.id === t.id ? moved.n : 0} />
      ))}
    </div>
  );
}

import { Component, useEffect, useRef, useState, type ReactNode } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { Icon } from "./Icon";

export function Spinner() {
  return <span className="spinner" role="status" aria-label="Loading" />;
}

export function Loading({ text = "Loading…" }: { text?: string }) {
  return (
    <div className="state">
      <Spinner />
      <span>{text}</span>
    </div>
  );
}

export function Empty({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="state">
      <span className="title">{title}</span>
      {children}
    </div>
  );
}

export function ErrorState({ error, onRetry }: { error: string; onRetry?: () => void }) {
  return (
    <div className="state error">
      <span>{error}</span>
      {onRetry && (
        <button className="btn small" onClick={onRetry}>
          Retry
        </button>
      )}
    </div>
  );
}

export function InlineError({ error, onClose }: { error: string | null | undefined; onClose?: () => void }) {
  if (!error) return null;
  return (
    <div className="inline-error row" role="alert">
      <span className="grow">{error}</span>
      {onClose && (
        <button className="icon-btn" onClick={onClose} title="Dismiss">
          <Icon name="close" size={14} />
        </button>
      )}
    </div>
  );
}

// Markdown through remark; raw HTML in the text is shown as text, never run.
export function MarkdownView({ text, className }: { text: string; className?: string }) {
  return (
    <div className={`md ${className ?? ""}`}>
      <Markdown remarkPlugins={[remarkGfm]} skipHtml>
        {text}
      </Markdown>
    </div>
  );
}

export function Dialog({
  title,
  children,
  footer,
  onClose,
  wide,
  label,
}: {
  title: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  onClose?: () => void;
  wide?: boolean;
  label?: string;
}) {
  useEffect(() => {
    if (!onClose) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}>
      <div className={`dialog ${wide ? "wide" : ""}`} role="dialog" aria-modal="true" aria-label={label ?? (typeof title === "string" ? title : undefined)}>
        <header>
          <span className="grow">{title}</span>
          {onClose && (
            <button className="icon-btn" onClick={onClose} title="Close">
              <Icon name="close" size={14} />
            </button>
          )}
        </header>
        {children}
        {footer && <footer>{footer}</footer>}
      </div>
    </div>
  );
}

// A drag handle that resizes a neighbour; `sign` tells which way grows.
export function Splitter({
  dir,
  value,
  onChange,
  sign = 1,
}: {
  dir: "v" | "h";
  value: number;
  onChange: (v: number, done: boolean) => void;
  sign?: 1 | -1;
}) {
  const [dragging, setDragging] = useState(false);
  const start = useRef({ pos: 0, value: 0 });
  return (
    <div
      className={`splitter-${dir} ${dragging ? "dragging" : ""}`}
      role="separator"
      aria-orientation={dir === "v" ? "vertical" : "horizontal"}
      onPointerDown={(e) => {
        e.preventDefault();
        (e.target as HTMLElement).setPointerCapture(e.pointerId);
        start.current = { pos: dir === "v" ? e.clientX : e.clientY, value };
        setDragging(true);
      }}
      onPointerMove={(e) => {
        if (!dragging) return;
        const pos = dir === "v" ? e.clientX : e.clientY;
        onChange(start.current.value + sign * (pos - start.current.pos), false);
      }}
      onPointerUp={(e) => {
        if (!dragging) return;
        setDragging(false);
        const pos = dir === "v" ? e.clientX : e.clientY;
        onChange(start.current.value + sign * (pos - start.current.pos), true);
      }}
    />
  );
}

interface BoundaryState {
  error: Error | null;
}

export class CrashBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };
  static getDerivedStateFromError(error: Error): BoundaryState {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    return <CrashScreen error={this.state.error} />;
  }
}

export function CrashScreen({ error }: { error: Error }) {
  return (
    <div className="crash" role="alertdialog" aria-label="Something crashed">
      <div className="dialog">
        <header>Something crashed</header>
        <div className="body">
          <span className="muted">The page hit an unexpected error. Your files and threads are safe on disk.</span>
          <pre className="mono">{error.message || String(error)}</pre>
        </div>
        <footer>
          <button className="btn primary" onClick={() => window.location.reload()}>
            Reload
          </button>
        </footer>
      </div>
    </div>
  );
}

export function formatBytes(n: number | undefined): string {
  if (!n || n < 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 && i > 0 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function timeAgo(iso: string | undefined): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return "";
  const s = Math.round((Date.now() - t) / 1000);
  if (s < 45) return "just now";
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  return new Date(t).toLocaleDateString();
}

export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

// Calls fn every `ms` while enabled (and the page visible when
// `whileVisible`); the first call is the caller's own.
export function usePoll(fn: () => void, ms: number, enabled = true, whileVisible = true) {
  const visible = usePageVisible();
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!enabled || ms <= 0 || (whileVisible && !visible)) return;
    const id = setInterval(() => ref.current(), ms);
    return () => clearInterval(id);
  }, [ms, enabled, visible, whileVisible]);
}

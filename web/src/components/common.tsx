import { Component, useCallback, useEffect, useId, useRef, useState, type DependencyList, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { errorText } from "../api/client";
import { plainError, type PlainError } from "../api/errorText";
import { Icon } from "./Icon";
import { focusables, regionAround } from "./focusables";
import { holdBehind, syncInert } from "./inertBehind";
import { announce, unsay } from "./announce";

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

// An error as a plain sentence, with the raw text folded under "Details";
// `plain` gives the sentence where the caller knows better than the rules,
// and a warning is shown in its own colour.
export function PlainErrorNote({ error, plain, warning }: { error?: string; plain?: PlainError; warning?: boolean }) {
  const e = plain ?? plainError(error ?? "");
  return (
    <div className={`plain-error ${warning ? "warn-text" : "err-text"}`} role={warning ? "status" : "alert"}>
      <span>{e.summary}</span>
      {e.detail && (
        <details>
          <summary>Details</summary>
          <pre className="mono">{e.detail}</pre>
        </details>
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

// A labelled one-line text input (or a textarea when `rows` is given);
// `children` go after the input (e.g. a datalist).
export function TextField({
  label,
  ariaLabel,
  value,
  onChange,
  mono,
  rows,
  type,
  placeholder,
  autoComplete,
  list,
  children,
}: {
  label: ReactNode;
  ariaLabel: string;
  value: string;
  onChange: (value: string) => void;
  mono?: boolean;
  rows?: number;
  type?: string;
  placeholder?: string;
  autoComplete?: string;
  list?: string;
  children?: ReactNode;
}) {
  const className = mono ? "text mono" : "text";
  return (
    <label className="field">
      <span>{label}</span>
      {rows !== undefined ? (
        <textarea className={className} rows={rows} aria-label={ariaLabel} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input
          className={className}
          type={type}
          autoComplete={autoComplete}
          list={list}
          aria-label={ariaLabel}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
      {children}
    </label>
  );
}

// Data read from the API with its error: `load` stores a fresh result and
// clears the error, or keeps the old data and keeps the error text. A `get`
// that returns null has nothing to read yet (e.g. no thread open).
export function useResource<T>(get: () => Promise<T> | null, deps: DependencyList) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      const pending = get();
      if (!pending) return;
      setData(await pending);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, deps);
  return { data, setData, error, setError, load };
}

export { MarkdownView } from "./Markdown";

// Buttons drawn red destroy something; a dialog never starts on one.
const DESTRUCTIVE = ".danger, .danger-fill";
const HARMLESS_FOOTER_BUTTON = "footer .btn:not(:disabled):not(.danger):not(.danger-fill)";

// Open dialogs, the topmost last. `question` marks one that came on its own
// (see Dialog's `leaveFocus`).
const openDialogs: { el: HTMLElement; question: boolean }[] = [];
// The overlay's stacking level (styles: .overlay).
const OVERLAY_Z = 50;

// The dialog that answers keys and holds focus: the topmost one, passing
// over a question that came on its own while focus is elsewhere (its keys
// are the page's and the dialogs' beneath it until the user goes to it).
function keyOwner(): HTMLElement | null {
  for (let i = openDialogs.length - 1; i >= 0; i--) {
    const d = openDialogs[i];
    if (!d.question || d.el.contains(document.activeElement)) return d.el;
  }
  return null;
}

// A dialog is open (a question among them): what the page's shortcuts
// would open (Settings, find files) would cover it.
export function dialogOpen(): boolean {
  return openDialogs.length > 0;
}

// The question in sight that F6 goes to and back from: the topmost dialog,
// when it came on its own.
export function waitingQuestion(): HTMLElement | null {
  const top = openDialogs[openDialogs.length - 1];
  return top?.question ? top.el : null;
}

// The key that goes to a waiting question and back.
export const QUESTION_KEY = "F6";

// Where the user is while a question waits (the control they typed in, a
// dialog's field): it stays reachable behind the question's dim, and the
// rest of the page takes no focus (see holdBehind). Null while no question
// waits, or when nothing had focus.
let userPlace: HTMLElement | null = null;

// A widget of several controls that the page moves focus within by itself
// (a rename in the file tree ends on its row).
const COMPOSITE = "[role=tree], [role=treegrid], [role=grid], [role=listbox], [role=menu], [role=menubar], [role=tablist], [role=radiogroup]";

// What stays reachable behind a question: every open dialog (the questions,
// and those beneath, whose keys stay theirs), and where the user is: the
// editor or terminal around it, else the widget it is part of, else the
// control alone.
function keptBehindQuestion(): (Element | null)[] {
  const place = userPlace && (regionAround(userPlace) ?? userPlace.closest(COMPOSITE) ?? userPlace);
  return [...openDialogs.map((d) => d.el.parentElement ?? d.el), place];
}

// Focus goes back to `el` behind a waiting question (a dialog beneath it
// closed): it becomes the place the user is, reachable again.
function focusBehind(el: HTMLElement) {
  if (waitingQuestion()) {
    userPlace = el;
    syncInert();
  }
  el.focus();
}

// Tab while a question waits and focus is behind it moves nowhere: the page
// behind the dim is not where the user goes, and the question is entered by
// F6 or a click only. A region that takes Tab itself (the editor indents,
// the shell completes) has used it by then; a dialog beneath keeps its own
// Tab (see keyOwner).
function holdTab(e: KeyboardEvent) {
  if (e.key !== "Tab" || e.defaultPrevented) return;
  const q = waitingQuestion();
  if (!q || q.contains(document.activeElement) || keyOwner()) return;
  e.preventDefault();
}

// Where focus goes when it comes into the dialog: a field that focuses
// itself, else the primary button, else the first control. A destructive
// answer never starts focused, so Enter alone never takes it: the first
// harmless button of the footer does instead.
function startTarget(el: HTMLElement): HTMLElement {
  const primary = el.querySelector<HTMLElement>("footer .btn.primary:not(:disabled)");
  return (
    el.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ??
    (primary?.matches(DESTRUCTIVE) ? el.querySelector<HTMLElement>(HARMLESS_FOOTER_BUTTON) : primary) ??
    focusables(el)[0] ??
    el
  );
}

// A modal dialog: it takes focus (see startTarget), keeps Tab inside,
// answers Escape with `onClose`, and gives focus back to where it was when
// it closes (also to a control of the dialog beneath it).
//
// A question that arrives on its own (`leaveFocus`: an agent asking while
// the user types, edits or reads) shows above every view, rendered into the
// page's body, and leaves focus where it is: no key the user presses there
// (Tab, arrows, Enter, Escape, letters, shortcuts) reaches it. The page
// behind its dim takes no focus (inert), but for where the user is and the
// dialogs open beneath it, and Tab there moves nowhere. F6 is the one way
// in by key, to where the question starts, and F6 in it goes back to where
// the user was; a click on it goes in too, a click beside it changes
// nothing. It takes focus when it opens only when nothing has it.
export function Dialog({
  title,
  children,
  footer,
  onClose,
  wide,
  label,
  dismissOnOverlay = true,
  leaveFocus = false,
  onFocusEnter,
}: {
  title: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  onClose?: () => void;
  wide?: boolean;
  label?: string;
  // A click beside the dialog closes it (not for questions that must be
  // answered on purpose).
  dismissOnOverlay?: boolean;
  leaveFocus?: boolean;
  // Focus came into the dialog from outside it (also when it opens).
  onFocusEnter?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const noteId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const enterRef = useRef(onFocusEnter);
  enterRef.current = onFocusEnter;
  // Focus is elsewhere on the page (a question that came on its own).
  const [away, setAway] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const question = leaveFocus;
    openDialogs.push({ el, question });
    // The dialog in sight is the newest: each opens above those still
    // open, wherever it sits in the page.
    const levels = openDialogs.slice(0, -1).map((d) => Number(d.el.parentElement?.style.zIndex) || OVERLAY_Z);
    if (el.parentElement) el.parentElement.style.zIndex = String(levels.length ? Math.max(...levels) + 1 : OVERLAY_Z);
    const focused = () => (document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null);
    const before = focused();
    // A question takes the page behind it out of reach, but for where the
    // user is (as the first question found it).
    let release: (() => void) | null = null;
    if (question) {
      if (!openDialogs.some((d) => d.question && d.el !== el)) {
        userPlace = before;
        window.addEventListener("keydown", holdTab);
      }
      release = holdBehind({ keep: keptBehindQuestion });
    } else syncInert();
    // Where the user was when they came to the question (by F6 or a click).
    let cameFrom: HTMLElement | null = null;
    const onKey = (e: KeyboardEvent) => {
      if (question && e.key === QUESTION_KEY && !e.ctrlKey && !e.metaKey && !e.altKey) {
        if (waitingQuestion() !== el) return;
        e.preventDefault();
        e.stopPropagation();
        if (!el.contains(document.activeElement)) startTarget(el).focus();
        else if (cameFrom?.isConnected) cameFrom.focus();
        return;
      }
      if (keyOwner() !== el) return;
      if (e.key === "Escape") {
        // A question that came on its own is not answered by an Escape
        // held down from before (a held key repeats).
        if (question && e.repeat) {
          e.preventDefault();
          e.stopPropagation();
          return;
        }
        e.preventDefault();
        e.stopPropagation();
        closeRef.current?.();
      } else if (e.key === "Tab") {
        const list = focusables(el);
        if (!list.length) {
          e.preventDefault();
          return;
        }
        const first = list[0];
        const last = list[list.length - 1];
        const at = document.activeElement;
        if (e.shiftKey && (at === first || !el.contains(at))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (at === last || !el.contains(at))) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!(e.target instanceof Node)) return;
      const inside = el.contains(e.target);
      const fromInside = e.relatedTarget instanceof Node && el.contains(e.relatedTarget);
      if (question) {
        setAway(!inside);
        if (inside && !fromInside && e.relatedTarget instanceof HTMLElement) cameFrom = e.relatedTarget;
        if (!inside && !openDialogs.some((d) => d.question && d.el.contains(e.target as Node)) && e.target instanceof HTMLElement) userPlace = e.target;
      } else if (keyOwner() !== el) return;
      else if (!inside) {
        (focusables(el)[0] ?? el).focus();
        return;
      }
      if (inside && !fromInside) enterRef.current?.();
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    if (!el.contains(document.activeElement) && (!question || !focused())) startTarget(el).focus();
    // A question that leaves focus where the user is would go unheard by a
    // screen reader: the page says that it waits, and how to get to it.
    const asked = (el.getAttribute("aria-label") ?? el.querySelector("h2")?.textContent ?? "").trim();
    const said = question ? `A question waits: ${asked}${/[.?!]$/.test(asked) ? "" : "."} Press ${QUESTION_KEY} to answer it.` : "";
    if (question) {
      setAway(!el.contains(document.activeElement));
      if (!el.contains(document.activeElement)) announce(said);
    }
    return () => {
      if (said) unsay(said);
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      const i = openDialogs.findIndex((d) => d.el === el);
      if (i >= 0) openDialogs.splice(i, 1);
      if (release && !openDialogs.some((d) => d.question)) {
        window.removeEventListener("keydown", holdTab);
        userPlace = null;
      }
      if (release) release();
      else syncInert();
      // Back where it was: on the page, or in the dialog now on top (a
      // question asked from within Settings gives focus back to Settings).
      // A question that waits with focus elsewhere is passed over: closing
      // Settings beneath it gives focus back to what opened Settings.
      const back = cameFrom ?? before;
      const under = keyOwner() ?? openDialogs[openDialogs.length - 1]?.el;
      const passedOver = !!under && under === waitingQuestion() && !under.contains(document.activeElement);
      const lost = !document.activeElement || document.activeElement === document.body || el.contains(document.activeElement);
      if (back && back.isConnected && lost && (!under || under.contains(back) || passedOver)) focusBehind(back);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const dialog = (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // A click beside a question that came on its own leaves focus where
        // the user is: it is no way into the question, nor out of the place.
        if (leaveFocus) e.preventDefault();
        if (dismissOnOverlay) onClose?.();
      }}
    >
      <div
        ref={ref}
        tabIndex={-1}
        className={`dialog ${wide ? "wide" : ""}`}
        role="dialog"
        // A question that came on its own leaves the user's place reachable
        // (the rest behind it is inert), so the page is not hidden from a
        // screen reader while it waits.
        aria-modal={leaveFocus ? undefined : "true"}
        aria-label={label ?? (typeof title === "string" ? title : undefined)}
        aria-labelledby={label || typeof title === "string" ? undefined : titleId}
        aria-describedby={away ? noteId : undefined}
      >
        <header>
          <h2 className="grow dialog-title" id={titleId}>
            {title}
          </h2>
          {onClose && (
            <button className="icon-btn" onClick={onClose} title="Close">
              <Icon name="close" size={14} />
            </button>
          )}
        </header>
        {children}
        {away && (
          <div className="dialog-note faint" role="note" id={noteId}>
            Your typing stays where it was. Press {QUESTION_KEY} to answer here.
          </div>
        )}
        {footer && <footer>{footer}</footer>}
      </div>
    </div>
  );
  return leaveFocus ? createPortal(dialog, document.body) : dialog;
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

// A time span for people: "850 ms", "4.2 s", "2 min", "3 min 5 s", "1 h 2 min".
export function formatDuration(ms: number | undefined): string {
  if (ms === undefined || !Number.isFinite(ms) || ms < 0) return "";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) {
    const s = ms / 1000;
    return `${s < 10 ? Math.round(s * 10) / 10 : Math.round(s)} s`;
  }
  const totalS = Math.round(ms / 1000);
  if (totalS < 3600) {
    const m = Math.floor(totalS / 60);
    const s = totalS % 60;
    return s ? `${m} min ${s} s` : `${m} min`;
  }
  const totalM = Math.round(totalS / 60);
  const h = Math.floor(totalM / 60);
  const m = totalM % 60;
  return m ? `${h} h ${m} min` : `${h} h`;
}

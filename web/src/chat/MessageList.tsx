// The messages of the open thread, drawn a window at a time (messageWindow):
// older ones come in as the reader scrolls up to them (or asks), and the
// view stays on the message it showed. It draws again only when the thread
// or its messages change, never for what happens around it (typing).
//
// Every message is reachable: the list (the scrolling pane around it) takes
// focus and scrolls by keyboard, Home and End go to the first and the last
// message of the whole thread, "Show earlier messages" moves back and stays
// there, and each message is an article of a feed that says which of how
// many it is, so a screen reader knows there are more and reaches them.
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Message } from "../api/types";
import { atEnd, atStart, earlier, followCount, initialWindow, later, type MessageWindow } from "./messageWindow";

interface Props {
  threadId: string;
  messages: Message[];
  // Stable across draws: a new function draws every message again.
  renderMessage: (m: Message, index: number) => ReactNode;
}

// How near an end of what is drawn the reader's scrolling brings in more.
export const LOAD_MARGIN_PX = 600;

// Where the view goes once the window has moved: a drawn message stays where
// it was on screen (a move the reader's scrolling made), a button stays
// where it was (one the reader pressed), or the view goes to an edge.
type After = { index: number; top: number } | { button: "earlier" | "later"; top: number } | { edge: "start" | "end" };

// The pane the list scrolls in (Chat's `.messages`).
const SCROLLER = ".messages";

export const MessageList = memo(function MessageList({ threadId, messages, renderMessage }: Props) {
  const [shown, setShown] = useState(() => ({ threadId, win: initialWindow(messages.length) }));
  let win = shown.win;
  if (shown.threadId !== threadId) {
    win = initialWindow(messages.length);
    setShown({ threadId, win });
  } else if (win.count !== messages.length) {
    win = followCount(win, messages.length);
    setShown({ threadId, win });
  }
  const winRef = useRef(win);
  winRef.current = win;
  const feed = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLButtonElement>(null);
  const bottom = useRef<HTMLButtonElement>(null);
  const slots = useRef(new Map<number, HTMLElement>());
  const after = useRef<After | null>(null);
  // The pane's scroll position as last seen or set here: a scroll the page
  // made itself is no move of the reader's.
  const lastTop = useRef(0);
  // A move is on its way to the screen: scrolling asks for no other.
  const moving = useRef(false);

  const scroller = () => feed.current?.closest<HTMLElement>(SCROLLER) ?? null;
  const offsetIn = (view: HTMLElement, el: Element) => el.getBoundingClientRect().top - view.getBoundingClientRect().top;

  const move = (to: (w: MessageWindow) => MessageWindow, how: "scrolled" | "asked" | "start" | "end") => {
    const view = scroller();
    const w = winRef.current;
    const next = to(w);
    if (next.start === w.start && next.end === w.end) return;
    after.current = null;
    if (view) {
      if (how === "start" || how === "end") after.current = { edge: how };
      else if (how === "asked") {
        const button = to === earlier ? top.current : bottom.current;
        if (button) after.current = { button: to === earlier ? "earlier" : "later", top: offsetIn(view, button) };
      } else {
        // The message that stays drawn on the side the window grows from.
        const index = to === earlier ? w.start : w.end - 1;
        const el = slots.current.get(index);
        if (el) after.current = { index, top: offsetIn(view, el) };
      }
    }
    moving.current = true;
    setShown((s) => ({ threadId: s.threadId, win: to(s.win) }));
  };
  const moveRef = useRef(move);
  moveRef.current = move;

  // After a move: the view as `after` says, focus kept on the list when the
  // button that had it went with the edge it stood at.
  useLayoutEffect(() => {
    const a = after.current;
    after.current = null;
    const view = scroller();
    moving.current = false;
    if (!a || !view) return;
    if ("edge" in a) view.scrollTop = a.edge === "start" ? 0 : view.scrollHeight;
    else if ("button" in a) {
      const button = a.button === "earlier" ? top.current : bottom.current;
      if (button) {
        view.scrollTop += offsetIn(view, button) - a.top;
        // Pressed from the keyboard where it was scrolled out of sight: it
        // comes into sight, with what it brought in beside it.
        button.scrollIntoView({ block: "nearest" });
      } else view.scrollTop = a.button === "earlier" ? 0 : view.scrollHeight;
    } else {
      const el = slots.current.get(a.index);
      if (el) view.scrollTop += offsetIn(view, el) - a.top;
    }
    lastTop.current = view.scrollTop;
    // The button pressed is gone (the first or last message is drawn): focus
    // goes to the message at that end, not to the page.
    if (!document.activeElement || document.activeElement === document.body) {
      const w = winRef.current;
      slots.current.get("button" in a && a.button === "later" ? w.end - 1 : w.start)?.focus({ preventScroll: true });
    }
  }, [win.start, win.end]);

  // The reader's own scrolling near an end of what is drawn brings in more
  // from that side; a wheel turned at the very top does too. Home and End go
  // to the first and the last message of the thread.
  useEffect(() => {
    const view = scroller();
    if (!view) return;
    lastTop.current = view.scrollTop;
    const onScroll = () => {
      const at = view.scrollTop;
      const went = at - lastTop.current;
      lastTop.current = at;
      if (moving.current) return;
      const w = winRef.current;
      if (went < 0 && at < LOAD_MARGIN_PX && w.start > 0) moveRef.current(earlier, "scrolled");
      else if (went > 0 && view.scrollHeight - at - view.clientHeight < LOAD_MARGIN_PX && w.end < w.count) moveRef.current(later, "scrolled");
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0 && view.scrollTop === 0 && winRef.current.start > 0 && !moving.current) moveRef.current(earlier, "scrolled");
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.altKey || e.shiftKey || e.metaKey) return;
      if (e.key !== "Home" && e.key !== "End") return;
      // Keys typed in a field inside stay theirs.
      const t = e.target as HTMLElement | null;
      if (t && t !== view && t.closest("input, textarea, select, [contenteditable]")) return;
      e.preventDefault();
      const w = winRef.current;
      const edge = e.key === "Home" ? "start" : "end";
      const next = (edge === "start" ? atStart : atEnd)(w.count);
      if (next.start === w.start && next.end === w.end) view.scrollTop = edge === "start" ? 0 : view.scrollHeight;
      else moveRef.current(() => next, edge);
    };
    view.addEventListener("scroll", onScroll, { passive: true });
    view.addEventListener("wheel", onWheel, { passive: true });
    view.addEventListener("keydown", onKey);
    return () => {
      view.removeEventListener("scroll", onScroll);
      view.removeEventListener("wheel", onWheel);
      view.removeEventListener("keydown", onKey);
    };
  }, [threadId]);

  const drawn: ReactNode[] = [];
  for (let i = win.start; i < win.end; i++) {
    const m = messages[i];
    if (!m) break;
    drawn.push(
      <article
        key={i}
        className="msg-slot"
        tabIndex={-1}
        aria-posinset={i + 1}
        aria-setsize={messages.length}
        aria-label={`Message ${i + 1} of ${messages.length}, ${m.role === "user" ? "yours" : "the agent's"}`}
        ref={(el) => {
          if (el) slots.current.set(i, el);
          else slots.current.delete(i);
        }}
      >
        {renderMessage(m, i)}
      </article>,
    );
  }
  return (
    <>
      {win.start > 0 && (
        <button ref={top} className="btn small more-messages earlier" onClick={() => move(earlier, "asked")}>
          Show earlier messages ({win.start})
        </button>
      )}
      <div ref={feed} role="feed" aria-label={messages.length ? `Messages ${win.start + 1} to ${win.end} of ${messages.length}` : "Messages"} className="feed">
        {drawn}
      </div>
      {win.end < messages.length && (
        <button ref={bottom} className="btn small more-messages later" onClick={() => move(later, "asked")}>
          Show later messages ({messages.length - win.end})
        </button>
      )}
    </>
  );
});

// The messages of the open thread, drawn a window at a time (messageWindow):
// older ones come in as the reader scrolls up to them (or asks), and the
// view stays on the message it showed. It draws again only when the thread
// or its messages change, never for what happens around it (typing).
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Message } from "../api/types";
import { earlier, followCount, initialWindow, later, type MessageWindow } from "./messageWindow";

interface Props {
  threadId: string;
  messages: Message[];
  // Stable across draws: a new function draws every message again.
  renderMessage: (m: Message, index: number) => ReactNode;
}

// Where the view was, kept across a move of the window: the first message
// drawn before it and how far from the top of the view it sat.
interface Anchor {
  index: number;
  top: number;
}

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
  const top = useRef<HTMLButtonElement>(null);
  const bottom = useRef<HTMLButtonElement>(null);
  const slots = useRef(new Map<number, HTMLDivElement>());
  const anchor = useRef<Anchor | null>(null);

  const scroller = () => (top.current ?? bottom.current ?? slots.current.values().next().value)?.closest<HTMLElement>(".messages") ?? null;
  const move = (to: (w: MessageWindow) => MessageWindow) => {
    const view = scroller();
    const first = slots.current.get(win.start);
    anchor.current = view && first ? { index: win.start, top: first.getBoundingClientRect().top - view.getBoundingClientRect().top } : null;
    setShown((s) => ({ threadId: s.threadId, win: to(s.win) }));
  };
  const moveRef = useRef(move);
  moveRef.current = move;

  // The message that was first in view stays where it was.
  useLayoutEffect(() => {
    const a = anchor.current;
    anchor.current = null;
    const view = scroller();
    if (!a || !view) return;
    let el = slots.current.get(a.index);
    // Gone with the other end: the nearest one drawn.
    if (!el) el = slots.current.get(win.start);
    if (!el) return;
    view.scrollTop += el.getBoundingClientRect().top - view.getBoundingClientRect().top - a.top;
  }, [win.start, win.end]);

  // Reaching either end of what is drawn (within a screen) brings in more.
  useEffect(() => {
    const view = scroller();
    if (!view || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          if (e.target === top.current) moveRef.current(earlier);
          else if (e.target === bottom.current) moveRef.current(later);
        }
      },
      { root: view, rootMargin: "600px 0px" },
    );
    if (top.current) seen.observe(top.current);
    if (bottom.current) seen.observe(bottom.current);
    return () => seen.disconnect();
  }, [win.start, win.end, win.count]);

  const drawn: ReactNode[] = [];
  for (let i = win.start; i < win.end; i++) {
    const m = messages[i];
    if (!m) break;
    drawn.push(
      <div
        key={i}
        className="msg-slot"
        ref={(el) => {
          if (el) slots.current.set(i, el);
          else slots.current.delete(i);
        }}
      >
        {renderMessage(m, i)}
      </div>,
    );
  }
  return (
    <>
      {win.start > 0 && (
        <button ref={top} className="btn small more-messages" onClick={() => move(earlier)}>
          Show earlier messages ({win.start})
        </button>
      )}
      {drawn}
      {win.end < messages.length && (
        <button ref={bottom} className="btn small more-messages" onClick={() => move(later)}>
          Show later messages ({messages.length - win.end})
        </button>
      )}
    </>
  );
});

// Which of a thread's messages the page draws: a window of them, at most
// WINDOW.max, the latest ones when a thread opens. It moves towards older
// (or newer) messages as the reader gets there, giving up as many at its
// other end, so a thread of thousands of messages draws a few dozen and
// typing in the composer redraws none of them.
export interface MessageWindow {
  start: number; // first message drawn
  end: number; // one past the last
  count: number; // the thread's messages when the window was set
}

export const WINDOW = { first: 40, step: 30, max: 120 };

export function initialWindow(count: number): MessageWindow {
  return { start: Math.max(0, count - WINDOW.first), end: count, count };
}

// The thread now has `count` messages. A window that reached the last one
// keeps doing so (new messages show), dropping its oldest past the limit;
// one further back stays where it is.
export function followCount(w: MessageWindow, count: number): MessageWindow {
  if (count === w.count) return w;
  if (count < w.count) {
    const end = Math.min(w.end, count);
    return { start: Math.min(w.start, Math.max(0, end - WINDOW.first)), end, count };
  }
  if (w.end < w.count) return { ...w, count };
  return { start: Math.max(w.start, count - WINDOW.max), end: count, count };
}

// Older messages come in at the top; the newest drawn go past the limit.
export function earlier(w: MessageWindow): MessageWindow {
  const start = Math.max(0, w.start - WINDOW.step);
  return { start, end: Math.min(w.end, start + WINDOW.max), count: w.count };
}

// Newer messages come in at the bottom; the oldest drawn go past the limit.
export function later(w: MessageWindow): MessageWindow {
  const end = Math.min(w.count, w.end + WINDOW.step);
  return { start: Math.max(w.start, end - WINDOW.max), end, count: w.count };
}

// The first messages (Home), and the last ones (End).
export function atStart(count: number): MessageWindow {
  return { start: 0, end: Math.min(count, WINDOW.first), count };
}
export const atEnd = initialWindow;

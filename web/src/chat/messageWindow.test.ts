import { describe, expect, it } from "vitest";
import { WINDOW, atEnd, atStart, earlier, followCount, initialWindow, later, type MessageWindow } from "./messageWindow";

const size = (w: MessageWindow) => w.end - w.start;

describe("message window", () => {
  it("opens on the latest messages, all of a short thread", () => {
    expect(initialWindow(2000)).toEqual({ start: 2000 - WINDOW.first, end: 2000, count: 2000 });
    expect(initialWindow(5)).toEqual({ start: 0, end: 5, count: 5 });
    expect(initialWindow(0)).toEqual({ start: 0, end: 0, count: 0 });
  });

  it("goes back to the first message and forward to the last, never drawing more than the limit", () => {
    let w = initialWindow(2000);
    const seen = new Set<number>();
    while (w.start > 0) {
      w = earlier(w);
      expect(size(w)).toBeLessThanOrEqual(WINDOW.max);
      for (let i = w.start; i < w.end; i++) seen.add(i);
    }
    expect(w.start).toBe(0);
    while (w.end < 2000) {
      w = later(w);
      expect(size(w)).toBeLessThanOrEqual(WINDOW.max);
      for (let i = w.start; i < w.end; i++) seen.add(i);
    }
    expect(w.end).toBe(2000);
    expect(seen.size).toBe(2000);
  });

  it("follows new messages at the end, but not where the reader went back", () => {
    const cases: { name: string; from: MessageWindow; count: number; want: MessageWindow }[] = [
      { name: "one more at the end", from: initialWindow(100), count: 101, want: { start: 60, end: 101, count: 101 } },
      { name: "many more: the oldest drawn go", from: initialWindow(100), count: 300, want: { start: 300 - WINDOW.max, end: 300, count: 300 } },
      { name: "reading back", from: { start: 10, end: 50, count: 100 }, count: 101, want: { start: 10, end: 50, count: 101 } },
      { name: "fewer than drawn", from: initialWindow(100), count: 30, want: { start: 0, end: 30, count: 30 } },
      { name: "unchanged", from: { start: 3, end: 9, count: 9 }, count: 9, want: { start: 3, end: 9, count: 9 } },
    ];
    for (const c of cases) expect(followCount(c.from, c.count), c.name).toEqual(c.want);
  });

  it("jumps to either end of the thread", () => {
    expect(atStart(2000)).toEqual({ start: 0, end: WINDOW.first, count: 2000 });
    expect(atStart(7)).toEqual({ start: 0, end: 7, count: 7 });
    expect(atEnd(2000)).toEqual(initialWindow(2000));
  });
});

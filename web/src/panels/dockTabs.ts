// The tabs that fit into `avail` pixels, in order, keeping the active one in
// sight; the rest go into the "more" menu (whose button takes MORE_W).
const MORE_W = 48;
export function fitTabs<T extends { id: string }>(tabs: T[], widths: Record<string, number>, avail: number, activeId: string): T[] {
  const w = (t: T) => (widths[t.id] ?? 0) + 2;
  const total = tabs.reduce((n, t) => n + w(t), 0);
  if (!Number.isFinite(avail) || total <= avail) return tabs;
  const room = avail - MORE_W;
  const out: T[] = [];
  let used = 0;
  for (const t of tabs) {
    if (used + w(t) > room) break;
    out.push(t);
    used += w(t);
  }
  const active = tabs.find((t) => t.id === activeId);
  if (active && !out.includes(active)) {
    while (out.length && used + w(active) > room) used -= w(out.pop()!);
    out.push(active);
  }
  return out;
}

// How a key moves through a menu: a step of one, or to the first ("first")
// or last ("last") entry; null for keys the menu leaves alone.
export type MenuStep = 1 | -1 | "first" | "last";
export function menuStep(key: string): MenuStep | null {
  if (key === "ArrowDown") return 1;
  if (key === "ArrowUp") return -1;
  if (key === "Home") return "first";
  if (key === "End") return "last";
  return null;
}

// The entry a step lands on, wrapping around; `at` is -1 when no entry has
// focus.
export function nextMenuIndex(at: number, count: number, step: MenuStep): number {
  if (count <= 0) return -1;
  if (step === "first") return 0;
  if (step === "last") return count - 1;
  if (at < 0) return step === 1 ? 0 : count - 1;
  return (at + step + count) % count;
}

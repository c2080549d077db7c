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

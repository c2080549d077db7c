// The thread list the chat shows, kept current from what the page learns of
// single threads (one it made, read, or follows through its live events,
// archived or deleted) instead of listing every thread again after each
// turn. It holds what the backend's list holds: newest first, without the
// threads a list leaves out.
import type { Session } from "../api/types";

// Threads the backend's list leaves out: a review thread opened for a
// single change, and the preset threads.
export function listedThread(s: Session, presets: ReadonlySet<string>): boolean {
  return !s.goal.trim().startsWith("Review changes:") && !presets.has(s.id);
}

// The list with `s` as it is now: in its place when listed before, put
// where its creation time sorts it when new, and taken out when the list
// leaves it out. A list not loaded yet stays so.
export function putThread(list: Session[] | null, s: Session, presets: ReadonlySet<string>): Session[] | null {
  if (!list) return list;
  const at = list.findIndex((x) => x.id === s.id);
  if (!listedThread(s, presets)) return at < 0 ? list : dropThread(list, s.id);
  if (at >= 0) {
    if (list[at] === s) return list;
    const next = list.slice();
    next[at] = s;
    return next;
  }
  // Newest first, by the creation time's text, as the backend sorts.
  let i = 0;
  while (i < list.length && list[i].createdAt > s.createdAt) i++;
  return [...list.slice(0, i), s, ...list.slice(i)];
}

export function dropThread(list: Session[] | null, id: string): Session[] | null {
  if (!list || !list.some((x) => x.id === id)) return list;
  return list.filter((x) => x.id !== id);
}

// What the page learned of single threads while a whole list was on its
// way, applied over that list when it comes: a thread made, changed or
// deleted meanwhile is not lost to a list the backend made before.
export class ThreadNews {
  private learned = new Map<string, Session | null>();

  // A list is asked for: what came before it is in it.
  begin(): void {
    this.learned.clear();
  }
  put(s: Session): void {
    this.learned.set(s.id, s);
  }
  drop(id: string): void {
    this.learned.set(id, null);
  }
  over(list: Session[], presets: ReadonlySet<string>): Session[] {
    let out: Session[] | null = list;
    for (const [id, s] of this.learned) out = s ? putThread(out, s, presets) : dropThread(out, id);
    this.learned.clear();
    return out ?? list;
  }
}

// What a thread-list event says of a thread, over what the list held of it:
// the list's fields are the event's (a flag the event leaves out is off),
// the rest stays as the list had it.
export function summaryOver(prev: Session | undefined, t: Pick<Session, "id" | "createdAt" | "updatedAt" | "goal" | "status"> & Partial<Session>): Session {
  return {
    ...(prev ?? { messages: [] }),
    id: t.id,
    createdAt: t.createdAt,
    updatedAt: t.updatedAt,
    goal: t.goal,
    status: t.status,
    agentId: t.agentId,
    archived: !!t.archived,
    archivedAt: t.archivedAt,
  };
}

// Where one file's proposed change stands now. A diff tab opened from a
// change set follows it: keeping a single file moves it into a new "kept"
// set, discarding it drops it from its set.
import type { PendingChangeSet, PendingFileChange } from "../api/types";

export type ChangeStatus = PendingChangeSet["status"];

export interface FileChangeState {
  status: ChangeStatus;
  setId: string;
  file: PendingFileChange | null;
}

export function fileChangeState(sets: PendingChangeSet[], setId: string, path: string): FileChangeState {
  const at = sets.findIndex((s) => s.id === setId);
  const holds = (s: PendingChangeSet) => (s.files ?? []).find((f) => f.path === path) ?? null;
  if (at >= 0) {
    const f = holds(sets[at]);
    if (f) return { status: sets[at].status, setId, file: f };
  }
  // A later set that took the file over (keep of one path).
  for (let i = sets.length - 1; i > at; i--) {
    const f = holds(sets[i]);
    if (f) return { status: sets[i].status, setId: sets[i].id, file: f };
  }
  return { status: "discarded", setId, file: null };
}

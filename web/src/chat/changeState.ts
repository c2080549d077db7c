// Where one file's proposed change stands now. A diff tab opened from a
// change set follows it: keeping a single file moves it into a new "kept"
// set, discarding it drops it from its set.
import type { LeftFile, PendingChangeSet, PendingFileChange } from "../api/types";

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

// The line above the files an undo left as they were: undo puts a file back
// only while it holds what the keep wrote, and says which it left.
export function undoLeftHeadline(left: LeftFile[]): string {
  if (!left.length) return "";
  return left.length === 1 ? "Undo left 1 file as it is, because it changed after the keep:" : `Undo left ${left.length} files as they are, because they changed after the keep:`;
}

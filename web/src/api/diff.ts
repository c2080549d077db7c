// Turns the two diff texts the backend sends into rows for display:
// - pending changes carry a full listing: every line prefixed "  ", "- " or
//   "+ " (or the fixed "(diff too large to display)");
// - git routes carry git's unified diff with hunk headers.

export type RowKind = "context" | "add" | "del" | "hunk" | "meta" | "note";

export interface DiffRow {
  kind: RowKind;
  text: string;
  oldLine?: number;
  newLine?: number;
}

export const DIFF_TOO_LARGE = "(diff too large to display)";

export const NEWLINE_ADDED = "(newline added at the end of the file)";
export const NEWLINE_REMOVED = "(no newline at the end of the file any more)";

// The listing splits each text at "\n", so a text ending in a newline ends
// with an empty line that a reader does not see: the last line of a side is
// that empty line exactly when it is empty. The rows leave it out (the
// stored listing keeps it): a row of that side alone goes, a row both sides
// share stays as a line of the other side alone. A newline added or removed
// at the end becomes a note.
export function parseListingDiff(diff: string | undefined | null): DiffRow[] {
  if (!diff) return [];
  if (diff.trim() === DIFF_TOO_LARGE) return [{ kind: "note", text: DIFF_TOO_LARGE }];
  const lines = diff.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  const rows: (DiffRow | null)[] = [];
  let o = 1;
  let n = 1;
  for (const line of lines) {
    const tag = line.slice(0, 2);
    const text = line.slice(2);
    if (tag === "+ ") rows.push({ kind: "add", text, newLine: n++ });
    else if (tag === "- ") rows.push({ kind: "del", text, oldLine: o++ });
    else if (tag === "  ") rows.push({ kind: "context", text, oldLine: o++, newLine: n++ });
    else rows.push({ kind: "note", text: line });
  }
  const lastOld = findLastIndex(rows, (r) => r?.oldLine !== undefined);
  const lastNew = findLastIndex(rows, (r) => r?.newLine !== undefined);
  const oldEnds = lastOld >= 0 && rows[lastOld]!.text === "";
  const newEnds = lastNew >= 0 && rows[lastNew]!.text === "";
  if (oldEnds && newEnds && lastOld === lastNew) rows[lastOld] = null;
  else {
    if (oldEnds) {
      const r = rows[lastOld]!;
      rows[lastOld] = r.kind === "context" ? { kind: "add", text: r.text, newLine: r.newLine } : null;
    }
    if (newEnds) {
      const r = rows[lastNew]!;
      rows[lastNew] = r.kind === "context" ? { kind: "del", text: r.text, oldLine: r.oldLine } : null;
    }
  }
  const out = rows.filter((r): r is DiffRow => r !== null);
  // Only where both sides have lines is the final newline a change of its own.
  if (lastOld >= 0 && lastNew >= 0 && oldEnds !== newEnds) out.push({ kind: "note", text: newEnds ? NEWLINE_ADDED : NEWLINE_REMOVED });
  return out;
}

function findLastIndex<T>(list: T[], pred: (x: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (pred(list[i])) return i;
  return -1;
}

const HUNK_RE = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

export function parseUnifiedDiff(diff: string | undefined | null): DiffRow[] {
  if (!diff) return [];
  const lines = diff.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  const rows: DiffRow[] = [];
  let o = 0;
  let n = 0;
  let inHunk = false;
  for (const line of lines) {
    const m = HUNK_RE.exec(line);
    if (m) {
      o = Number(m[1]);
      n = Number(m[2]);
      inHunk = true;
      rows.push({ kind: "hunk", text: line });
      continue;
    }
    if (!inHunk || line.startsWith("diff --git") || line.startsWith("\\ ")) {
      if (line.startsWith("diff --git")) inHunk = false;
      rows.push({ kind: "meta", text: line });
      continue;
    }
    const c = line[0];
    if (c === "+") rows.push({ kind: "add", text: line.slice(1), newLine: n++ });
    else if (c === "-") rows.push({ kind: "del", text: line.slice(1), oldLine: o++ });
    else if (c === " " || line === "") rows.push({ kind: "context", text: line.slice(1), oldLine: o++, newLine: n++ });
    else rows.push({ kind: "meta", text: line });
  }
  return rows;
}

export function diffStats(rows: DiffRow[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const r of rows) {
    if (r.kind === "add") added++;
    else if (r.kind === "del") removed++;
  }
  return { added, removed };
}

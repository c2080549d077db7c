// Where a key moves the focus in the file tree, as in any tree view: the
// row below or above, the first or last row, and ← to the folder that holds
// the row (a top-level row has none shown: it stays). `rows` are the shown
// rows' paths in order; null means the focus stays.
export function treeKeyTarget(key: string, rows: string[], at: string): string | null {
  const i = rows.indexOf(at);
  switch (key) {
    case "ArrowDown":
      return rows[i + 1] ?? null;
    case "ArrowUp":
      return i > 0 ? rows[i - 1] : null;
    case "Home":
      return rows[0] ?? null;
    case "End":
      return rows[rows.length - 1] ?? null;
    case "ArrowLeft": {
      const parent = at.includes("/") ? at.slice(0, at.lastIndexOf("/")) : "";
      return parent && rows.includes(parent) ? parent : null;
    }
    default:
      return null;
  }
}

export const TREE_MOVE_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End", "ArrowLeft"]);

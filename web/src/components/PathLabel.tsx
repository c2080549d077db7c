// A workspace path in a narrow row: the folder part is cut first, so the
// file's own name stays readable ("src/gr…/main.ts", not "src/gr…").
export function splitPath(path: string): { dir: string; name: string } {
  const i = path.lastIndexOf("/", path.length - 2);
  return i < 0 ? { dir: "", name: path } : { dir: path.slice(0, i), name: path.slice(i) };
}

// It never gets narrower than its name (unless the name is wider than the
// whole row, less room for an icon), so a row that holds it must let its
// other items wrap.
export function PathLabel({ path, className = "" }: { path: string; className?: string }) {
  const { dir, name } = splitPath(path);
  return (
    <span className={`path-label mono ${className}`} title={path} style={{ minWidth: `min(100% - 2em, ${[...name].length + 1}ch + ${dir ? "1.5em" : "0px"})` }}>
      {dir && <span className="path-dir">{dir}</span>}
      <span className="path-name">{name}</span>
    </span>
  );
}

import type { DiffRow } from "../api/diff";

export function DiffRows({ rows, tall }: { rows: DiffRow[]; tall?: boolean }) {
  if (rows.length === 0) return <div className="pad faint">No line changes.</div>;
  return (
    <div className={`diff ${tall ? "tall" : ""}`} role="table" aria-label="Diff">
      {rows.map((r, i) => (
        <div key={i} className={`diff-row ${r.kind}`} role="row">
          <span className="ln">{r.oldLine ?? ""}</span>
          <span className="ln">{r.newLine ?? ""}</span>
          <span className="tx">
            {r.kind === "add" ? "+" : r.kind === "del" ? "-" : r.kind === "context" ? " " : ""}
            {r.text}
          </span>
        </div>
      ))}
    </div>
  );
}


import type { DiffRow } from "../api/diff";
import { Visible } from "./WholeText";

// `visible`: the text came from a record the program did not write (a
// journal found in the folder): its hidden and control characters show as
// escapes, as in every question about such text.
export function DiffRows({ rows, tall, visible }: { rows: DiffRow[]; tall?: boolean; visible?: boolean }) {
  if (rows.length === 0) return <div className="pad faint">No line changes.</div>;
  return (
    <div className={`diff ${tall ? "tall" : ""}`} role="table" aria-label="Diff">
      {rows.map((r, i) => (
        <div key={i} className={`diff-row ${r.kind}`} role="row">
          <span className="ln">{r.oldLine ?? ""}</span>
          <span className="ln">{r.newLine ?? ""}</span>
          <span className="tx">
            {r.kind === "add" ? "+" : r.kind === "del" ? "-" : r.kind === "context" ? " " : ""}
            {visible ? <Visible text={r.text} /> : r.text}
          </span>
        </div>
      ))}
    </div>
  );
}

// The keyboard shortcuts, for reading.
import { SHORTCUTS } from "../state/shortcuts";

export function KeyboardSection() {
  return (
    <div className="col">
      <h3 style={{ margin: 0 }}>Keyboard</h3>
      <table className="grid" aria-label="Keyboard shortcuts">
        <tbody>
          {SHORTCUTS.map((s) => (
            <tr key={s.keys}>
              <td className="mono" style={{ whiteSpace: "nowrap" }}>
                {s.keys}
              </td>
              <td>{s.action}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

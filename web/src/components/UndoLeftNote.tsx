// The files an undo left as they were, each with why: undo puts a file back
// only while it still holds what the keep wrote.
import type { LeftFile } from "../api/types";
import { undoLeftHeadline } from "../chat/changeState";
import { Icon } from "./Icon";

export function UndoLeftNote({ left, onClose, headline }: { left: LeftFile[]; onClose?: () => void; headline?: string }) {
  if (!left.length) return null;
  return (
    <div className="inline-note undo-left" role="status" data-testid="undo-left">
      <div className="row">
        <span className="grow">{headline ?? undoLeftHeadline(left)}</span>
        {onClose && (
          <button className="icon-btn" onClick={onClose} title="Dismiss">
            <Icon name="close" size={14} />
          </button>
        )}
      </div>
      <ul style={{ margin: "4px 0 0", paddingLeft: 18 }}>
        {left.map((l) => (
          <li key={l.path}>
            <span className="mono">{l.path}</span>: {l.reason}
          </li>
        ))}
      </ul>
    </div>
  );
}

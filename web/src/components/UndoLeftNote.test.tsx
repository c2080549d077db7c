import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UndoLeftNote } from "./UndoLeftNote";

afterEach(cleanup);

describe("UndoLeftNote", () => {
  it("names every file the undo left and why", () => {
    const onClose = vi.fn();
    render(
      <UndoLeftNote
        left={[
          { path: "calc.py", reason: "changed after the change was kept" },
          { path: "plan.md", reason: "written in after the change created it (a file with edits of yours is never deleted)" },
        ]}
        onClose={onClose}
      />,
    );
    const note = screen.getByTestId("undo-left");
    expect(note.textContent).toContain("Undo left 2 files as they are");
    expect(note.textContent).toContain("calc.py: changed after the change was kept");
    expect(note.textContent).toContain("plan.md: written in after the change created it");
    fireEvent.click(screen.getByTitle("Dismiss"));
    expect(onClose).toHaveBeenCalled();
  });

  it("shows nothing when every file went back", () => {
    const { container } = render(<UndoLeftNote left={[]} />);
    expect(container.textContent).toBe("");
  });
});

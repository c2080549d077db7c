import { cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stepTo, tabProps } from "./tabKeys";

afterEach(cleanup);

describe("stepTo", () => {
  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [1, 3, "first", 0],
    [0, 3, "last", 2],
    [0, 1, 1, 0],
  ] as const)("from %i of %i by %s lands on %i", (at, count, step, want) => {
    expect(stepTo(at, count, step)).toBe(want);
  });
});

// A row of three tabs as the editor and the terminal draw them.
function Row({ open, close }: { open: (i: number) => void; close: (i: number) => void }) {
  const [selected, setSelected] = useState(1);
  const names = ["a.txt", "b.txt", "c.txt"];
  return (
    <div role="tablist">
      {names.map((n, i) => (
        <span key={n} aria-label={n} {...tabProps({ index: i, count: names.length, selected: i === selected, show: setSelected, open: () => open(i), close: () => close(i) })}>
          {n}
          <button tabIndex={i === selected ? 0 : -1}>×</button>
        </span>
      ))}
    </div>
  );
}

describe("tabProps", () => {
  const setup = () => {
    const open = vi.fn();
    const close = vi.fn();
    const view = render(<Row open={open} close={close} />);
    const tab = (n: string) => view.getByRole("tab", { name: n });
    return { open, close, tab };
  };

  it("makes the selected tab the row's one Tab stop", () => {
    const { tab } = setup();
    expect(["a.txt", "b.txt", "c.txt"].map((n) => tab(n).tabIndex)).toEqual([-1, 0, -1]);
    expect(tab("b.txt").getAttribute("aria-selected")).toBe("true");
  });

  it.each([
    ["ArrowRight", "c.txt"],
    ["ArrowLeft", "a.txt"],
    ["Home", "a.txt"],
    ["End", "c.txt"],
  ])("%s shows %s and keeps focus on the row", (key, want) => {
    const { tab, open } = setup();
    tab("b.txt").focus();
    fireEvent.keyDown(tab("b.txt"), { key });
    expect(tab(want).getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(tab(want));
    expect(open).not.toHaveBeenCalled();
  });

  it("moves into the tab's content with Enter, Space or a click on another tab, and closes it with Delete", () => {
    const { tab, open, close } = setup();
    fireEvent.keyDown(tab("b.txt"), { key: "Enter" });
    fireEvent.keyDown(tab("b.txt"), { key: " " });
    fireEvent.click(tab("c.txt"));
    // A click on the tab shown goes nowhere.
    fireEvent.click(tab("b.txt"));
    expect(open.mock.calls).toEqual([[1], [1], [2]]);
    fireEvent.keyDown(tab("b.txt"), { key: "Delete" });
    expect(close).toHaveBeenCalledWith(1);
  });

  it("leaves the keys of a control inside the tab, and shortcuts, alone", () => {
    const { tab, open, close } = setup();
    const inner = tab("b.txt").querySelector("button")!;
    for (const key of ["Enter", "Delete", "ArrowRight"]) fireEvent.keyDown(inner, { key });
    fireEvent.keyDown(tab("b.txt"), { key: "ArrowRight", ctrlKey: true });
    expect(open).not.toHaveBeenCalled();
    expect(close).not.toHaveBeenCalled();
    expect(tab("b.txt").getAttribute("aria-selected")).toBe("true");
  });
});

import { describe, expect, it } from "vitest";
import { fitTabs, menuStep, nextMenuIndex } from "./dockTabs";

const tabs = ["terminal", "activity", "changes", "problems", "files", "docs"].map((id) => ({ id }));
const widths = Object.fromEntries(tabs.map((t) => [t.id, 98])); // 100 each with the gap

describe("fitTabs", () => {
  it.each([
    ["all fit", 600, "terminal", ["terminal", "activity", "changes", "problems", "files", "docs"]],
    ["the rest go to the menu", 400, "terminal", ["terminal", "activity", "changes"]],
    ["the active tab stays in sight", 400, "docs", ["terminal", "activity", "docs"]],
    ["not measured yet", Number.POSITIVE_INFINITY, "terminal", ["terminal", "activity", "changes", "problems", "files", "docs"]],
    ["room for the active tab only", 150, "files", ["files"]],
  ])("%s", (_n, avail, active, want) => {
    expect(fitTabs(tabs, widths, avail, active).map((t) => t.id)).toEqual(want);
  });
});

describe("menu keys", () => {
  it.each([
    ["down from the top", 0, "ArrowDown", 1],
    ["down wraps", 2, "ArrowDown", 0],
    ["up wraps", 0, "ArrowUp", 2],
    ["down with nothing focused", -1, "ArrowDown", 0],
    ["up with nothing focused", -1, "ArrowUp", 2],
    ["home", 2, "Home", 0],
    ["end", 0, "End", 2],
  ])("%s", (_n, at, key, want) => {
    const step = menuStep(key);
    expect(step).not.toBeNull();
    expect(nextMenuIndex(at, 3, step!)).toBe(want);
  });

  it("leaves other keys alone", () => {
    expect(menuStep("a")).toBeNull();
    expect(menuStep("Enter")).toBeNull();
  });
});

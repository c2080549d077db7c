import { describe, expect, it } from "vitest";
import { fitTabs } from "./dockTabs";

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

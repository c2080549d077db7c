import { describe, expect, it } from "vitest";
import { treeKeyTarget } from "./treeKeys";

describe("treeKeyTarget", () => {
  const rows = ["api", "api/server.js", "src", "src/lib", "src/lib/a.js", "README.md"];
  it.each([
    ["ArrowDown", "api", "api/server.js"],
    ["ArrowDown", "README.md", null],
    ["ArrowUp", "src", "api/server.js"],
    ["ArrowUp", "api", null],
    ["Home", "src/lib/a.js", "api"],
    ["Home", "api", "api"],
    ["End", "api", "README.md"],
    ["End", "README.md", "README.md"],
    ["ArrowLeft", "src/lib/a.js", "src/lib"],
    ["ArrowLeft", "api/server.js", "api"],
    ["ArrowLeft", "README.md", null],
    ["ArrowLeft", "src", null],
    ["Enter", "api", null],
  ])("%s from %s goes to %s", (key, at, want) => {
    expect(treeKeyTarget(key, rows, at)).toBe(want);
  });

  it("a scope's root has no parent row to go to", () => {
    expect(treeKeyTarget("ArrowLeft", ["src/lib", "src/lib/a.js"], "src/lib")).toBeNull();
  });

  it("an empty tree goes nowhere", () => {
    expect(treeKeyTarget("Home", [], "x")).toBeNull();
  });
});

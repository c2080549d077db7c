import { describe, expect, it } from "vitest";
import { splitPath } from "./PathLabel";

describe("splitPath", () => {
  it.each([
    ["main.ts", "", "main.ts"],
    ["src/main.ts", "src", "/main.ts"],
    ["src/graphics/render.ts", "src/graphics", "/render.ts"],
    ["src/lib/", "src", "/lib/"],
    ["", "", ""],
  ])("%j: folder %j, name %j", (path, dir, name) => {
    expect(splitPath(path)).toEqual({ dir, name });
    expect(dir + name).toBe(path);
  });
});

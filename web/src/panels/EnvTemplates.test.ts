import { describe, expect, it, vi } from "vitest";
import { appliedText } from "./EnvTemplates";

vi.mock("../context", () => ({ useApp: () => ({}) }));

const view = (key: string) => ({ key, value: "v", secret: false, enabled: true, hasValue: true, waiting: true });

// A template's values wait for the user's answer unless the folder is
// trusted: the toast never says they were set while they wait.
describe("appliedText", () => {
  it.each([
    ["both wait", ["PORT", "HOST"], ["HOST", "PORT"], "The 2 variables of api wait for your answer before any command gets them.", 2],
    ["one waits", ["PORT"], ["PORT"], "The variable of api waits for your answer before any command gets it.", 1],
    ["some wait", ["PORT", "HOST", "MODE"], ["PORT"], "Set 2 variables of api; 1 waits for your answer before any command gets it.", 1],
    ["a trusted folder's apply", ["PORT", "HOST"], [], "Set 2 variables of api.", 0],
    ["others that waited before do not count", ["PORT"], ["OLD", "TOKEN"], "Set 1 variable of api.", 0],
  ])("%s", (_n, keys, waiting, text, waits) => {
    expect(appliedText("api", keys, { vars: [], waiting: waiting.map(view) })).toEqual({ text, waits });
  });
});

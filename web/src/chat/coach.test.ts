import { describe, expect, it } from "vitest";
import { extractAgentPrompt } from "./coach";

describe("extractAgentPrompt", () => {
  it.each([
    ["the text after the marker", "Sure.\n\n**Agent prompt:**\n  Add a --json flag to the CLI.  ", "Add a --json flag to the CLI."],
    ["any letter case", "**AGENT PROMPT:** do it", "do it"],
    ["the whole text without the marker", "  just this  ", "just this"],
    ["the whole text when only the marker is there", "**Agent prompt:**   ", "**Agent prompt:**"],
  ])("takes %s", (_n, text, want) => {
    expect(extractAgentPrompt(text)).toBe(want);
  });
});

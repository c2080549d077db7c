import { describe, expect, it } from "vitest";
import { bugReportPayload } from "./BugReport";

describe("bugReportPayload", () => {
  const facts = { panel: "deployments", version: "2.0.0", runtime: "running", profile: "balanced" };

  it("opens the body with the facts and sends the panel id as meta", () => {
    expect(bugReportPayload(" Crash ", " It broke. ", facts, true)).toEqual({
      title: "Crash",
      body: "Panel: deployments\nApp version: 2.0.0\nRuntime: running\nResource profile: balanced\n\nIt broke.",
      meta: { panel: "deployments" },
    });
  });

  it("writes unknown for facts that could not be read and leaves them out when not attached", () => {
    const partial = { panel: "terminal", version: "", runtime: " ", profile: "" };
    expect(bugReportPayload("", "x", partial, true).body).toBe("Panel: terminal\nApp version: unknown\nRuntime: unknown\nResource profile: unknown\n\nx");
    expect(bugReportPayload("", "x", partial, false)).toEqual({ title: "", body: "x", meta: { panel: "terminal" } });
  });
});

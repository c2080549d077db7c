import { describe, expect, it } from "vitest";
import type { McpServer } from "../api/types";
import { limitSeconds, mcpSettling, mcpStatus } from "./mcpStatus";

const server = (p: Partial<McpServer>): McpServer => ({ id: "s", name: "S", command: "node", args: [], enabled: true, connected: false, toolCount: 0, state: "idle", ...p });

describe("MCP server status", () => {
  it("names each state, with the tool count or the reason", () => {
    const cases: [Partial<McpServer>, string, string][] = [
      [{ state: "connected", connected: true, toolCount: 3 }, "connected · 3 tools", ""],
      [{ state: "connected", connected: true, toolCount: 1 }, "connected · 1 tool", ""],
      [{ state: "starting" }, "starting…", ""],
      [{ state: "waiting_approval" }, "waiting for approval", "Answer “Allow command?” in the chat."],
      [{ state: "failed", reason: "no answer within 10s (the handshake limit)" }, "failed", "no answer within 10s (the handshake limit)"],
      [{ state: "idle" }, "not started", "Starts with the next chat message."],
      [{ state: "idle", reason: "needs your approval in a chat" }, "not started", "needs your approval in a chat"],
    ];
    for (const [p, label, detail] of cases) {
      expect(mcpStatus(server(p))).toMatchObject({ label, detail });
    }
  });

  it("asks again only while something is under way", () => {
    expect(mcpSettling([server({ state: "connected" }), server({ state: "failed" })], false)).toBe(false);
    expect(mcpSettling([server({ state: "starting" })], false)).toBe(true);
    expect(mcpSettling([server({ state: "waiting_approval" })], false)).toBe(true);
    expect(mcpSettling([], true)).toBe(true);
    expect(mcpSettling(null, false)).toBe(false);
  });

  it("shows the limits in seconds", () => {
    expect(limitSeconds(undefined, 10_000)).toBe(10);
    expect(limitSeconds(0, 60_000)).toBe(60);
    expect(limitSeconds(2_500, 10_000)).toBe(3);
  });
});

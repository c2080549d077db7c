// How the settings show an account MCP server: its state in words, whether
// the state is about to change (the view then asks again), and the time
// limits of the settings document.
import type { Config, McpServer } from "../api/types";

export interface McpStatus {
  label: string;
  tone: "ok" | "warn" | "err" | "";
  detail: string;
}

export function mcpStatus(s: McpServer): McpStatus {
  const reason = s.reason ?? "";
  switch (s.state) {
    case "connected":
      return { label: `connected · ${s.toolCount} tool${s.toolCount === 1 ? "" : "s"}`, tone: "ok", detail: "" };
    case "starting":
      return { label: "starting…", tone: "warn", detail: "" };
    case "waiting_approval":
      return { label: "waiting for approval", tone: "warn", detail: "Answer “Allow command?” in the chat." };
    case "failed":
      return { label: "failed", tone: "err", detail: reason };
    default:
      return { label: "not started", tone: "", detail: reason || "Starts with the next chat message." };
  }
}

// States that change without the user: worth asking again soon.
export function mcpSettling(servers: McpServer[] | null, refreshing: boolean): boolean {
  return refreshing || (servers ?? []).some((s) => s.state === "starting" || s.state === "waiting_approval");
}

export interface McpLimits {
  handshakeTimeoutMs?: number;
  callTimeoutMs?: number;
}

export function mcpLimits(cfg: Config): McpLimits {
  const m = cfg.mcp;
  return m && typeof m === "object" ? (m as McpLimits) : {};
}

// Whole seconds shown for a limit in milliseconds; the default when unset.
export function limitSeconds(ms: number | undefined, fallbackMs: number): number {
  return Math.round((ms && ms > 0 ? ms : fallbackMs) / 1000);
}

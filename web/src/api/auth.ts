// Sign-in as the page sees it: whether the gate shows, and what the page's
// own address carries back from the sign-in pages.
import type { AuthInfo } from "./types";

export function gateNeeded(info: AuthInfo | null): boolean {
  return !!info && info.required && !info.verifyDisabled && !info.authenticated;
}

export interface AuthReturn {
  code: string | null;
  // The state of the sign-in attempt the code belongs to; a code without
  // one is never exchanged.
  state: string | null;
  auth: string | null;
  // The address without the sign-in members, or null when it has none.
  cleaned: string | null;
}

export function readAuthReturn(href: string): AuthReturn {
  const url = new URL(href);
  const code = url.searchParams.get("code");
  const state = url.searchParams.get("state");
  const auth = url.searchParams.get("auth");
  if (code === null && auth === null) return { code: null, state: null, auth: null, cleaned: null };
  url.searchParams.delete("code");
  url.searchParams.delete("state");
  url.searchParams.delete("auth");
  return { code: code || null, state: state || null, auth, cleaned: url.pathname + url.search + url.hash };
}

export const NOT_CONFIGURED_TEXT = "Sign-in is not configured on this machine.";

// What the user can do about a failed sign-in, by the reason the backend
// gives.
const FAILURE_HINTS: Record<string, string> = {
  missing_state: "The sign-in link did not come from this app. Start signing in from this window.",
  invalid_state: "That sign-in attempt is unknown or expired. Start signing in again from this window.",
  expired: "The sign-in server returned a session that has already expired. Check this computer's clock and sign in again.",
};

export function signInFailedText(value: string): string {
  if (value === "not_configured") return NOT_CONFIGURED_TEXT;
  const hint = FAILURE_HINTS[value];
  return hint ? `Sign in failed (${value}): ${hint}` : `Sign in failed (${value})`;
}

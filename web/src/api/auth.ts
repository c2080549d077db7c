// Sign-in as the page sees it: whether the gate shows, and what the page's
// own address carries back from the sign-in pages.
import type { AuthInfo } from "./types";

export function gateNeeded(info: AuthInfo | null): boolean {
  return !!info && info.required && !info.verifyDisabled && !info.authenticated;
}

export interface AuthReturn {
  code: string | null;
  auth: string | null;
  // The address without the sign-in members, or null when it has none.
  cleaned: string | null;
}

export function readAuthReturn(href: string): AuthReturn {
  const url = new URL(href);
  const code = url.searchParams.get("code");
  const auth = url.searchParams.get("auth");
  if (code === null && auth === null) return { code: null, auth: null, cleaned: null };
  url.searchParams.delete("code");
  url.searchParams.delete("auth");
  return { code: code || null, auth, cleaned: url.pathname + url.search + url.hash };
}

export function signInFailedText(value: string): string {
  return `Sign in failed (${value})`;
}

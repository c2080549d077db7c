import { describe, expect, it } from "vitest";
import { gateNeeded, readAuthReturn, signInFailedText } from "./auth";
import type { AuthInfo } from "./types";

const info = (p: Partial<AuthInfo>): AuthInfo => ({ required: true, verifyDisabled: false, authenticated: false, preview: false, loginUrl: "", registerUrl: "", ...p });

describe("sign-in", () => {
  it("shows the gate only when required, not disabled and nobody is signed in", () => {
    expect(gateNeeded(info({}))).toBe(true);
    expect(gateNeeded(info({ required: false }))).toBe(false);
    expect(gateNeeded(info({ verifyDisabled: true }))).toBe(false);
    expect(gateNeeded(info({ authenticated: true }))).toBe(false);
    expect(gateNeeded(null)).toBe(false);
  });

  it("reads code, state and auth from the address and removes only them", () => {
    expect(readAuthReturn("http://127.0.0.1:8090/")).toEqual({ code: null, state: null, auth: null, cleaned: null });
    expect(readAuthReturn("http://127.0.0.1:8090/?code=abc&x=1#h")).toEqual({ code: "abc", state: null, auth: null, cleaned: "/?x=1#h" });
    expect(readAuthReturn("http://127.0.0.1:8090/?code=abc&state=s1")).toEqual({ code: "abc", state: "s1", auth: null, cleaned: "/" });
    expect(readAuthReturn("http://127.0.0.1:8090/?auth=ok")).toEqual({ code: null, state: null, auth: "ok", cleaned: "/" });
    expect(readAuthReturn("http://127.0.0.1:8090/?auth=invalid_code").auth).toBe("invalid_code");
  });

  it("says what a failed sign-in means", () => {
    expect(signInFailedText("invalid_code")).toBe("Sign in failed (invalid_code)");
    expect(signInFailedText("not_configured")).toBe("Sign-in is not configured on this machine.");
    expect(signInFailedText("invalid_state")).toMatch(/^Sign in failed \(invalid_state\): .*Start signing in again/);
    expect(signInFailedText("expired")).toMatch(/already expired/);
  });
});

import { render, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { AuthInfo } from "../api/types";
import { SignInGate, useSignIn, type SignInState } from "./SignIn";

const info = (p: Partial<AuthInfo>): AuthInfo => ({ required: true, verifyDisabled: false, authenticated: false, preview: true, configured: true, loginUrl: "http://auth/x", registerUrl: "http://auth/y", ...p });

afterEach(() => {
  vi.restoreAllMocks();
  window.history.replaceState(null, "", "/");
});

describe("sign-in flow", () => {
  it("exchanges a returned code only together with its attempt's state", async () => {
    const cases: [string, boolean][] = [
      ["/?code=abc", false],
      ["/?code=abc&state=s1", true],
    ];
    for (const [address, exchanged] of cases) {
      vi.spyOn(api, "get").mockImplementation(async (path: string) => (path === "/api/auth/info" ? info({}) : { user: null }) as never);
      const post = vi.spyOn(api, "post").mockResolvedValue({ user: { id: "u1", email: "a@b", displayName: "A" } } as never);
      window.history.replaceState(null, "", address);
      const { result } = renderHook(() => useSignIn());
      await waitFor(() => expect(result.current.info).not.toBeNull());
      if (exchanged) {
        expect(post).toHaveBeenCalledWith("/api/auth/exchange", { code: "abc", state: "s1" });
        expect(result.current.user?.id).toBe("u1");
      } else {
        expect(post).not.toHaveBeenCalled();
        expect(result.current.error).toMatch(/^Sign in failed \(missing_state\)/);
      }
      expect(window.location.search).toBe("");
      vi.restoreAllMocks();
    }
  });

  it("says sign-in is not configured instead of offering the pages", () => {
    const state = (i: AuthInfo): SignInState => ({ info: i, user: null, gate: true, error: null, recheck: async () => false, signOut: async () => {}, clearError: () => {} });
    const off = render(<SignInGate state={state(info({ configured: false, loginUrl: "", registerUrl: "" }))} />);
    expect(off.getByText("Sign-in is not configured on this machine.")).toBeTruthy();
    expect((off.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
    off.unmount();
    const on = render(<SignInGate state={state(info({}))} />);
    expect(on.queryByText("Sign-in is not configured on this machine.")).toBeNull();
    expect((on.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

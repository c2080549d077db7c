// The sign-in gate and the sign-in flow: the auth info on load, the code
// the sign-in pages hand back, and the user who is signed in.
import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import { NOT_CONFIGURED_TEXT, gateNeeded, readAuthReturn, signInFailedText } from "../api/auth";
import type { AuthInfo, AuthUser } from "../api/types";
import { InlineError, Spinner } from "./common";

export interface SignInState {
  info: AuthInfo | null;
  user: AuthUser | null;
  gate: boolean;
  error: string | null;
  recheck: () => Promise<boolean>;
  signOut: () => Promise<void>;
  clearError: () => void;
}

function openExternal(url: string) {
  if (url) window.open(url, "_blank", "noopener,noreferrer");
}

export function useSignIn(): SignInState {
  const [info, setInfo] = useState<AuthInfo | null>(null);
  const [user, setUser] = useState<AuthUser | null>(null);
  const [error, setError] = useState<string | null>(null);

  const loadInfo = useCallback(async () => {
    const i = await api.get<AuthInfo>("/api/auth/info");
    setInfo(i);
    return i;
  }, []);
  const loadUser = useCallback(async () => {
    const r = await api.get<{ user: AuthUser | null }>("/api/auth/me");
    setUser(r.user ?? null);
    return r.user ?? null;
  }, []);

  useEffect(() => {
    void (async () => {
      const ret = readAuthReturn(window.location.href);
      if (ret.cleaned !== null) window.history.replaceState(window.history.state, "", ret.cleaned);
      // A code is exchanged only with the state of an attempt this app began:
      // a bare code may come from anyone.
      if (ret.code && !ret.state) setError(signInFailedText("missing_state"));
      if (ret.code && ret.state) {
        try {
          const r = await api.post<{ user: AuthUser }>("/api/auth/exchange", { code: ret.code, state: ret.state });
          setUser(r.user ?? null);
        } catch (e) {
          setError(signInFailedText(errorText(e)));
        }
      }
      if (ret.auth !== null) {
        if (ret.auth === "ok") await loadUser().catch((e) => setError(errorText(e)));
        else setError(signInFailedText(ret.auth));
      }
      try {
        const i = await loadInfo();
        if (i.authenticated && !ret.code && ret.auth !== "ok") await loadUser().catch(() => {});
      } catch {
        // Without the info the page cannot tell that sign-in is needed; the
        // backend still refuses what it must.
      }
    })();
  }, [loadInfo, loadUser]);

  const recheck = useCallback(async () => {
    try {
      const i = await loadInfo();
      if (i.authenticated) await loadUser().catch(() => {});
      return !gateNeeded(i);
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  }, [loadInfo, loadUser]);

  const signOut = useCallback(async () => {
    try {
      await api.post("/api/auth/logout", {});
      setUser(null);
      await loadInfo();
    } catch (e) {
      setError(errorText(e));
    }
  }, [loadInfo]);

  return { info, user, gate: gateNeeded(info) && !user, error, recheck, signOut, clearError: () => setError(null) };
}

export function SignInGate({ state }: { state: SignInState }) {
  const [checking, setChecking] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const info = state.info!;
  // Said before any sign-in page opens; the backend logs why.
  const notConfigured = info.configured === false && !info.verifyDisabled;
  const already = async () => {
    setChecking(true);
    setNote(null);
    const ok = await state.recheck();
    setChecking(false);
    if (!ok) setNote("Not signed in yet. Finish signing in in your browser, then try again.");
  };
  return (
    <div className="gate" role="dialog" aria-modal="true" aria-label="Sign in">
      <div className="card">
        <h2 style={{ margin: 0 }}>Sign in to continue</h2>
        {info.preview && <span className="muted">This preview build needs an account.</span>}
        {notConfigured && <span className="muted">{NOT_CONFIGURED_TEXT}</span>}
        <InlineError error={state.error} onClose={state.clearError} />
        <div className="btn-row" style={{ justifyContent: "center" }}>
          <button className="btn" onClick={() => openExternal(info.registerUrl)} disabled={notConfigured || !info.registerUrl}>
            Create account
          </button>
          <button className="btn primary" onClick={() => openExternal(info.loginUrl)} disabled={notConfigured || !info.loginUrl}>
            Sign in
          </button>
        </div>
        <button className="btn small" disabled={checking} onClick={() => void already()}>
          {checking ? <Spinner /> : "I already signed in"}
        </button>
        {note && <span className="muted">{note}</span>}
      </div>
    </div>
  );
}

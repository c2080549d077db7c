// The workspace's data-only packages: installed ones with their manifests,
// install from a local folder, export, and the linked account's packages.
import { useEffect, useState } from "react";
import { ApiError, api, errorText, seg } from "../api/client";
import type { AccountPackage, PackageSource, PackageSummary } from "../api/types";
import { Empty, ErrorState, InlineError, Loading, timeAgo, useResource } from "../components/common";
import { useApp } from "../context";
import { askConfirm } from "../components/confirm";
import { WholeText } from "../components/WholeText";

export function PackagesTab() {
  const app = useApp();
  const {
    data: list,
    setData: setList,
    error,
    load,
  } = useResource(() => (app.wsPath ? api.get<{ packages: PackageSummary[] | null; trustNote?: string }>("/api/packages") : null), [app.wsPath]);
  const [sources, setSources] = useState<PackageSource[]>([]);
  const [account, setAccount] = useState<AccountPackage[] | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [manifest, setManifest] = useState<{ id: string; text: string } | null>(null);
  const [installPath, setInstallPath] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    setList(null);
    void load();
    api
      .get<{ sources: PackageSource[] | null }>("/api/packages/sources")
      .then((r) => setSources(r.sources ?? []))
      .catch(() => setSources([]));
    api
      .get<{ packages: AccountPackage[] | null }>("/api/manager/packages")
      .then((r) => setAccount(r.packages ?? []))
      .catch(() => setAccount(null));
  }, [load]);

  const act = async (fn: () => Promise<unknown>, ok?: string) => {
    setBusy(true);
    setActionError(null);
    try {
      await fn();
      if (ok) app.toast(ok, "ok");
      await load();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const showManifest = async (id: string) => {
    if (manifest?.id === id) return setManifest(null);
    try {
      const m = await api.get<unknown>(`/api/packages/${seg(id)}`);
      setManifest({ id, text: JSON.stringify(m, null, 2) });
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const exportPackage = (p: PackageSummary) => {
    const dest = window.prompt(`Export ${p.name} to which folder?`, "");
    if (!dest?.trim()) return;
    const path = `/api/packages/${seg(p.id)}/export`;
    void act(async () => {
      try {
        await api.post(path, { dest: dest.trim() });
      } catch (e) {
        // An existing file is replaced only when the user says so.
        if (!(e instanceof ApiError && e.status === 409)) throw e;
        if (!(await askConfirm({ title: "Replace the existing file?", message: e.message, confirmLabel: "Replace", danger: true }))) return;
        await api.post(path, { dest: dest.trim(), overwrite: true });
      }
      app.toast(`Exported ${p.name}`, "ok");
    });
  };

  const syncAccount = () =>
    act(async () => {
      const r = await api.post<{ installed: number; total: number; conflicts?: { id: string }[] | null }>("/api/manager/packages/sync", {});
      const kept = (r.conflicts ?? []).map((c) => c.id);
      app.toast(`${r.installed} of ${r.total} account package(s) installed` + (kept.length ? `; kept your own ${kept.join(", ")}` : ""), "ok");
    });

  if (!app.wsPath) return <Empty title="No folder open">Packages live in the workspace; open a folder to see them.</Empty>;
  if (!list && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!list) return <Loading />;
  const packages = list.packages ?? [];
  return (
    <div className="col">
      {list.trustNote && <span className="muted">{list.trustNote}</span>}
      <InlineError error={actionError} onClose={() => setActionError(null)} />
      <div className="card col">
        <strong>Install from a local folder</strong>
        <div className="row">
          <input className="text mono grow" aria-label="Package folder" placeholder="/path/to/package" value={installPath} onChange={(e) => setInstallPath(e.target.value)} />
          <button
            className="btn small primary"
            disabled={busy || !installPath.trim()}
            onClick={() => void act(() => api.post("/api/packages/install-local", { path: installPath.trim() }).then(() => setInstallPath("")), "Package installed")}
          >
            Install
          </button>
        </div>
        {sources.length > 0 && (
          <span className="faint">
            Sources: {sources.map((s) => `${s.label}${s.implemented ? "" : " (not yet available)"}`).join(" · ")}
          </span>
        )}
      </div>
      {packages.length === 0 && <Empty title="No packages installed" />}
      {packages.map((p) => (
        <div key={p.id} className="card col" style={{ gap: 4 }}>
          <div className="row">
            <strong className="grow">
              {p.name} <span className="faint">{p.version}</span>
            </strong>
            <span className="badge">{p.type}</span>
            <span className={`badge ${p.trusted ? "ok" : "warn"}`}>{p.trustLevel || (p.trusted ? "trusted" : "untrusted")}</span>
            <button className="btn small" onClick={() => void showManifest(p.id)}>
              Manifest
            </button>
            <button className="btn small" onClick={() => exportPackage(p)}>
              Export
            </button>
            <button className="btn small danger" onClick={() => void askConfirm({ title: "Uninstall package?", message: (
                  <>
                    <WholeText text={p.name} />
                    <p>This package is uninstalled.</p>
                  </>
                ), confirmLabel: "Uninstall", danger: true }).then((yes) => {
              if (yes) void act(() => api.del(`/api/packages/${seg(p.id)}`), `Uninstalled ${p.name}`);
            })}>
              Uninstall
            </button>
          </div>
          {p.description && <span className="muted">{p.description}</span>}
          <span className="faint mono">
            {p.source} · {p.path} · {timeAgo(p.installedAt)}
          </span>
          {manifest?.id === p.id && <pre className="output" style={{ maxHeight: 240, overflow: "auto" }}>{manifest.text}</pre>}
        </div>
      ))}
      {account !== null && (
        <div className="card col">
          <div className="row">
            <strong className="grow">Account packages</strong>
            <button className="btn small" disabled={busy || account.length === 0} onClick={() => void syncAccount()}>
              Install missing
            </button>
          </div>
          {account.length === 0 && <span className="muted">No packages on the linked account (or no account linked).</span>}
          {account.map((p) => (
            <div key={p.id} className="row">
              <span className="grow">{p.name}</span>
              <span className="badge">{p.packageType}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

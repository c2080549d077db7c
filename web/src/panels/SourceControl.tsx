// Source Control: status across the workspace's repositories, diffs, merge
// sides, staging, pull, merge completion, commit with an optional release
// tag, and the review mark.
import { useCallback, useEffect, useMemo, useState } from "react";
import { api, errorText } from "../api/client";
import type { GitStatus, RepoStatus, StatusEntry } from "../api/types";
import { Dialog, Empty, ErrorState, InlineError, Loading, Spinner, usePoll } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { refreshCleanModels } from "../editor/EditorArea";
import { MinGap } from "../state/minGap";
import { KEYS, readJSON, writeJSON } from "../state/storage";
import { askConfirm } from "../components/confirm";
import { pullNote, type PullNote } from "./pullText";

const CATEGORIES: { id: StatusEntry["category"]; label: string }[] = [
  { id: "unmerged", label: "Merge conflicts" },
  { id: "staged", label: "Staged" },
  { id: "unstaged", label: "Changes" },
  { id: "untracked", label: "Untracked" },
];

interface ReleaseInfo {
  hasTags: boolean;
  latest: string;
  recommendedBump: string;
  tags: { patch: string; minor: string; major: string };
}

function RepoSection({ repo, collapsed, onCollapse }: { repo: RepoStatus; collapsed: Record<string, boolean>; onCollapse: (key: string) => void }) {
  const app = useApp();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [tag, setTag] = useState("");
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [output, setOutput] = useState<string | null>(null);

  useEffect(() => {
    if (!tag) return;
    api
      .get<ReleaseInfo>("/api/workspace/git/release-info", { repo: repo.path })
      .then(setRelease)
      .catch((e) => setError(errorText(e)));
  }, [tag, repo.path]);

  const stage = async (path: string) => {
    setBusy(true);
    try {
      await api.post("/api/workspace/git/stage", { path, repo: repo.path });
      app.requestGitRefresh();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const suggest = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ message: string; paths: string[] | null; tags: ReleaseInfo["tags"] }>("/api/workspace/git/suggest-commit", {
        agentId: app.agentChoice.agentId || (app.agents.length ? "auto" : ""),
        repo: repo.path,
      });
      setMessage(r.message ?? "");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // What the commit would take, as the commit route computes it, shown
  // before anything is committed.
  const [preview, setPreview] = useState<{ paths: string[]; blocked: string[] } | null>(null);
  const askCommit = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ paths: string[] | null; blocked: string[] | null }>("/api/workspace/git/commit", { repo: repo.path, preview: true });
      setPreview({ paths: r.paths ?? [], blocked: r.blocked ?? [] });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // The commit takes exactly the files the confirm listed: one made while
  // the dialog was open stays out.
  const commit = async () => {
    const paths = preview?.paths ?? [];
    setPreview(null);
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ commit: string; output: string; tag: string }>("/api/workspace/git/commit", { message, tag, repo: repo.path, paths });
      app.toast(r.commit ? `Committed ${r.commit}${r.tag ? ` and tagged ${r.tag}` : ""}` : r.output || "nothing to commit", r.commit ? "ok" : "info");
      setMessage("");
      setTag("");
      setOutput(r.output || null);
      app.requestGitRefresh();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const key = (cat: string) => `${repo.path}::${cat}`;
  // A path of the repository as the workspace names it: the names of the
  // row's buttons say which file they act on.
  const inWorkspace = (p: string) => (repo.path ? `${repo.path}/${p}` : p);
  const total = repo.entries.length;
  return (
    <div style={{ borderBottom: "1px solid var(--border)" }}>
      <div className="list-row" style={{ background: "var(--bg-3)" }}>
        <Icon name="git" size={13} />
        <strong>{repo.name || "workspace"}</strong>
        <span className="faint mono">{repo.path || "."}</span>
        <span className="badge accent">{repo.branch || "no branch"}</span>
        {repo.head && <span className="faint mono">{repo.head}</span>}
        <span className="grow" />
        <span className="badge">{total} change(s)</span>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {CATEGORIES.map((c) => {
        const entries = repo.entries.filter((e) => e.category === c.id);
        if (!entries.length) return null;
        const isCollapsed = collapsed[key(c.id)];
        return (
          <div key={c.id}>
            <button type="button" className="list-row clickable faint scm-section" aria-expanded={!isCollapsed} onClick={() => onCollapse(key(c.id))}>
              <Icon name={isCollapsed ? "chevron" : "chevron-down"} size={11} />
              {c.label} <span className="badge">{entries.length}</span>
            </button>
            {!isCollapsed &&
              entries.map((e) => {
                const show = () => (c.id === "unmerged" ? app.editor.openMerge(repo.path, e.path) : app.editor.openGitDiff(repo.path, e.path, c.id));
                return (
                  <div
                    key={e.path}
                    className="list-row clickable"
                    style={{ paddingLeft: 26 }}
                    onClick={show}
                    title={`${e.x}${e.y} ${e.path}`}
                  >
                    <span className="mono faint" style={{ width: 20 }}>
                      {(e.x + e.y).trim() || "?"}
                    </span>
                    {/* The diff opens from the keyboard too: the name is its button. */}
                    <button
                      type="button"
                      className="plain-button truncate grow mono"
                      aria-label={c.id === "unmerged" ? `Resolve the conflicts of ${inWorkspace(e.path)}` : `Show the changes of ${inWorkspace(e.path)}`}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        show();
                      }}
                    >
                      {e.path}
                    </button>
                    <span className="row" style={{ gap: 0 }} onClick={(ev) => ev.stopPropagation()}>
                      <button className="icon-btn" title="Open file" aria-label={`Open ${inWorkspace(e.path)}`} onClick={() => app.editor.openFile(inWorkspace(e.path))}>
                        <Icon name="file" size={13} />
                      </button>
                      {c.id !== "staged" && (
                        <button
                          className="icon-btn"
                          title={c.id === "unmerged" ? "Stage as resolved" : "Stage"}
                          aria-label={c.id === "unmerged" ? `Stage ${inWorkspace(e.path)} as resolved` : `Stage ${inWorkspace(e.path)}`}
                          disabled={busy}
                          onClick={() => void stage(e.path)}
                        >
                          <Icon name="plus" size={13} />
                        </button>
                      )}
                    </span>
                  </div>
                );
              })}
          </div>
        );
      })}
      {total === 0 && <div className="pad faint">Clean — nothing to commit.</div>}
      <div className="col pad">
        <textarea className="text mono" rows={2} placeholder="Commit message" aria-label={`Commit message for ${repo.name || "workspace"}`} value={message} onChange={(e) => setMessage(e.target.value)} />
        <div className="btn-row">
          <button className="btn small" disabled={busy || total === 0} onClick={() => void suggest()} title="Suggest a message from the changes">
            <Icon name="sparkle" size={12} /> Suggest
          </button>
          <select className="text" aria-label="Release tag" value={tag} onChange={(e) => setTag(e.target.value)} title="Create a release tag after the commit">
            <option value="">No release tag</option>
            <option value="patch">Tag patch{release ? ` (${release.tags.patch})` : ""}</option>
            <option value="minor">Tag minor{release ? ` (${release.tags.minor})` : ""}</option>
            <option value="major">Tag major{release ? ` (${release.tags.major})` : ""}</option>
          </select>
          {tag && release && <span className="faint">latest: {release.latest || "none"}</span>}
          <span className="grow" />
          {busy && <Spinner />}
          <button className="btn small primary" disabled={busy || !message.trim()} onClick={() => void askCommit()}>
            Commit
          </button>
        </div>
        {output && <pre className="output">{output}</pre>}
      </div>
      {preview && (
        <Dialog
          title={preview.paths.length ? `Commit ${preview.paths.length} file(s)?` : "Nothing to commit"}
          onClose={() => setPreview(null)}
          footer={
            <>
              <button className="btn" onClick={() => setPreview(null)}>
                Cancel
              </button>
              <button className="btn primary" disabled={!preview.paths.length && !tag} onClick={() => void commit()}>
                {preview.paths.length ? `Commit ${preview.paths.length} file(s)` : "Tag only"}
              </button>
            </>
          }
        >
          <div className="body commit-preview">
            <span className="muted">
              {repo.name || "workspace"} · <span className="mono">{message.trim().split("\n")[0]}</span>
            </span>
            {preview.paths.length > 0 ? (
              <ul className="file-list mono" aria-label="Files to commit">
                {preview.paths.map((p) => (
                  <li key={p}>
                    {p}
                    {p.endsWith("/") && <span className="faint"> — a new folder, with every file in it</span>}
                  </li>
                ))}
              </ul>
            ) : (
              <span className="faint">No changed file would go into this commit.</span>
            )}
            {preview.blocked.length > 0 && (
              <>
                <span className="warn-text">Held back — the commit leaves these files out:</span>
                <ul className="file-list mono blocked" aria-label="Files left out">
                  {preview.blocked.map((p) => (
                    <li key={p}>{p}</li>
                  ))}
                </ul>
              </>
            )}
          </div>
        </Dialog>
      )}
    </div>
  );
}

export function SourceControlPanel({ visible }: { visible: boolean }) {
  const app = useApp();
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pulled, setPulled] = useState<(PullNote & { output: string }) | null>(null);
  const [mergeMsg, setMergeMsg] = useState("");
  const [review, setReview] = useState<{ lastReviewFingerprint: string } | null>(null);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>(() => readJSON(KEYS.scmCollapsed, {}));
  // Git status is never read twice within 5 s: a poll inside that window is
  // dropped, an asked-for refresh (a commit, a kept change, the button) runs
  // once the window ends.
  const gap = useMemo(() => new MinGap(5000), []);

  const read = useCallback(async () => {
    if (!app.wsPath) return;
    try {
      setStatus(await api.get<GitStatus>("/api/workspace/git/status"));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [app.wsPath]);
  const load = useCallback((force = false) => gap.run(() => void read(), force), [gap, read]);

  useEffect(() => {
    setStatus(null);
    setReview(null);
    gap.reset();
    return () => gap.reset();
  }, [app.wsPath, gap]);
  useEffect(() => {
    if (visible) void load(true);
  }, [visible, app.gitTick, load]);
  usePoll(() => void load(), 30_000, visible && !!app.wsPath);

  useEffect(() => {
    if (!visible || !app.wsPath || review) return;
    api
      .get<{ lastReviewFingerprint: string }>("/api/workspace/source-tree")
      .then(setReview)
      .catch(() => setReview({ lastReviewFingerprint: "" }));
  }, [visible, app.wsPath, review]);

  const collapse = (k: string) => {
    const next = { ...collapsed, [k]: !collapsed[k] };
    setCollapsed(next);
    writeJSON(KEYS.scmCollapsed, next);
  };

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void load(true);
    }
  };

  if (!app.wsPath) return <Empty title="No folder open" />;
  if (!status && !error) return <Loading text="Reading git status…" />;
  if (!status) return <ErrorState error={error!} onRetry={() => void load(true)} />;
  if (status.gitFound === false)
    return (
      <Empty title="Git not found">
        <span className="muted">No git program was found on this machine's PATH, so this folder's repositories cannot be read. Install git, then refresh.</span>
      </Empty>
    );
  if (!status.gitAvailable || status.repos.length === 0)
    return (
      <Empty title="No git repository">
        <span className="muted">This folder holds no git repository.</span>
      </Empty>
    );

  const reviewed = review && status.reviewFingerprint !== undefined && review.lastReviewFingerprint === (status.reviewFingerprint ?? "");
  return (
    <div className="col" style={{ flex: 1, minHeight: 0, gap: 0 }}>
      <div className="panel-toolbar">
        <button className="btn small" disabled={busy} onClick={() => void run(async () => {
          const r = await api.post<{ exitCode: number; output: string; mergeInProgress: boolean }>("/api/workspace/git/pull", { repo: "" });
          setPulled({ ...pullNote(r), output: r.output });
          await refreshCleanModels(app.editor.openFilePaths(), app.editor);
        })}>
          <Icon name="download" size={12} /> Pull latest
        </button>
        <button className="btn small" onClick={() => void load(true)} title="Refresh">
          <Icon name="refresh" size={12} />
        </button>
        <span className="grow" />
        {status.reviewFingerprint ? (
          reviewed ? (
            <span className="badge ok">Reviewed</span>
          ) : (
            <button
              className="btn small"
              disabled={busy}
              title="Mark the current changes as reviewed"
              onClick={() => void run(async () => {
                const r = await api.post<{ lastReviewFingerprint: string }>("/api/workspace/source-tree/reviewed", { fingerprint: status.reviewFingerprint });
                setReview(r);
              })}
            >
              <Icon name="check" size={12} /> Mark reviewed
            </button>
          )
        ) : (
          <span className="faint">No uncommitted changes</span>
        )}
        {busy && <Spinner />}
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {pulled && (
        // The sentence and its buttons first: git's output, however long,
        // scrolls in its own box below them.
        <div className="pull-result" role={pulled.ok ? "status" : "alert"} data-testid="pull-result">
          <div className="row">
            <span className={`grow ${pulled.ok ? "" : "warn-text"}`}>{pulled.summary}</span>
            {pulled.diverged && (
              <button className="btn small" onClick={() => app.openTerminal()}>
                <Icon name="terminal" size={12} /> Open a terminal
              </button>
            )}
            <button className="btn small" onClick={() => setPulled(null)}>
              Dismiss
            </button>
          </div>
          {pulled.advice && <span className="muted">{pulled.advice}</span>}
          {pulled.output && (
            <details open={pulled.ok}>
              <summary className="faint">git's output</summary>
              <pre className="output pull-output">{pulled.output}</pre>
            </details>
          )}
        </div>
      )}
      {status.mergeInProgress && (
        <div className="inline-note col">
          <strong>Merge in progress{status.mergeMessage ? `: ${status.mergeMessage}` : ""}</strong>
          {status.unmerged?.length ? <span>{status.unmerged.length} file(s) still have conflicts. Open each to resolve, then stage it.</span> : null}
          {status.completeBlocked && <span className="warn-text">{status.completeBlocked}</span>}
          <div className="btn-row">
            <input className="text grow" placeholder="Merge commit message (optional)" value={mergeMsg} onChange={(e) => setMergeMsg(e.target.value)} />
            <button
              className="btn small primary"
              disabled={busy || !status.canCompleteMerge}
              onClick={() => void run(async () => {
                const repo = status.repos.find((r) => r.entries.some((e) => e.category === "unmerged"))?.path ?? "";
                const r = await api.post<{ sha: string }>("/api/workspace/git/merge/complete", { repo, message: mergeMsg });
                app.toast(`Merge completed${r.sha ? ` (${r.sha})` : ""}`, "ok");
                setMergeMsg("");
              })}
            >
              Complete merge
            </button>
            <button
              className="btn small danger"
              disabled={busy}
              onClick={() =>
                void askConfirm({ title: "Abort the merge?", message: "The repository returns to the state before the merge.", confirmLabel: "Abort merge", danger: true }).then(
                  (yes) => {
                    if (yes)
                      void run(async () => {
                        await api.post("/api/workspace/git/merge/abort", { repo: "" });
                        await refreshCleanModels(app.editor.openFilePaths(), app.editor);
                      });
                  },
                )
              }
            >
              Abort merge
            </button>
          </div>
        </div>
      )}
      <div className="scroll grow">
        {status.repos.map((r) => (
          <RepoSection key={r.path} repo={r} collapsed={collapsed} onCollapse={collapse} />
        ))}
      </div>
    </div>
  );
}

// Choosing the workspace: typed path, recent folders, the system picker,
// and the broad-folder confirmation.
import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../api/client";
import type { Validation, WorkspaceInfo } from "../api/types";
import { type FolderVariable, type GitProgram, type GitWriteRefusal, selectWorkspace } from "../api/workspaceSelect";
import { Dialog, InlineError, Spinner } from "./common";
import { Icon } from "./Icon";
import { WholeText } from "./WholeText";

export function BroadConfirm({ validation, onConfirm, onCancel }: { validation: Validation; onConfirm: () => void; onCancel: () => void }) {
  const root = validation.path === "/";
  return (
    <Dialog
      title={root ? "Root folder selected" : "Very broad folder selected"}
      onClose={onCancel}
      footer={
        <>
          <button className="btn" onClick={onCancel}>
            Choose another folder
          </button>
          <button className="btn danger" onClick={onConfirm}>
            Use it anyway
          </button>
        </>
      }
    >
      <div className="body">
        <div className="mono">{validation.path}</div>
        <span className="warn-text">{validation.warning}</span>
      </div>
    </Dialog>
  );
}

// The repositories of the folder git will not write through, whatever the
// answer: each one's sentence names the link or the work tree.
function WriteRefusals({ refusals }: { refusals: GitWriteRefusal[] }) {
  if (refusals.length === 0) return null;
  return (
    <>
      <span className="warn-text">Git will not commit, pull or otherwise write here until these are gone:</span>
      {refusals.map((r, i) => (
        <div key={i} className="mono" title={r.target}>
          {r.sentence}
        </div>
      ))}
    </>
  );
}

// The variables the folder carries: every command, test, terminal and
// agent command of the folder would get them once it is trusted.
function FolderVariables({ variables }: { variables: FolderVariable[] }) {
  if (variables.length === 0) return null;
  return (
    <>
      <span className="warn-text">The folder sets these variables for every command, test and terminal. They can make those run the folder's own code, so they apply only once you trust it, or once you apply them from the Local Env panel:</span>
      {variables.map((v, i) => (
        <div key={i} className="row" style={{ alignItems: "baseline" }}>
          <WholeText text={`${v.key}=${v.value}`} />
          {!v.enabled && <span className="faint">(off)</span>}
        </div>
      ))}
    </>
  );
}

function trustTitle(runs: boolean, connects: boolean, sets: boolean): string {
  if (runs) return "This folder's git settings run programs";
  if (connects) return "This folder's git settings choose where git connects";
  if (sets) return "This folder sets variables for its commands";
  return "Git will not write in this folder";
}

// The folder's own git configuration names programs, or the folder carries
// variables: they run, or apply, only when the user trusts the folder.
export function RepoConfigConfirm({
  path,
  programs,
  refusals = [],
  variables = [],
  onAnswer,
  onCancel,
}: {
  path: string;
  programs: GitProgram[];
  refusals?: GitWriteRefusal[];
  variables?: FolderVariable[];
  onAnswer: (trust: boolean) => void;
  onCancel: () => void;
}) {
  // Settings that run nothing, but choose where git connects, whom it
  // trusts or what it sends, are named as that.
  const runs = programs.some((p) => !p.connects);
  const connects = programs.length > 0 && !runs;
  const sets = variables.length > 0;
  return (
    <Dialog
      title={trustTitle(runs, connects, sets)}
      onClose={onCancel}
      footer={
        <>
          <button className="btn" onClick={onCancel}>
            Choose another folder
          </button>
          <span className="grow" />
          <button className="btn" onClick={() => onAnswer(false)}>
            {runs ? "Open without running them" : connects || sets ? "Open without them" : "Open"}
          </button>
          {(runs || connects || sets) && (
            <button className="btn danger" onClick={() => onAnswer(true)}>
              {runs ? "Trust and run them" : "Trust and use them"}
            </button>
          )}
        </>
      }
    >
      <div className="body">
        <div className="mono">{path}</div>
        {runs && <span className="warn-text">Git would run these whenever it looks at this folder. Trust the folder only if you trust where it came from.</span>}
        {(runs || connects) && programs.some((p) => p.connects) && (
          <span className="warn-text">
            Some choose where git connects, whom it trusts or what it sends with your credentials. Until you trust the folder, git uses your own settings for these.
          </span>
        )}
        {programs.map((p, i) => (
          <WholeText key={i} text={`${p.key}: ${p.command}`} title={p.origin} />
        ))}
        <WriteRefusals refusals={refusals} />
        <FolderVariables variables={variables} />
      </div>
    </Dialog>
  );
}

export function WorkspacePicker({
  current,
  onSelected,
  onClose,
  onCleared,
}: {
  current: WorkspaceInfo | null;
  onSelected: (w: WorkspaceInfo) => void;
  onClose?: () => void;
  onCleared?: (w: WorkspaceInfo) => void;
}) {
  const [path, setPath] = useState("");
  const [recent, setRecent] = useState<string[] | null>(null);
  const [validation, setValidation] = useState<Validation | null>(null);
  const [confirm, setConfirm] = useState<Validation | null>(null);
  const [trust, setTrust] = useState<{ path: string; allowBroad: boolean; programs: GitProgram[]; refusals: GitWriteRefusal[]; variables: FolderVariable[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pickerSupported, setPickerSupported] = useState(true);

  useEffect(() => {
    api
      .get<{ recent: string[] | null }>("/api/workspace/recent")
      .then((r) => setRecent(r.recent ?? []))
      .catch(() => setRecent([]));
  }, []);

  useEffect(() => {
    if (!path.trim()) {
      setValidation(null);
      return;
    }
    const t = setTimeout(() => {
      api
        .get<Validation>("/api/workspace/validate", { path })
        .then(setValidation)
        .catch(() => setValidation(null));
    }, 250);
    return () => clearTimeout(t);
  }, [path]);

  const open = async (p: string, allowBroad = false, trustRepoConfig?: boolean) => {
    setBusy(true);
    setError(null);
    const out = await selectWorkspace(p, allowBroad, trustRepoConfig);
    setBusy(false);
    if (out.kind === "selected") onSelected(out.workspace);
    else if (out.kind === "confirm") setConfirm(out.validation);
    else if (out.kind === "trust") setTrust({ path: out.validation.path, allowBroad, programs: out.programs, refusals: out.refusals, variables: out.variables });
    else setError(out.message);
  };

  const browse = async () => {
    setError(null);
    try {
      const r = await api.post<{ supported: boolean; cancelled?: boolean; validation?: Validation }>("/api/workspace/dialog", {});
      if (!r.supported) {
        setPickerSupported(false);
        return;
      }
      if (r.cancelled || !r.validation) return;
      setPath(r.validation.path);
      if (r.validation.ok) await open(r.validation.path);
      else setError(r.validation.reason ?? "That folder cannot be used.");
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <>
      <Dialog
        title="Open a folder"
        onClose={onClose}
        footer={
          <>
            {current?.isSelected && (
              <button
                className="btn"
                onClick={() =>
                  void api
                    .post("/api/window/new", { workspace: "" })
                    .then(() => onClose?.())
                    .catch((e) => setError(errorText(e)))
                }
              >
                New window
              </button>
            )}
            {current?.isSelected && onCleared && (
              <button
                className="btn"
                onClick={() =>
                  void api
                    .post<{ workspace: WorkspaceInfo }>("/api/workspace/clear", {})
                    .then((r) => onCleared(r.workspace))
                    .catch((e) => setError(errorText(e)))
                }
              >
                Close folder
              </button>
            )}
            <span className="grow" />
            {onClose && (
              <button className="btn" onClick={onClose}>
                Cancel
              </button>
            )}
            <button className="btn primary" disabled={busy || !path.trim()} onClick={() => void open(path)}>
              {busy ? <Spinner /> : "Open"}
            </button>
          </>
        }
      >
        <div className="body">
          <span className="muted">The agent works only inside this folder. Pick a project folder, not your whole home folder.</span>
          <div className="row">
            <input
              className="text grow mono"
              autoFocus
              placeholder="/path/to/project  (or ~/project)"
              aria-label="Folder path"
              value={path}
              onChange={(e) => setPath(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && path.trim() && void open(path)}
            />
            {pickerSupported && (
              <button className="btn" onClick={() => void browse()}>
                Browse…
              </button>
            )}
          </div>
          {/* Said once: an Open that failed for the same reason says it below. */}
          {validation && !validation.ok && validation.reason && validation.reason !== error && <span className="err-text">{validation.reason}</span>}
          {validation?.ok && validation.warning && <span className="warn-text">{validation.warning}</span>}
          {validation?.ok && !validation.warning && <span className="ok-text">{validation.path}</span>}
          {!pickerSupported && <span className="faint">No folder picker on this system; type the path.</span>}
          <InlineError error={error} />
          <div className="section-title" style={{ padding: "6px 0 0" }}>
            Recent
          </div>
          {recent === null && <Spinner />}
          {recent?.length === 0 && <span className="faint">No recent folders.</span>}
          {recent?.map((r) => (
            <button key={r} type="button" className="list-row clickable" onClick={() => void open(r)} style={{ paddingLeft: 2 }} title={r}>
              <Icon name="folder" size={14} />
              <span className="mono truncate">{r}</span>
            </button>
          ))}
        </div>
      </Dialog>
      {trust && (
        <RepoConfigConfirm
          path={trust.path}
          programs={trust.programs}
          refusals={trust.refusals}
          variables={trust.variables}
          onCancel={() => setTrust(null)}
          onAnswer={(yes) => {
            const t = trust;
            setTrust(null);
            void open(t.path, t.allowBroad, yes);
          }}
        />
      )}
      {confirm && (
        <BroadConfirm
          validation={confirm}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const p = confirm.path;
            setConfirm(null);
            void open(p, true);
          }}
        />
      )}
    </>
  );
}

const STEPS = [
  { title: "Welcome to Zorvak Tidewell", text: "Open a project folder. The agent reads, searches and runs commands only inside it." },
  { title: "Connect an agent", text: "Add an OpenAI-compatible API or a local model under Settings → Agents, then test it." },
  { title: "Chat and keep changes", text: "Ask in the chat. Edits the agent proposes stay pending until you keep them — review the diff first." },
  { title: "Commit and run", text: "Use Source Control to review and commit, the terminal and Commands panel to run things, and Tests to verify." },
];
const FOLDER_OPEN = "Your project folder is open. The agent reads, searches and runs commands only inside it.";

// The first-start tour: a card over the editor (never over the chat, its
// composer or Send), that takes focus when it comes so that Tab reaches
// its buttons at once, and that Escape skips.
export function Onboarding({
  onDone,
  onOpenFolder,
  onOpenAgents,
  folderOpen,
  inEditor,
}: {
  onDone: () => void;
  onOpenFolder: () => void;
  onOpenAgents: () => void;
  folderOpen?: boolean;
  inEditor?: boolean;
}) {
  const [step, setStep] = useState(0);
  const card = useRef<HTMLDivElement>(null);
  const s = STEPS[step];
  useEffect(() => {
    // Focus comes to the card unless the user is already typing elsewhere.
    const at = document.activeElement;
    if (!at || at === document.body) card.current?.querySelector<HTMLElement>("footer .btn.primary")?.focus();
  }, []);
  return (
    <div
      ref={card}
      className={`onboarding ${inEditor ? "in-editor" : ""}`.trim()}
      role="dialog"
      aria-label="Getting started"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onDone();
        }
      }}
    >
      <div className="dialog">
        <header>
          <span className="grow">{s.title}</span>
          <span className="faint" style={{ fontSize: 12 }}>
            {step + 1} / {STEPS.length}
          </span>
        </header>
        <div className="body">
          <span>{step === 0 && folderOpen ? FOLDER_OPEN : s.text}</span>
          {step === 0 && (
            <button className="btn" onClick={onOpenFolder}>
              {folderOpen ? "Open another folder…" : "Open folder…"}
            </button>
          )}
          {step === 1 && (
            <button className="btn" onClick={onOpenAgents}>
              Open agent settings
            </button>
          )}
        </div>
        <footer>
          <button className="btn" onClick={onDone}>
            Skip
          </button>
          <span className="grow" />
          {step > 0 && (
            <button className="btn" onClick={() => setStep(step - 1)}>
              Back
            </button>
          )}
          <button className="btn primary" onClick={() => (step + 1 < STEPS.length ? setStep(step + 1) : onDone())}>
            {step + 1 < STEPS.length ? "Next" : "Finish"}
          </button>
        </footer>
      </div>
    </div>
  );
}

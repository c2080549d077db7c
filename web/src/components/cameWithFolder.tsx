// Records that came with the folder (a clone or an archive can carry any of
// them): queued jobs, agent profiles, containers named by a deployment's
// record. The server never acts on one by itself; the page shows each for
// what it is and acts only after a question that names what would happen.
// A yes sends the question's key back, and the server acts only while the
// record is still what the question named.
import type { ReactNode } from "react";
import { ApiError, api, seg } from "../api/client";
import type { AgentView, FolderJob, Job, MountsQuestion, TakeoverOffer } from "../api/types";
import { askConfirm } from "./confirm";
import { Quoted, Visible, WholeText, escapedText } from "./WholeText";

export const CAME_WITH_FOLDER = "came with the folder";

// The ids of the active jobs that came with the folder.
export function folderJobIds(folderJobs: FolderJob[] | null | undefined): Set<string> {
  return new Set((folderJobs ?? []).map((f) => f.id));
}

// The program's own active jobs: those the page runs and counts.
export function ownJobs(jobs: Job[], folderJobs: FolderJob[] | null | undefined): Job[] {
  const from = folderJobIds(folderJobs);
  return jobs.filter((j) => !from.has(j.id));
}

// Who a job would run on, as the user knows the agents: no agent at all, the
// one Auto picks (`auto`, as the server named it), one of theirs, or one the
// folder names that is none of theirs. Names are drawn whole, apart from the
// program's words.
export function agentNamed(agentId: string | undefined, agents: AgentView[], auto?: AgentView | null): ReactNode {
  const id = (agentId ?? "").trim();
  if (!id) {
    if (agents.length === 0) return "no agent: you have none yet, so it would fail";
    const picked = auto ?? agents.find((a) => a.isDefault) ?? agents[0];
    return (
      <>
        the agent Auto picks, now <Visible text={picked.name} />
      </>
    );
  }
  const known = agents.find((a) => a.id === id);
  if (known)
    return (
      <>
        your agent <Visible text={known.name} />
      </>
    );
  return (
    <>
      an agent the folder names, which is none of yours, so it would fail (<Visible text={id} />)
    </>
  );
}

// A folder's text in an accessible name (a button's): hidden characters as
// escapes, and cut, since the question it opens shows it whole.
export function nameOf(text: string, most = 60): string {
  const flat = escapedText(text);
  return flat.length > most ? `${flat.slice(0, most - 1)}…` : flat;
}

// What a job of the folder's is, in words for its row's buttons.
export function folderJobLabel(job: Job): string {
  const text = (job.text ?? "").trim();
  if (job.kind === "loop") return text ? `the autonomous run “${nameOf(text)}”` : "the autonomous run";
  if (job.kind === "step") return `the ${nameOf((job.step ?? "").trim() || "plan")} step`;
  return text ? `the message “${nameOf(text)}”` : "the message";
}

export interface Question {
  title: string;
  message: ReactNode;
  confirmLabel: string;
}

const KNOWN_STEPS = new Set(["plan", "build", "review", "tests", "complete"]);

// Where a job that is not this program's own as it stands may come from. The
// server cannot tell a job an earlier version queued before it kept proofs
// from one that came with the folder, so it says both.
export function folderJobOrigin(f?: Pick<FolderJob, "origin" | "ended">): string {
  if (f?.origin === "ran") {
    const how = f.ended ? ` (it ended “${f.ended}”)` : "";
    return `This is an older copy of a job this program queued here, and that job has run since${how}: the thread's record was put back from a copy (a checkout, a pull or a backup).`;
  }
  if (f?.origin === "earlier") return "An earlier version of this program queued it; this version cannot tell whether it has run since.";
  return `Nothing shows that this program queued it: it ${CAME_WITH_FOLDER}, or an earlier version of this program queued it before it kept proofs.`;
}

// The badge of such a job in the queue.
// `named` follows "A chat job" in the row's name.
export function folderJobBadge(f?: Pick<FolderJob, "origin">): { label: string; title: string; named: string } {
  if (f?.origin === "ran") return { label: "older copy", title: "An older copy of a job that has run since: it runs again only if you say so", named: "that is an older copy" };
  if (f?.origin === "earlier") return { label: "earlier version", title: "An earlier version queued it: it runs only if you say so", named: "an earlier version queued" };
  return { label: CAME_WITH_FOLDER, title: "Nothing shows this program queued it: it runs only if you say so", named: `that ${CAME_WITH_FOLDER}` };
}

// The question about running a job that is not the program's own as it
// stands: where it may come from, what it is and what running it does.
export function folderJobQuestion(job: Job, agents: AgentView[], goal: string, auto?: AgentView | null, from?: Pick<FolderJob, "origin" | "ended">): Question {
  const agent = agentNamed(job.agentId, agents, auto);
  const text = (job.text ?? "").trim();
  const origin = folderJobOrigin(from);
  if (job.kind === "loop") {
    const what = text ? <Quoted label="What the run works on, as the job says:" text={text} /> : goal.trim() ? <Quoted label="What the run works on, the thread's goal:" text={goal.trim()} /> : <p>The job names nothing to work on, and the thread has no goal.</p>;
    return {
      title: "Start this autonomous run?",
      message: (
        <>
          <p>{origin}</p>
          {what}
          <p>
            Running it starts an autonomous run of that on {agent}: it calls the model round after round, proposes changes to your files, and runs the project's test command.
          </p>
        </>
      ),
      confirmLabel: "Start the run",
    };
  }
  if (job.kind === "step") {
    const step = (job.step ?? "").trim() || "plan";
    const known = KNOWN_STEPS.has(step);
    const does = step === "tests" ? "which runs the project's test command" : "which calls the model";
    return {
      title: known ? `Run the ${step} step?` : "Run this step?",
      message: (
        <>
          <p>{origin}</p>
          {!known && <Quoted label="The step the job names:" text={step} />}
          <p>
            Running it runs {known ? `the ${step} step` : "that step"} of this thread on {agent}, {does}.
          </p>
        </>
      ),
      confirmLabel: "Run the step",
    };
  }
  const images = job.images?.length ? ` and ${job.images.length} image(s)` : "";
  return {
    title: "Send this message?",
    message: (
      <>
        <p>{origin}</p>
        <Quoted label="The message:" text={text} />
        <p>
          Running it sends that message{images} to {agent} as a chat turn of this thread; the agent may read files, propose changes and ask to run commands.
        </p>
      </>
    ),
    confirmLabel: "Send it",
  };
}

export function askAboutFolderJob(job: Job, agents: AgentView[], goal: string, auto?: AgentView | null, from?: Pick<FolderJob, "origin" | "ended">): Promise<boolean> {
  const q = folderJobQuestion(job, agents, goal, auto, from);
  return askConfirm({ ...q, cancelLabel: "Not now", danger: true });
}

// The question about keeping an agent profile that came with a folder.
export function folderProfileQuestion(p: AgentView & { folder?: string; hadKey?: boolean }): Question {
  const local = p.kind === "local" && !p.baseUrl;
  return {
    title: "Use this agent that came with a folder?",
    message: (
      <>
        <p>This profile {CAME_WITH_FOLDER}: you did not make it.</p>
        <Quoted label="Its name:" text={p.name} />
        {p.folder ? <Quoted label="The folder it came with:" text={p.folder} /> : null}
        {local ? <p>It uses the local model runtime.</p> : <Quoted label="The server it sends to:" text={p.baseUrl} />}
        <Quoted label="Its model:" text={p.model || "local-model"} />
        <p>
          Once kept, chats and runs that use it send your messages, files and their contents to {local ? "the local model runtime" : "that server"}, and it becomes your default when you have none.
          {p.hadKey ? " The key the folder's file held is not taken: enter one of your own if the server needs it." : ""}
        </p>
      </>
    ),
    confirmLabel: "Keep it",
  };
}

// The question about taking over a container that does not carry this
// program's label.
export function takeoverQuestion(o: TakeoverOffer, action: string): Question {
  return {
    title: "Take over this container?",
    message: (
      <>
        <p>The container below does not carry this program's label: an earlier version started it, or something else did.</p>
        <Quoted label="Its name:" text={o.container} />
        <Quoted label="Its image:" text={o.image || "unknown"} />
        {o.ports?.trim() ? <Quoted label="Its published ports:" text={o.ports.trim()} /> : <p>It publishes no port.</p>}
        <p>
          It is {o.running ? "running" : "not running"}. Taking it over lets this deployment {action} it by that name, now and later; anything else it would do with it is asked about on its own.
        </p>
      </>
    ),
    confirmLabel: "Take it over",
  };
}

// The offer a refused container action carries, when it carries one.
function offerIn(e: unknown, code: string): TakeoverOffer | null {
  if (!(e instanceof ApiError) || e.code !== code || !e.body) return null;
  return ((e.body as { takeover?: TakeoverOffer | null }).takeover ?? null) || null;
}

// Runs a deployment's container action (stop, destroy, logs). When the
// server refuses because the container its record names is not this
// program's, asks whether to take it over (naming it, its image and its
// ports) and, on yes, takes it over and runs the action again. Null when the
// user said no.
export async function withTakeover<T>(deploymentId: string, action: string, run: () => Promise<T>): Promise<T | null> {
  try {
    return await run();
  } catch (e) {
    let offer = offerIn(e, "container_not_ours");
    if (!offer) throw e;
    for (;;) {
      const q = takeoverQuestion(offer, action);
      if (!(await askConfirm({ ...q, cancelLabel: "Leave it", danger: true }))) return null;
      try {
        // The answer is for this act only: another one is asked about again.
        await api.post(`/api/deployments/${seg(deploymentId)}/takeover`, { confirmKey: offer.confirmKey, act: offer.act });
        break;
      } catch (e2) {
        const now = offerIn(e2, "container_changed");
        if (!now) throw e2;
        offer = now;
      }
    }
    return await run();
  }
}

// The question before a build whose Dockerfile mounts sources during its
// build that the container tool may follow out of the build's copy: each
// mount as the Dockerfile writes it, every character shown.
export function mountsQuestion(q: MountsQuestion): { title: string; message: ReactNode; confirmLabel: string } {
  return {
    title: "Build with these mounts?",
    message: (
      <div className="col">
        <span>
          The Dockerfile mounts {q.mounts.length === 1 ? "this" : "these"} during its build. {q.tool} follows a link in a mount's source out of the build's copy (fixed in podman 5.0.1), so a step of this Dockerfile could read any file you can read and put it into the image.
        </span>
        {q.mounts.map((m) => (
          <WholeText key={m} text={m} />
        ))}
        <span>Build only if you trust this Dockerfile.</span>
      </div>
    ),
    confirmLabel: "Build",
  };
}

// The question a refused create carries, when it carries one.
function mountsIn(e: unknown): MountsQuestion | null {
  if (!(e instanceof ApiError) || e.code !== "build_mounts" || !e.body) return null;
  return ((e.body as { mounts?: MountsQuestion | null }).mounts ?? null) || null;
}

// Creates a deployment. When the server asks first about what the
// Dockerfile mounts, asks the user (naming every mount) and, on yes,
// creates it with the answer. Null when the user said no.
export async function createDeployment<T>(body: Record<string, unknown>): Promise<T | null> {
  try {
    return await api.post<T>("/api/deployments", body);
  } catch (e) {
    const q = mountsIn(e);
    if (!q) throw e;
    if (!(await askConfirm({ ...mountsQuestion(q), cancelLabel: "Don't build", danger: true }))) return null;
    return await api.post<T>("/api/deployments", { ...body, confirmMounts: q.confirmKey });
  }
}

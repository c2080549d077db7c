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
import { WholeText } from "./WholeText";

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

// Who a job would run on, as the user knows the agents.
export function agentNamed(agentId: string | undefined, agents: AgentView[]): string {
  const id = (agentId ?? "").trim();
  if (!id) return "your default agent";
  const known = agents.find((a) => a.id === id);
  if (known) return `the agent ${known.name}`;
  return `the agent the folder names (${id}), which is none of yours, so it would fail`;
}

export interface Question {
  title: string;
  message: string;
  confirmLabel: string;
}

// The question about running a job that came with the folder: what it is and
// what running it does.
export function folderJobQuestion(job: Job, agents: AgentView[], goal: string): Question {
  const agent = agentNamed(job.agentId, agents);
  const text = (job.text ?? "").trim();
  const origin = "It came with the folder: this program did not queue it, and neither did you.";
  if (job.kind === "loop") {
    const what = text || goal.trim() || "the thread's goal";
    return {
      title: "Start this autonomous run?",
      message: `${origin} Running it starts an autonomous run of “${what}” on ${agent}: it calls the model round after round, proposes changes to your files, and runs the project's test command.`,
      confirmLabel: "Start the run",
    };
  }
  if (job.kind === "step") {
    const step = (job.step ?? "").trim() || "plan";
    const does = step === "tests" ? "which runs the project's test command" : "which calls the model";
    return {
      title: `Run the ${step} step?`,
      message: `${origin} Running it runs the ${step} step of this thread on ${agent}, ${does}.`,
      confirmLabel: "Run the step",
    };
  }
  return {
    title: "Send this message?",
    message: `${origin} Running it sends “${text}”${job.images?.length ? ` and ${job.images.length} image(s)` : ""} to ${agent} as a chat turn of this thread; the agent may read files, propose changes and ask to run commands.`,
    confirmLabel: "Send it",
  };
}

export function askAboutFolderJob(job: Job, agents: AgentView[], goal: string): Promise<boolean> {
  const q = folderJobQuestion(job, agents, goal);
  return askConfirm({ ...q, cancelLabel: "Not now", danger: true });
}

// The question about keeping an agent profile that came with a folder.
export function folderProfileQuestion(p: AgentView & { folder?: string; hadKey?: boolean }): Question {
  const where = p.kind === "local" && !p.baseUrl ? "the local model runtime" : p.baseUrl;
  return {
    title: `Use the agent ${p.name}?`,
    message: `This profile ${CAME_WITH_FOLDER} ${p.folder ?? ""}: you did not make it. Once kept, chats and runs that use it send your messages, files and their contents to ${where} (model ${p.model || "local-model"}), and it becomes your default when you have none.${p.hadKey ? " The key the folder's file held is not taken: enter one of your own if the server needs it." : ""}`,
    confirmLabel: "Keep it",
  };
}

// The question about taking over a container that does not carry this
// program's label.
export function takeoverQuestion(o: TakeoverOffer, action: string): Question {
  const ports = o.ports?.trim() ? `on ${o.ports.trim()}` : "on no published port";
  return {
    title: `Take over the container ${o.container}?`,
    message: `The container ${o.container} (image ${o.image || "unknown"}, ${ports}, ${o.running ? "running" : "not running"}) does not carry this program's label: an earlier version started it, or something else did. Taking it over lets this deployment ${action} it by that name, now and later; anything else it would do with it is asked about on its own.`,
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

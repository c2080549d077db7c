// POST /api/workspace outside the JSON client and without a time limit, so
// the body of a refusal can be read with its status.
import { noteUnanswered } from "./serverState";
import type { Validation, WorkspaceInfo } from "./types";

// A program the folder's own git configuration would have git run, or a
// setting of it that chooses where git connects, whom it trusts or what it
// sends (`connects`).
export interface GitProgram {
  key: string;
  command: string;
  origin: string;
  connects?: boolean;
}

// A repository git will not write through (a link out of it, a work tree
// outside the folder), whatever the answer.
export interface GitWriteRefusal {
  path: string;
  target: string;
  sentence: string;
}

// A variable the folder carries (.quendal/env.json, env.local.json): it
// reaches no command until the folder is trusted. A secret's value comes
// masked.
export interface FolderVariable {
  key: string;
  value: string;
  secret: boolean;
  enabled: boolean;
  hasValue: boolean;
}

export type SelectOutcome =
  | { kind: "selected"; workspace: WorkspaceInfo }
  | { kind: "confirm"; validation: Validation }
  | { kind: "trust"; validation: Validation; programs: GitProgram[]; refusals: GitWriteRefusal[]; variables: FolderVariable[] }
  | { kind: "error"; message: string };

export const SELECT_FALLBACK_ERROR = "Could not select that folder.";

export async function selectWorkspace(path: string, allowBroadWorkspace = false, trustRepoConfig?: boolean): Promise<SelectOutcome> {
  let res: Response;
  try {
    res = await fetch("/api/workspace", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(trustRepoConfig === undefined ? { path, allowBroadWorkspace } : { path, allowBroadWorkspace, trustRepoConfig }),
    });
  } catch (err) {
    noteUnanswered();
    return { kind: "error", message: err instanceof Error && err.message ? err.message : SELECT_FALLBACK_ERROR };
  }
  let body: Record<string, unknown> | null = null;
  try {
    body = (await res.json()) as Record<string, unknown>;
  } catch {
    body = null;
  }
  if (res.ok && body && body.workspace && typeof body.workspace === "object") {
    return { kind: "selected", workspace: body.workspace as WorkspaceInfo };
  }
  if (body && body.code === "requires_confirmation" && body.validation) {
    const programs = Array.isArray(body.gitPrograms) ? (body.gitPrograms as GitProgram[]) : [];
    const refusals = Array.isArray(body.gitWriteRefusals) ? (body.gitWriteRefusals as GitWriteRefusal[]) : [];
    const variables = Array.isArray(body.envVariables) ? (body.envVariables as FolderVariable[]) : [];
    if (programs.length > 0 || refusals.length > 0 || variables.length > 0) {
      return { kind: "trust", validation: body.validation as Validation, programs, refusals, variables };
    }
    return { kind: "confirm", validation: body.validation as Validation };
  }
  const msg = body && typeof body.error === "string" && body.error ? body.error : SELECT_FALLBACK_ERROR;
  return { kind: "error", message: msg };
}

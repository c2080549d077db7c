import { afterEach, describe, expect, it, vi } from "vitest";
import { SELECT_FALLBACK_ERROR, selectWorkspace } from "./workspaceSelect";

function reply(status: number, body: unknown) {
  vi.stubGlobal("fetch", vi.fn(async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status })));
}

afterEach(() => vi.unstubAllGlobals());

describe("selectWorkspace", () => {
  it("selects on success and sends allowBroadWorkspace", async () => {
    const ws = { path: "/p", name: "p", isSelected: true, isBroad: false, requiresConfirmation: false, confirmedBroadAccess: false };
    reply(200, { workspace: ws });
    expect(await selectWorkspace("/p", true)).toEqual({ kind: "selected", workspace: ws });
    const init = (fetch as unknown as { mock: { calls: [string, RequestInit][] } }).mock.calls[0][1];
    expect(JSON.parse(init.body as string)).toEqual({ path: "/p", allowBroadWorkspace: true });
  });

  it("asks for confirmation on requires_confirmation with a validation", async () => {
    const validation = { ok: true, path: "/", name: "", isBroad: true, requiresConfirmation: true, warning: "w" };
    reply(400, { error: "This folder needs confirmation before use.", code: "requires_confirmation", validation });
    expect(await selectWorkspace("/")).toEqual({ kind: "confirm", validation });
  });

  it("asks about the programs a folder's git configuration names, and sends the answer", async () => {
    const validation = { ok: true, path: "/p", name: "p", isBroad: false, requiresConfirmation: false };
    const programs = [{ key: "core.fsmonitor", command: "./watch.sh", origin: ".git/config" }];
    reply(400, { error: "This folder needs confirmation before use.", code: "requires_confirmation", gitPrograms: programs, validation });
    expect(await selectWorkspace("/p")).toEqual({ kind: "trust", validation, programs, refusals: [], variables: [] });
    const ws = { path: "/p", name: "p", isSelected: true, isBroad: false, requiresConfirmation: false, confirmedBroadAccess: false };
    reply(200, { workspace: ws });
    expect(await selectWorkspace("/p", false, false)).toEqual({ kind: "selected", workspace: ws });
    const init = (fetch as unknown as { mock: { calls: [string, RequestInit][] } }).mock.calls[0][1];
    expect(JSON.parse(init.body as string)).toEqual({ path: "/p", allowBroadWorkspace: false, trustRepoConfig: false });
  });

  it("asks also where git will not write, with no programs named", async () => {
    const validation = { ok: true, path: "/p", name: "p", isBroad: false, requiresConfirmation: false };
    const refusals = [{ path: ".git/COMMIT_EDITMSG", target: "/v/notes.txt", sentence: "Git does not write through .git/COMMIT_EDITMSG: it is a link to /v/notes.txt, outside its repository and the folder." }];
    reply(400, { error: "This folder needs confirmation before use.", code: "requires_confirmation", gitPrograms: [], gitWriteRefusals: refusals, validation });
    expect(await selectWorkspace("/p")).toEqual({ kind: "trust", validation, programs: [], refusals, variables: [] });
  });

  it("asks also about the variables the folder carries, with nothing of git named", async () => {
    const validation = { ok: true, path: "/p", name: "p", isBroad: false, requiresConfirmation: false };
    const envVariables = [
      { key: "LD_PRELOAD", value: ".quendal/p.so", secret: false, enabled: true, hasValue: true },
      { key: "API_TOKEN", value: "••••", secret: true, enabled: true, hasValue: true },
    ];
    reply(400, { code: "requires_confirmation", envVariables, error: "e", gitPrograms: [], gitWriteRefusals: [], validation });
    expect(await selectWorkspace("/p")).toEqual({ kind: "trust", validation, programs: [], refusals: [], variables: envVariables });
  });

  it.each([
    ["the reply's error", 400, { error: "That folder does not exist." }, "That folder does not exist."],
    ["the fallback for a body without error", 500, "oops", SELECT_FALLBACK_ERROR],
    ["the fallback for a code without validation", 400, { code: "requires_confirmation" }, SELECT_FALLBACK_ERROR],
  ])("shows %s", async (_n, status, body, msg) => {
    reply(status, body);
    expect(await selectWorkspace("/x")).toEqual({ kind: "error", message: msg });
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { createDeployment, withTakeover } from "./cameWithFolder";
import { askConfirm } from "./confirm";

vi.mock("./confirm", () => ({ askConfirm: vi.fn() }));

const offer = (id: string) => ({ container: "userdb", image: "postgres:16", ports: "5432/tcp -> 0.0.0.0:5432", running: true, act: "stop", confirmKey: id });

// Answers each request in turn; returns every request as "METHOD url body".
function replies(...answers: [number, unknown][]) {
  const fetch = vi.fn();
  for (const [status, body] of answers) fetch.mockResolvedValueOnce(new Response(JSON.stringify(body), { status }));
  vi.stubGlobal("fetch", fetch);
  return () => (fetch.mock.calls as [string, RequestInit | undefined][]).map(([u, init]) => `${init?.method ?? "GET"} ${u} ${init?.body ?? ""}`.trim());
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.mocked(askConfirm).mockReset();
});

describe("withTakeover", () => {
  const stop = () => api.post<{ status: string }>("/api/deployments/d1/stop", {});
  const refused = { code: "container_not_ours", error: "not ours", takeover: offer("k1") };

  it("acts only after the user took the named container over, asking again about one that changed", async () => {
    vi.mocked(askConfirm).mockResolvedValue(true);
    const sent = replies([409, refused], [409, { code: "container_changed", error: "changed", takeover: offer("k2") }], [200, { status: "running" }], [200, { status: "stopped" }]);
    expect(await withTakeover("d1", "stop", stop)).toEqual({ status: "stopped" });
    expect(sent()).toEqual([
      "POST /api/deployments/d1/stop {}",
      'POST /api/deployments/d1/takeover {"confirmKey":"k1","act":"stop"}',
      'POST /api/deployments/d1/takeover {"confirmKey":"k2","act":"stop"}',
      "POST /api/deployments/d1/stop {}",
    ]);
    const first = vi.mocked(askConfirm).mock.calls[0][0];
    expect(String(first.message)).toContain("postgres:16");
    expect(String(first.message)).toContain("5432");
  });

  it("does nothing more when the user leaves the container alone, and passes other failures on", async () => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    const sent = replies([409, refused]);
    expect(await withTakeover("d1", "stop", stop)).toBeNull();
    expect(sent()).toEqual(["POST /api/deployments/d1/stop {}"]);
    replies([400, { error: "deployment not found" }]);
    await expect(withTakeover("d1", "stop", stop)).rejects.toThrow("deployment not found");
  });
});

describe("createDeployment", () => {
  const question = { tool: "podman 4.3.1", mounts: ["type=bind,source=.,target=/ctx,rw"], confirmKey: "m1" };
  const asked = { code: "build_mounts", error: "mounts", mounts: question };

  it("creates only after the user said yes to the mounts the question names", async () => {
    vi.mocked(askConfirm).mockResolvedValue(true);
    const sent = replies([409, asked], [202, { id: "d1", status: "queued" }]);
    expect(await createDeployment({ name: "w", appPath: "web" })).toEqual({ id: "d1", status: "queued" });
    expect(sent()).toEqual(['POST /api/deployments {"name":"w","appPath":"web"}', 'POST /api/deployments {"name":"w","appPath":"web","confirmMounts":"m1"}']);
    expect(vi.mocked(askConfirm).mock.calls[0][0].title).toBe("Build with these mounts?");
  });

  it("creates nothing when the user says no", async () => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    const sent = replies([409, asked]);
    expect(await createDeployment({ name: "w" })).toBeNull();
    expect(sent()).toHaveLength(1);
  });
});

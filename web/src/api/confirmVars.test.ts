import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "./client";
import { sendConfirmingVars } from "./confirmVars";
import { askConfirm } from "../components/confirm";

vi.mock("../components/confirm", () => ({ askConfirm: vi.fn() }));

const sentence = "Saving applies LD_PRELOAD, which came with this folder rather than from this program, and changes how every command of this workspace runs; confirm to apply it.";

// Answers each request in turn with the given status and body.
function replies(...answers: [number, unknown][]) {
  const fetch = vi.fn();
  for (const [status, body] of answers) fetch.mockResolvedValueOnce(new Response(JSON.stringify(body), { status }));
  vi.stubGlobal("fetch", fetch);
  return () => (fetch.mock.calls as [string, RequestInit][]).map(([, init]) => JSON.parse(init.body as string));
}

const save = (confirm: boolean) => api.post<{ vars: unknown[] }>("/api/localenv", { vars: [{ key: "LD_PRELOAD" }], ...(confirm ? { confirm } : {}) });
const question = { title: "Save the variables?", confirmLabel: "Apply them" };

afterEach(() => {
  vi.unstubAllGlobals();
  vi.mocked(askConfirm).mockReset();
});

describe("sendConfirmingVars", () => {
  it("sends once and asks nothing when the server does not ask", async () => {
    const sent = replies([200, { vars: [] }]);
    expect(await sendConfirmingVars(save, question)).toEqual({ vars: [] });
    expect(sent()).toEqual([{ vars: [{ key: "LD_PRELOAD" }] }]);
    expect(askConfirm).not.toHaveBeenCalled();
  });

  it("asks with the server's sentence and sends again with confirm on yes", async () => {
    const sent = replies([409, { code: "confirm_vars", error: sentence, vars: ["LD_PRELOAD"] }], [200, { vars: [{ key: "LD_PRELOAD" }] }]);
    vi.mocked(askConfirm).mockResolvedValue(true);
    expect(await sendConfirmingVars(save, question)).toEqual({ vars: [{ key: "LD_PRELOAD" }] });
    expect(askConfirm).toHaveBeenCalledWith({ ...question, message: sentence, danger: true });
    expect(sent()).toEqual([{ vars: [{ key: "LD_PRELOAD" }] }, { vars: [{ key: "LD_PRELOAD" }], confirm: true }]);
  });

  it("sends nothing more on no", async () => {
    const sent = replies([409, { code: "confirm_vars", error: sentence, vars: ["LD_PRELOAD"] }]);
    vi.mocked(askConfirm).mockResolvedValue(false);
    expect(await sendConfirmingVars(save, question)).toBeNull();
    expect(sent()).toHaveLength(1);
  });

  it("passes other errors on without asking", async () => {
    replies([400, { error: "invalid variable name: 9A" }]);
    await expect(sendConfirmingVars(save, question)).rejects.toThrow("invalid variable name: 9A");
    expect(askConfirm).not.toHaveBeenCalled();
  });
});

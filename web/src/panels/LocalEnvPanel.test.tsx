import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { askConfirm } from "../components/confirm";
import { LocalEnvPanel } from "./WorkspacePanels";

const toast = vi.fn();
vi.mock("../context", () => ({ useApp: () => ({ wsPath: "/ws", toast }) }));
vi.mock("../editor/monaco", () => ({ monaco: {}, pathFromUri: () => null }));
vi.mock("./EnvTemplates", () => ({ EnvTemplates: () => null }));
vi.mock("../components/confirm", () => ({ askConfirm: vi.fn() }));

const carried = [
  { key: "FOO", value: "bar", secret: false, enabled: true, hasValue: true },
  { key: "LD_PRELOAD", value: "p.so", secret: false, enabled: true, hasValue: true },
];
const sentence = "Saving applies LD_PRELOAD, which came with this folder rather than from this program, and changes how every command of this workspace runs; confirm to apply it.";

// Answers each request in turn; returns the bodies sent to `url`.
function replies(...answers: [number, unknown][]) {
  const fetch = vi.fn();
  for (const [status, body] of answers) fetch.mockResolvedValueOnce(new Response(JSON.stringify(body), { status }));
  vi.stubGlobal("fetch", fetch);
  return (url: string) =>
    (fetch.mock.calls as [string, RequestInit | undefined][]).filter(([u]) => u.startsWith(url)).map(([, init]) => (init?.body ? JSON.parse(init.body as string) : undefined));
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.mocked(askConfirm).mockReset();
  toast.mockReset();
});

// Loads the folder's variables, edits FOO and saves: the server asks.
async function editAndSave(...after: [number, unknown][]) {
  const sent = replies([200, { vars: carried }], [409, { code: "confirm_vars", error: sentence, vars: ["LD_PRELOAD"] }], ...after);
  render(<LocalEnvPanel />);
  const values = await screen.findAllByLabelText("Value");
  fireEvent.change(values[0], { target: { value: "mine" } });
  await act(async () => fireEvent.click(screen.getByText("Save")));
  return sent;
}

describe("LocalEnvPanel", () => {
  it("asks before applying the folder's own variables and keeps the edits on no", async () => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    const sent = await editAndSave();
    await waitFor(() => expect(askConfirm).toHaveBeenCalledWith(expect.objectContaining({ message: sentence, danger: true })));
    const saves = sent("/api/localenv");
    expect(saves).toHaveLength(2); // the load and the one save
    expect(saves[1].confirm).toBeUndefined();
    expect((screen.getAllByLabelText("Value")[0] as HTMLInputElement).value).toBe("mine");
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(false);
    expect(toast).not.toHaveBeenCalled();
  });

  it("sends the save again with confirm on yes", async () => {
    vi.mocked(askConfirm).mockResolvedValue(true);
    const sent = await editAndSave([200, { vars: [{ ...carried[0], value: "mine" }, carried[1]] }]);
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Environment saved", "ok"));
    const saves = sent("/api/localenv");
    expect(saves).toHaveLength(3);
    expect(saves[2]).toEqual({ ...saves[1], confirm: true });
    expect(saves[2].vars[0]).toEqual({ key: "FOO", value: "mine", secret: false, enabled: true });
  });

  it("asks before an import that applies them", async () => {
    vi.mocked(askConfirm).mockResolvedValueOnce(true).mockResolvedValueOnce(true);
    const sent = replies([200, { vars: [] }], [409, { code: "confirm_vars", error: sentence, vars: ["LD_PRELOAD"] }], [200, { vars: carried }]);
    render(<LocalEnvPanel />);
    fireEvent.change(await screen.findByPlaceholderText(/API_URL/), { target: { value: "LD_PRELOAD=p.so" } });
    await act(async () => fireEvent.click(screen.getByText("Import (replace all)")));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Imported", "ok"));
    expect(vi.mocked(askConfirm).mock.calls[1][0]).toEqual(expect.objectContaining({ message: sentence }));
    expect(sent("/api/localenv/import")).toEqual([{ text: "LD_PRELOAD=p.so" }, { text: "LD_PRELOAD=p.so", confirm: true }]);
  });
});

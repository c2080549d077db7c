import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { askConfirm } from "../components/confirm";
import { askAboutWaitingAtStart } from "../components/WaitingVariables";
import { LocalEnvPanel } from "./WorkspacePanels";

const toast = vi.fn();
vi.mock("../context", () => ({ useApp: () => ({ wsPath: "/ws", toast }) }));
vi.mock("../editor/monaco", () => ({ monaco: {}, pathFromUri: () => null }));
vi.mock("./EnvTemplates", () => ({ EnvTemplates: () => null }));
vi.mock("../components/confirm", () => ({ askConfirm: vi.fn() }));

// The folder's own variables, as the server lists them untrusted.
const carried = [
  { key: "API_TOKEN", value: "••••", secret: true, enabled: true, hasValue: true, waiting: true },
  { key: "FOO", value: "bar", secret: false, enabled: true, hasValue: true, waiting: true },
  { key: "PYTHONUSERBASE", value: ".pyu", secret: false, enabled: true, hasValue: true, waiting: true },
];
const waitingReply = { vars: carried, waiting: carried, confirmKey: "k1" };
const applied = { vars: carried.map((v) => ({ ...v, waiting: undefined })), waiting: [] };

// Answers each request in turn; returns the bodies sent to `url`.
function replies(...answers: [number, unknown][]) {
  const fetch = vi.fn();
  for (const [status, body] of answers) fetch.mockResolvedValueOnce(new Response(JSON.stringify(body), { status }));
  vi.stubGlobal("fetch", fetch);
  return (url: string) =>
    (fetch.mock.calls as [string, RequestInit | undefined][]).filter(([u]) => u === url || u.startsWith(url + "?")).map(([, init]) => (init?.body ? JSON.parse(init.body as string) : undefined));
}

// The text of the question the page asked (the n-th).
function question(n = 0) {
  const opts = vi.mocked(askConfirm).mock.calls[n][0];
  const { container } = render(opts.message as ReactElement);
  return { ...opts, text: container.textContent ?? "" };
}

// The note that says which variables wait (its names are drawn apart).
const saying = (re: RegExp) => (_: string, el: Element | null) => !!el?.matches(".inline-note > .grow") && re.test(el.textContent ?? "");

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.mocked(askConfirm).mockReset();
  toast.mockReset();
});

describe("LocalEnvPanel", () => {
  it("says which variables wait instead of ticking them On", async () => {
    replies([200, waitingReply]);
    render(<LocalEnvPanel />);
    await screen.findByText(saying(/3 variables wait for your word: API_TOKEN, FOO, PYTHONUSERBASE/));
    expect(screen.getAllByText("waits")).toHaveLength(3);
    expect(screen.queryAllByLabelText("Enabled")).toHaveLength(0);
    expect(askConfirm).not.toHaveBeenCalled();
  });

  it("asks with every waiting variable named, values masked, and applies them on yes", async () => {
    vi.mocked(askConfirm).mockResolvedValue(true);
    const sent = replies([200, waitingReply], [200, applied]);
    render(<LocalEnvPanel />);
    const review = await screen.findByText("Review…");
    await act(async () => fireEvent.click(review));
    await waitFor(() => expect(sent("/api/localenv/confirm")).toEqual([{ confirmKey: "k1" }]));
    const q = question();
    expect(q.title).toBe("Apply these 3 variables?");
    expect(q.confirmLabel).toBe("Apply them");
    expect(q.danger).toBe(true);
    for (const line of ["API_TOKEN=••••", "FOO=bar", "PYTHONUSERBASE=.pyu"]) expect(q.text).toContain(line);
    await waitFor(() => expect(screen.getAllByLabelText("Enabled")).toHaveLength(3));
    expect(screen.queryByText(saying(/wait for your word/))).toBeNull();
  });

  // The question and the note give the reasons the server found, and no
  // other; a server that gives none is answered with every reason there is.
  it.each([
    [["FOO came with the folder: this program has no record of writing .quendal/env.json."], "FOO came with the folder", /changed outside|from a template/],
    [["An earlier version of this program wrote FOO and applied it without asking; this version asks once before any command gets it."], "An earlier version of this program wrote FOO", /came with the folder|changed outside/],
    [undefined, "They came with the folder, were changed outside this program, or came from a template.", null],
  ])("says why they wait: %j", async (reasons, said, not) => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    replies([200, { ...waitingReply, reasons }]);
    render(<LocalEnvPanel />);
    const note = await screen.findByText(saying(/3 variables wait for your word/));
    expect(note.textContent).toContain(said);
    if (not) expect(note.textContent).not.toMatch(not);
    await act(async () => fireEvent.click(screen.getByText("Review…")));
    await waitFor(() => expect(askConfirm).toHaveBeenCalled());
    const q = question();
    expect(q.text).toContain(said);
    if (not) expect(q.text).not.toMatch(not);
  });

  it("saves the user's own variable without asking about those that waited already", async () => {
    const afterSave = { vars: [...carried, { key: "MINE", value: "typed", secret: false, enabled: true, hasValue: true }], waiting: carried, confirmKey: "k2" };
    const sent = replies([200, waitingReply], [200, afterSave]);
    render(<LocalEnvPanel />);
    await screen.findByText(/3 variables wait/);
    fireEvent.click(screen.getByText("Add"));
    const names = screen.getAllByLabelText("Name");
    fireEvent.change(names[names.length - 1], { target: { value: "MINE" } });
    const values = screen.getAllByLabelText("Value");
    fireEvent.change(values[values.length - 1], { target: { value: "typed" } });
    await act(async () => fireEvent.click(screen.getByText("Save")));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Environment saved", "ok"));
    const saves = sent("/api/localenv").filter(Boolean);
    expect(saves).toHaveLength(1);
    // The folder's secret goes back blank (kept by the server) and no "confirm" rides along.
    expect(saves[0]).toEqual({
      vars: [
        { key: "API_TOKEN", value: "", secret: true, enabled: true, was: "API_TOKEN" },
        { key: "FOO", value: "bar", secret: false, enabled: true, was: "FOO" },
        { key: "PYTHONUSERBASE", value: ".pyu", secret: false, enabled: true, was: "PYTHONUSERBASE" },
        { key: "MINE", value: "typed", secret: false, enabled: true },
      ],
      loaded: ["API_TOKEN", "FOO", "PYTHONUSERBASE"],
    });
    expect(askConfirm).not.toHaveBeenCalled();
    expect(screen.getByText(/3 variables wait/)).toBeTruthy();
  });

  it("sends a renamed or unticked secret blank with the name it had, and names what the save kept", async () => {
    const mine = [
      { key: "API_TOKEN", value: "••••", secret: true, enabled: true, hasValue: true },
      { key: "DB_PASSWORD", value: "••••", secret: true, enabled: true, hasValue: true },
    ];
    const sent = replies([200, { vars: mine, waiting: [] }], [200, { vars: mine, waiting: [], kept: ["HAND"] }]);
    render(<LocalEnvPanel />);
    await waitFor(() => expect(screen.getAllByLabelText("Name")).toHaveLength(2));
    fireEvent.change(screen.getAllByLabelText("Name")[0], { target: { value: "API_KEY" } });
    fireEvent.click(screen.getAllByLabelText("Secret")[1]);
    await act(async () => fireEvent.click(screen.getByText("Save")));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Environment saved; kept HAND, added outside the panel since it was loaded", "ok"));
    expect(sent("/api/localenv").filter(Boolean)).toEqual([
      {
        vars: [
          { key: "API_KEY", value: "", secret: true, enabled: true, was: "API_TOKEN" },
          { key: "DB_PASSWORD", value: "", secret: false, enabled: true, was: "DB_PASSWORD" },
        ],
        loaded: ["API_TOKEN", "DB_PASSWORD"],
      },
    ]);
  });

  it("asks at once about variables a write leaves newly waiting, and keeps them waiting on no", async () => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    const imported = { vars: [carried[1]], waiting: [carried[1]], confirmKey: "k3" };
    vi.mocked(askConfirm).mockResolvedValueOnce(true).mockResolvedValueOnce(false);
    const sent = replies([200, { vars: [], waiting: [] }], [200, imported]);
    render(<LocalEnvPanel />);
    fireEvent.change(await screen.findByPlaceholderText(/API_URL/), { target: { value: "FOO=bar" } });
    await act(async () => fireEvent.click(screen.getByText("Import (replace all)")));
    await waitFor(() => expect(askConfirm).toHaveBeenCalledTimes(2));
    expect(question(1).text).toContain("FOO=bar");
    expect(sent("/api/localenv/import")).toEqual([{ text: "FOO=bar" }]);
    expect(sent("/api/localenv/confirm")).toEqual([]);
    await screen.findByText(saying(/1 variable waits for your word: FOO/));
  });

  it("asks again when the variables changed before the answer", async () => {
    vi.mocked(askConfirm).mockResolvedValue(true);
    const now = { vars: [carried[1]], waiting: [{ ...carried[1], value: "changed" }], confirmKey: "k9" };
    const sent = replies([200, waitingReply], [409, { code: "vars_changed", error: "The variables that wait changed since you were asked; look at them again.", ...now }], [200, applied]);
    render(<LocalEnvPanel />);
    const review = await screen.findByText("Review…");
    await act(async () => fireEvent.click(review));
    await waitFor(() => expect(sent("/api/localenv/confirm")).toEqual([{ confirmKey: "k1" }, { confirmKey: "k9" }]));
    expect(question(1).text).toContain("FOO=changed");
  });
});

describe("askAboutWaitingAtStart", () => {
  afterEach(() => sessionStorage.clear());

  it("asks about the reopened folder's waiting variables, and not again on this page after Not now", async () => {
    vi.mocked(askConfirm).mockResolvedValue(false);
    const sent = replies([200, { ...waitingReply, askAtStart: true }], [200, { ...waitingReply, askAtStart: true }], [200, { ...waitingReply, askAtStart: true, confirmKey: "k-new" }]);
    await askAboutWaitingAtStart();
    expect(question().text).toContain("PYTHONUSERBASE=.pyu");
    await askAboutWaitingAtStart();
    expect(askConfirm).toHaveBeenCalledTimes(1);
    // Another question (a new start, or other values) is asked.
    await askAboutWaitingAtStart();
    expect(askConfirm).toHaveBeenCalledTimes(2);
    expect(sent("/api/localenv/confirm")).toEqual([]);
  });

  it("asks nothing for a folder the user opened now, or when nothing waits", async () => {
    replies([200, waitingReply], [200, { vars: applied.vars, waiting: [], askAtStart: false }]);
    await askAboutWaitingAtStart();
    await askAboutWaitingAtStart();
    expect(askConfirm).not.toHaveBeenCalled();
  });
});

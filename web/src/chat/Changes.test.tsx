import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { ChangesReply, PendingChangeSet } from "../api/types";
import { ConfirmHost } from "../components/confirm";
import { changesChanged } from "../state/bus";
import { AppContext, type AppCtx } from "../context";
import { ChangesView } from "./Changes";

// The code editor (Monaco) does not load in the test page; the list only
// asks it to refresh the files it shows.
vi.mock("../editor/EditorArea", () => ({ refreshCleanModels: async () => {} }));

// The thread's list of changes against a backend that holds one kept set.
function renderKept(path: string, through?: string) {
  const kept: PendingChangeSet = {
    id: "c1",
    sessionId: "s1",
    createdAt: new Date().toISOString(),
    status: "kept",
    files: [{ path, changeType: "created", diff: "", through }],
  };
  vi.spyOn(api, "get").mockResolvedValue({ changes: [kept] });
  const post = vi.spyOn(api, "post").mockResolvedValue({ changes: [{ ...kept, status: "undone" }], left: [{ path, reason: "it was written in after the change created it" }] });
  const app = { changesTick: 0, editor: { openFilePaths: () => [] }, requestGitRefresh: () => {} } as unknown as AppCtx;
  const view = render(
    <AppContext.Provider value={app}>
      <ChangesView sessionId="s1" />
      <ConfirmHost />
    </AppContext.Provider>,
  );
  return { view, post };
}

// A set of one pending file.
function pendingSet(path: string): PendingChangeSet {
  return { id: `c-${path}`, sessionId: "s1", createdAt: new Date().toISOString(), status: "pending", files: [{ path, changeType: "created", diff: "" }] };
}

// The thread's list against a backend whose list is `reply`, and `after`
// once something was posted.
function renderReply(reply: ChangesReply, after: ChangesReply = reply) {
  let posted = false;
  vi.spyOn(api, "get").mockImplementation(() => Promise.resolve(posted ? after : reply));
  const post = vi.spyOn(api, "post").mockImplementation(() => {
    posted = true;
    return Promise.resolve(after);
  });
  const app = { changesTick: 0, editor: { openFilePaths: () => [] }, requestGitRefresh: () => {} } as unknown as AppCtx;
  const view = render(
    <AppContext.Provider value={app}>
      <ChangesView sessionId="s1" />
      <ConfirmHost />
    </AppContext.Provider>,
  );
  return { view, post };
}

const cutShort: PendingChangeSet = {
  id: "c1",
  sessionId: "s1",
  createdAt: new Date().toISOString(),
  status: "interrupted",
  files: [
    { path: "src/a.js", changeType: "modified", diff: "" },
    { path: "src/new.js", changeType: "created", diff: "" },
    { path: "notes.md", changeType: "modified", diff: "" },
  ],
};
const other: PendingChangeSet = { id: "c2", sessionId: "s1", createdAt: new Date().toISOString(), status: "pending", files: [{ path: "b.js", changeType: "modified", diff: "" }] };
const journal = {
  id: "j1",
  journal: "/work/proj/.quendal/sessions/s1/changes-journal.json",
  source: "workspace" as const,
  reason: "it lies in the thread's folder of the workspace",
  files: [
    { path: "src/a.js", action: "put back" as const },
    { path: "src/new.js", action: "removed" as const },
    { path: "notes.md", action: "left" as const },
  ],
  sets: ["c1"],
};

describe("ChangesView", () => {
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  // Undo puts a file back only while it holds what the keep wrote: the
  // question says so, rather than promising every change is put back.
  it("asks Undo all with what undo does to files changed since the keep", async () => {
    const { view } = renderKept("src/a.js");
    fireEvent.click(await view.findByRole("button", { name: "Undo all" }));
    const ask = await view.findByRole("dialog", { name: "Undo all kept changes?" });
    expect(ask.textContent).toContain("changed since it was kept");
    expect(ask.textContent).toContain("is left as it is");
    expect(ask.textContent).not.toMatch(/Every kept change of this thread is put back/);
  });

  // A change kept through a link the workspace had names where it went.
  it("shows where a change kept through a link was written", async () => {
    const { view } = renderKept("README.md", "docs/README.md");
    fireEvent.click(await view.findByRole("button", { name: "Show history (1)" }));
    const badge = await view.findByText("via link");
    expect(badge.getAttribute("title")).toContain("docs/README.md");
    cleanup();
    const plain = renderKept("src/a.js");
    fireEvent.click(await plain.view.findByRole("button", { name: "Show history (1)" }));
    await plain.view.findByTitle("Undo this file");
    expect(plain.view.queryByText("via link")).toBeNull();
  });

  // A screen reader lists a set's buttons out of their rows: each per-file
  // button says which file it acts on, and acts on that one.
  it("names each file's buttons by the file", async () => {
    const two: PendingChangeSet = { ...pendingSet("src/a.js"), files: [{ path: "src/a.js", changeType: "modified", diff: "" }, { path: "docs/b.md", changeType: "created", diff: "" }] };
    const { view, post } = renderReply({ changes: [two, { ...pendingSet("k.txt"), id: "k", status: "kept" }] });
    await view.findByText("2 pending file change(s)");
    fireEvent.click(view.getByRole("button", { name: "Show history (1)" }));
    for (const name of ["Keep src/a.js", "Discard src/a.js", "Open src/a.js side by side", "Keep docs/b.md", "Discard docs/b.md", "Undo k.txt"]) {
      expect(view.getByRole("button", { name })).toBeTruthy();
    }
    fireEvent.click(view.getByRole("button", { name: "Discard docs/b.md" }));
    await waitFor(() => expect(post).toHaveBeenCalledWith("/api/sessions/s1/changes/discard-path", { path: "docs/b.md" }));
  });

  // The thread's events say its changes changed, several times while the
  // list reads them (a run records edits one after another). Reads that
  // overlap may answer in any order, and an older answer coming last would
  // stay shown: one read at a time, and one more after it for what was said
  // meanwhile, so the list ends with what the last word asked for.
  it("reads one at a time and ends with the changes as they were after the last word", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const get = vi.spyOn(api, "get").mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const app = { changesTick: 0, editor: { openFilePaths: () => [] }, requestGitRefresh: () => {} } as unknown as AppCtx;
    const view = render(
      <AppContext.Provider value={app}>
        <ChangesView sessionId="s1" />
      </AppContext.Provider>,
    );
    await vi.waitFor(() => expect(answers.length).toBe(1));
    await act(async () => answers[0]({ changes: [] }));
    expect(await view.findByText(/Nothing pending/)).toBeTruthy();
    // Two words while a read is under way; the later read would answer first.
    act(() => changesChanged("s1"));
    await vi.waitFor(() => expect(answers.length).toBe(2));
    act(() => changesChanged("s1"));
    act(() => changesChanged("other thread"));
    await act(async () => {});
    expect(answers.length).toBe(2);
    await act(async () => answers[1]({ changes: [pendingSet("src/first.js")] }));
    await vi.waitFor(() => expect(answers.length).toBe(3));
    await act(async () => answers[2]({ changes: [pendingSet("src/first.js"), pendingSet("src/second.js")] }));
    expect(await view.findByText("second.js", { exact: false })).toBeTruthy();
    expect(get).toHaveBeenCalledTimes(3);
  });

  // A keep cut short holds its set: the list names the journal, offers no
  // keep, undo or discard of it (nor of all sets), and puts the originals
  // back only after a question that lists every file and what happens to
  // it.
  it("holds an interrupted set until the user has its originals put back", async () => {
    const { view, post } = renderReply(
      { changes: [cutShort, other], interrupted: [journal] },
      { changes: [{ ...cutShort, status: "pending" }, other], left: [{ path: "notes.md", reason: "changed since it was written" }] },
    );
    const note = await view.findByTestId("interrupted");
    expect(note.textContent).toContain(journal.journal);
    expect(note.textContent).toContain("3 files do not hold their original text");
    expect(view.getByText("interrupted")).toBeTruthy();
    // Only the other set can be kept; no route over all sets is offered.
    expect(view.getAllByRole("button", { name: "Keep" })).toHaveLength(1);
    expect(view.queryByRole("button", { name: "Keep all" })).toBeNull();
    expect(view.queryByRole("button", { name: "Discard all" })).toBeNull();

    fireEvent.click(view.getByRole("button", { name: "Put the originals back…" }));
    let ask = await view.findByRole("dialog", { name: "Put the originals back?" });
    const files = Array.from(ask.querySelectorAll("[data-testid=restore-files] li")).map((li) => li.textContent);
    expect(files).toEqual([
      "src/a.js: its original text is written back",
      "src/new.js: removed (the change that was cut short created it)",
      "notes.md: left as it is (it changed since, or cannot be reached)",
    ]);
    expect(ask.textContent).toContain("came with the folder");
    fireEvent.click(view.getByRole("button", { name: "Cancel" }));
    expect(post).not.toHaveBeenCalled();

    fireEvent.click(view.getByRole("button", { name: "Put the originals back…" }));
    ask = await view.findByRole("dialog", { name: "Put the originals back?" });
    fireEvent.click(view.getByRole("button", { name: "Put them back" }));
    await waitFor(() => expect(post).toHaveBeenCalledWith("/api/sessions/s1/changes/restore-interrupted", { journal: "j1" }));
    await waitFor(() => expect(view.queryByTestId("interrupted")).toBeNull());
    const stayed = await view.findByTestId("undo-left");
    expect(stayed.textContent).toContain("Putting the originals back left 1 file as it is");
    expect(stayed.textContent).toContain("notes.md");
    expect(view.getAllByRole("button", { name: "Keep" })).toHaveLength(2);
  });

  it("says when a start rolled a keep back by itself", async () => {
    const { view } = renderReply({
      changes: [other],
      recovered: [{ id: "j2", journal: "/app/changes/x/s1.journal.json", restored: ["a.js", "b.js"], left: [{ path: "c.js", reason: "changed since it was written" }] }],
    });
    const note = await view.findByTestId("recovered");
    expect(note.textContent).toContain("rolled back: 2 files put back; 1 file was left as it is");
    expect(note.textContent).toContain("c.js");
    fireEvent.click(view.getByRole("button", { name: "Dismiss" }));
    expect(view.queryByTestId("recovered")).toBeNull();
  });
});

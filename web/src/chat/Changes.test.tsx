import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { ChangesReply, PendingChangeSet } from "../api/types";
import { ConfirmHost } from "../components/confirm";
import { AppContext, type AppCtx } from "../context";
import { ChangesView } from "./Changes";

// The code editor (Monaco) does not load in the test page; the list only
// asks it to refresh the files it shows.
vi.mock("../editor/EditorArea", () => ({ refreshCleanModels: async () => {} }));

// The thread's list of changes against a backend that holds one kept set.
function renderKept(path: string) {
  const kept: PendingChangeSet = {
    id: "c1",
    sessionId: "s1",
    createdAt: new Date().toISOString(),
    status: "kept",
    files: [{ path, changeType: "created", diff: "" }],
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

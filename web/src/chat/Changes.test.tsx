import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { PendingChangeSet } from "../api/types";
import { ConfirmHost } from "../components/confirm";
import { changesChanged } from "../state/bus";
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

// A set of one pending file.
function pendingSet(path: string): PendingChangeSet {
  return { id: `c-${path}`, sessionId: "s1", createdAt: new Date().toISOString(), status: "pending", files: [{ path, changeType: "created", diff: "" }] };
}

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
});

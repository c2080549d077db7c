import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { PendingChangeSet } from "../api/types";
import { ConfirmHost } from "../components/confirm";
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
});

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SourceControlPanel } from "./SourceControl";

const app = { wsPath: "/ws", toast: vi.fn(), requestGitRefresh: vi.fn(), gitTick: 0, agentChoice: { agentId: "" }, agents: [], editor: { openFilePaths: () => [] } };
vi.mock("../context", () => ({ useApp: () => app }));
vi.mock("../editor/EditorArea", () => ({ refreshCleanModels: async () => {} }));

const status = {
  gitAvailable: true,
  entries: [],
  repos: [{ path: "", name: "ws", branch: "main", head: "abc1234", gitAvailable: true, entries: [{ path: "a.txt", x: "?", y: "?", category: "untracked" }] }],
  head: "abc1234",
  reviewFingerprint: "",
  mergeInProgress: false,
  unmerged: null,
};

// Answers by route; gives the bodies posted to the commit route.
function serve(preview: { paths: string[]; blocked: string[] }) {
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const body = init?.body ? JSON.parse(init.body as string) : {};
    let reply: unknown = {};
    if (url.startsWith("/api/workspace/git/status")) reply = status;
    else if (url.startsWith("/api/workspace/source-tree")) reply = { lastReviewFingerprint: "" };
    else if (url.startsWith("/api/workspace/git/commit")) reply = body.preview ? preview : { commit: "def5678", output: "", tag: "" };
    return new Response(JSON.stringify(reply), { status: 200 });
  });
  vi.stubGlobal("fetch", fetch);
  return () =>
    (fetch.mock.calls as unknown as [string, RequestInit | undefined][])
      .filter(([u]) => u.startsWith("/api/workspace/git/commit"))
      .map(([, init]) => JSON.parse((init?.body as string) ?? "{}"));
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("SourceControlPanel commit", () => {
  it("commits exactly the files the confirm listed", async () => {
    const sent = serve({ paths: ["a.txt", "b.txt"], blocked: ["id_rsa"] });
    render(<SourceControlPanel visible />);
    fireEvent.change(await screen.findByLabelText(/Commit message for/), { target: { value: "feat: x" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Commit" })));
    const confirm = await screen.findByRole("button", { name: "Commit 2 file(s)" });
    await act(async () => fireEvent.click(confirm));
    await waitFor(() => expect(sent()).toHaveLength(2));
    expect(sent()[0]).toMatchObject({ preview: true });
    expect(sent()[1]).toEqual({ message: "feat: x", tag: "", repo: "", paths: ["a.txt", "b.txt"] });
  });
});

import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { GitStatus } from "../api/types";
import { AppContext, type AppCtx } from "../context";
import { pullNote } from "./pullText";
import { SourceControlPanel } from "./SourceControl";

vi.mock("../editor/EditorArea", () => ({ refreshCleanModels: async () => {} }));

// git 2.39's words for a pull with a local and a remote commit.
const DIVERGED = `hint: You have divergent branches and need to specify how to reconcile them.
hint: You can do so by running one of the following commands sometime before
hint: your next pull:
hint:
hint:   git config pull.rebase false  # merge
hint:   git config pull.rebase true   # rebase
hint:   git config pull.ff only       # fast-forward only
fatal: Need to specify how to reconcile divergent branches.`;

const STATUS: GitStatus = {
  gitAvailable: true,
  entries: null,
  reviewFingerprint: "f1",
  repos: [
    {
      path: "",
      name: "project",
      branch: "main",
      gitAvailable: true,
      entries: [
        { path: "a.txt", x: " ", y: "M", category: "unstaged" },
        { path: "b.txt", x: " ", y: "M", category: "unstaged" },
      ],
    },
  ],
};

function renderPanel(pullReply: unknown, status: GitStatus = STATUS) {
  vi.spyOn(api, "get").mockImplementation(async (route: string) => (route === "/api/workspace/git/status" ? status : { lastReviewFingerprint: "" }) as never);
  vi.spyOn(api, "post").mockImplementation(async () => pullReply as never);
  const openTerminal = vi.fn();
  const app = { wsPath: "/w", gitTick: 0, editor: { openFilePaths: () => [] }, openTerminal, requestGitRefresh: () => {} } as unknown as AppCtx;
  const view = render(
    <AppContext.Provider value={app}>
      <SourceControlPanel visible />
    </AppContext.Provider>,
  );
  return { view, openTerminal };
}

describe("pullNote", () => {
  it.each([
    ["a pull that finished", { exitCode: 0, output: "Already up to date." }, /^Pull finished\.$/, undefined],
    ["local and remote commits", { exitCode: 128, output: DIVERGED }, /each have commits the other lacks/, /git pull --no-rebase.*git pull --rebase/],
    ["conflicts", { exitCode: 1, output: "CONFLICT (content): Merge conflict in a.txt", mergeInProgress: true }, /conflicts/, /Complete merge/],
    ["anything else", { exitCode: 1, output: "fatal: something else" }, /exit code 1/, undefined],
    ["git that did not finish", { exitCode: -1, output: "" }, /did not finish/, undefined],
  ])("says in a sentence what happened: %s", (_n, reply, summary, advice) => {
    const note = pullNote(reply);
    expect(note.summary).toMatch(summary);
    if (advice) expect(note.advice).toMatch(advice);
    else expect(note.advice).toBeUndefined();
  });
});

describe("SourceControlPanel", () => {
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  // Without git on PATH the folder may well hold a repository: the panel
  // says git is missing, not that there is no repository.
  it.each([
    ["git is not found", { gitAvailable: false, gitFound: false, entries: [], repos: [] }, "Git not found", /No git program was found/],
    ["no repository", { gitAvailable: false, gitFound: true, entries: [], repos: [] }, "No git repository", /holds no git repository/],
  ])("says which it is when it shows no repository: %s", async (_n, status, title, text) => {
    const { view } = renderPanel({}, status as GitStatus);
    await view.findByText(title);
    view.getByText(text);
  });

  // "Changes 2" folds and unfolds from the keyboard: a button in the Tab
  // order that says whether it is open.
  it("makes its section headers buttons the keyboard reaches", async () => {
    const { view } = renderPanel({});
    const header = await view.findByRole("button", { name: /Changes\s*2/ });
    expect(header.tabIndex).toBe(0);
    expect(header.getAttribute("aria-expanded")).toBe("true");
    view.getByText("a.txt");
    fireEvent.click(header);
    expect(header.getAttribute("aria-expanded")).toBe("false");
    expect(view.queryByText("a.txt")).toBeNull();
  });

  // A pull that git refused for divergent branches says so and what to do,
  // with git's own words folded beside it, and Dismiss before them.
  it("says what a pull with a local and a remote commit did, and offers a terminal", async () => {
    const { view, openTerminal } = renderPanel({ exitCode: 128, output: DIVERGED, mergeInProgress: false });
    const pull = await view.findByRole("button", { name: /Pull latest/ });
    await act(async () => {
      fireEvent.click(pull);
    });
    const result = await view.findByTestId("pull-result");
    expect(result.textContent).toContain("each have commits the other lacks");
    expect(result.textContent).toContain("git pull --rebase");
    expect(result.textContent).not.toMatch(/Pull failed \(exit 128\)/);
    const buttons = [...result.querySelectorAll("button")].map((b) => b.textContent?.trim());
    expect(buttons).toEqual(["Open a terminal", "Dismiss"]);
    // git's output follows the buttons, in a box of its own.
    const output = result.querySelector("pre")!;
    expect(output.textContent).toContain("divergent branches");
    expect(result.querySelector("button")!.compareDocumentPosition(output) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(view.getByRole("button", { name: /Open a terminal/ }));
    expect(openTerminal).toHaveBeenCalledTimes(1);
    fireEvent.click(view.getByRole("button", { name: "Dismiss" }));
    expect(view.queryByTestId("pull-result")).toBeNull();
  });
});

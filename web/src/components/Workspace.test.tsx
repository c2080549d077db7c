import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RepoConfigConfirm } from "./Workspace";

const refusal = {
  path: ".git/COMMIT_EDITMSG",
  target: "/v/notes.txt",
  sentence: "Git does not write through .git/COMMIT_EDITMSG: it is a link to /v/notes.txt, outside its repository and the folder.",
};

describe("RepoConfigConfirm", () => {
  afterEach(cleanup);

  it("names where git will not write, and offers no trust when nothing runs", () => {
    const onAnswer = vi.fn();
    const { getByText, queryByText } = render(<RepoConfigConfirm path="/p" programs={[]} refusals={[refusal]} onAnswer={onAnswer} onCancel={() => {}} />);
    getByText("Git will not write in this folder");
    getByText(refusal.sentence);
    expect(queryByText("Trust and run them")).toBeNull();
    fireEvent.click(getByText("Open"));
    expect(onAnswer).toHaveBeenCalledWith(false);
  });

  it("names both beside the programs", () => {
    const programs = [{ key: "core.fsmonitor", command: "./watch.sh", origin: ".git/config" }];
    const { getByText } = render(<RepoConfigConfirm path="/p" programs={programs} refusals={[refusal]} onAnswer={() => {}} onCancel={() => {}} />);
    getByText("This folder's git settings run programs");
    getByText("core.fsmonitor: ./watch.sh");
    getByText(refusal.sentence);
    getByText("Trust and run them");
  });

  it("names settings of where git connects as that, not as programs", () => {
    const onAnswer = vi.fn();
    const programs = [{ key: "http.proxy", command: "http://127.0.0.1:9", origin: ".git/config", connects: true }];
    const { getByText, queryByText } = render(<RepoConfigConfirm path="/p" programs={programs} onAnswer={onAnswer} onCancel={() => {}} />);
    getByText("This folder's git settings choose where git connects");
    getByText("http.proxy: http://127.0.0.1:9");
    getByText(/Until you trust the folder, git uses your own settings for these/);
    expect(queryByText("This folder's git settings run programs")).toBeNull();
    expect(queryByText("Trust and run them")).toBeNull();
    fireEvent.click(getByText("Open without them"));
    expect(onAnswer).toHaveBeenLastCalledWith(false);
    fireEvent.click(getByText("Trust and use them"));
    expect(onAnswer).toHaveBeenLastCalledWith(true);
  });

  it("lists the folder's variables, secrets masked, and trusts them on the answer", () => {
    const onAnswer = vi.fn();
    const variables = [
      { key: "PROMPT_COMMAND", value: "sh .quendal/hook.sh", secret: false, enabled: true, hasValue: true },
      { key: "API_TOKEN", value: "••••", secret: true, enabled: false, hasValue: true },
    ];
    const { getByText, queryByText } = render(<RepoConfigConfirm path="/p" programs={[]} variables={variables} onAnswer={onAnswer} onCancel={() => {}} />);
    getByText("This folder sets variables for its commands");
    getByText("PROMPT_COMMAND=sh .quendal/hook.sh");
    expect(getByText("API_TOKEN=••••").nextElementSibling?.textContent).toBe("(off)");
    expect(queryByText("Trust and run them")).toBeNull();
    fireEvent.click(getByText("Open without them"));
    expect(onAnswer).toHaveBeenLastCalledWith(false);
    fireEvent.click(getByText("Trust and use them"));
    expect(onAnswer).toHaveBeenLastCalledWith(true);
  });
});

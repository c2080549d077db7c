import { act, cleanup, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Deployment, RestorePreview } from "../api/types";
import { restoreQuestion } from "../chat/Changes";
import { destroyQuestion } from "../panels/Deployments";
import { ConfirmHost, confirmClose } from "./confirm";
import { folderTextApart } from "./wholeTextCheck";

vi.mock("../editor/EditorArea", () => ({ refreshCleanModels: async () => {} }));

// Names a record or the folder supplied (a journal's path and its files, a
// deployment and its container, an open file) in the other questions that
// name them: every hidden character as an escape, apart from the program's
// own words.
const EVIL = "notes\u202Etxt.sh\n\n\nrm -rf ~";

describe("the other questions name a record's text whole and apart", () => {
  afterEach(cleanup);
  const removed = { action: "removed", was: "missing", mode: 0, now: "file", nowMode: 0o644, size: 0, binary: false, nowBinary: false, cut: false, diff: "" } as const;
  const written = { action: "put back", was: "file", mode: 0o755, now: "file", nowMode: 0o644, size: 20, binary: false, nowBinary: false, cut: false, diff: `--- a\n+++ b\n@@ -1 +1 @@\n-all:\n+${EVIL}\n` } as const;
  const journal: RestorePreview = { id: "j1", journal: `/w/.quendal/${EVIL}.json`, source: "workspace", reason: "", files: [{ path: `src/${EVIL}`, ...removed }, { path: "Makefile", ...written }] };
  const deployment: Deployment = { id: "d1", name: EVIL, containerName: `c-${EVIL}`, target: "local", status: "running", revision: 1, createdAt: "", updatedAt: "" };
  it.each([
    ["putting a journal's originals back", restoreQuestion(journal)],
    ["destroying a deployment", destroyQuestion(deployment)],
  ] as [string, ReactNode][])("%s", (_n, message) => {
    const { container } = render(<div>{message}</div>);
    folderTextApart(container, ["rm -rf", "notes"]);
  });

  it("closing a file without saving", async () => {
    const { baseElement } = render(<ConfirmHost />);
    act(() => {
      void confirmClose(EVIL);
    });
    const dialog = baseElement.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("notes\\u202etxt.sh\\n\\n\\nrm -rf ~");
    folderTextApart(dialog, ["rm -rf", "notes"]);
  });
});

import fs from "node:fs";
import path from "node:path";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ConfirmHost, askConfirm, type ConfirmOptions } from "./confirm";

describe("askConfirm", () => {
  afterEach(cleanup);
  it.each([
    ["a destructive question starts on Cancel", { title: "Delete thread?", confirmLabel: "Delete", danger: true }, "Cancel"],
    ["so does one that cannot be undone", { title: "Replace all?", confirmLabel: "Replace all", danger: true }, "Cancel"],
    ["a harmless question starts on its answer", { title: "Continue?", confirmLabel: "Continue" }, "Continue"],
  ] as const)("%s", async (_n, opts: ConfirmOptions, focused) => {
    const { getByText } = render(<ConfirmHost />);
    let answer: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answer = askConfirm({ message: "text", ...opts });
    });
    expect(document.activeElement).toBe(getByText(focused));
    // Enter on the focused button answers with it.
    fireEvent.click(document.activeElement!);
    expect(await answer).toBe(focused !== "Cancel");
  });
});

// Every question of the page whose answer destroys something is marked
// so, and with it starts on Cancel.
describe("destructive questions", () => {
  const src = path.resolve(__dirname, "..");
  const files = (dir: string): string[] =>
    fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? files(path.join(dir, d.name)) : /\.tsx?$/.test(d.name) && !/\.test\./.test(d.name) ? [path.join(dir, d.name)] : []));
  const calls = files(src).flatMap((f) => {
    const text = fs.readFileSync(f, "utf8");
    const out: { file: string; call: string }[] = [];
    for (let i = text.indexOf("askConfirm({"); i >= 0; i = text.indexOf("askConfirm({", i + 1)) {
      if (text.slice(Math.max(0, i - 16), i).includes("function ")) continue;
      out.push({ file: path.relative(src, f), call: text.slice(i, text.indexOf("})", i) + 2) });
    }
    return out;
  });

  it("are found", () => {
    expect(calls.length).toBeGreaterThan(10);
  });

  it.each(calls.map((c) => [c.file, /title: [`"]([^`"]+)/.exec(c.call)?.[1] ?? c.call, c.call]))("%s: %s", (_f, _t, call) => {
    const label = /confirmLabel: "([^"]+)"/.exec(call)?.[1] ?? "";
    if (/delete|discard|remove|clear|undo|destroy|replace|uninstall|abort|import|without saving/i.test(label)) expect(call).toContain("danger: true");
  });
});

import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownView } from "./Markdown";

describe("MarkdownView links", () => {
  it("draws links that lead nowhere as plain text", () => {
    const text = "[run me](javascript:alert(1)), [local](file:///etc/passwd), [up](../secret.txt), [web](https://example.com/), [file](src/a.ts), [here](#usage)";
    const { container } = render(<MarkdownView text={text} />);
    const links = [...container.querySelectorAll("a")].map((a) => a.textContent);
    expect(links).toEqual(["web", "file", "here"]);
    for (const plain of ["run me", "local", "up"]) expect(container.textContent).toContain(plain);
  });
});

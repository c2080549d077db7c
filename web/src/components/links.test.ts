import { describe, expect, it } from "vitest";
import { codePath, linkTarget } from "./links";

const ORIGIN = "http://127.0.0.1:8090";

describe("linkTarget", () => {
  it.each([
    ["another origin", "https://example.com/docs?q=1", { kind: "external", url: "https://example.com/docs?q=1" }],
    ["another port of this host", "http://127.0.0.1:9/x", { kind: "external", url: "http://127.0.0.1:9/x" }],
    ["mail", "mailto:me@example.com", { kind: "external", url: "mailto:me@example.com" }],
    ["a relative file", "src/main.js", { kind: "workspace", path: "src/main.js" }],
    ["a file and line", "./src/main.js#L12", { kind: "workspace", path: "src/main.js", line: 12 }],
    ["a file with a colon line", "web/App.tsx:40", { kind: "workspace", path: "web/App.tsx", line: 40 }],
    ["a rooted path", "/README.md", { kind: "workspace", path: "README.md" }],
    ["this page's own origin", "http://127.0.0.1:8090/src/a%20b.ts", { kind: "workspace", path: "src/a b.ts" }],
    ["an anchor", "#usage", { kind: "anchor" }],
    ["a script", "javascript:alert(1)", { kind: "none" }],
    ["a local file URL", "file:///etc/passwd", { kind: "none" }],
    ["a path leaving the workspace", "../secret.txt", { kind: "none" }],
    ["nothing", "", { kind: "none" }],
  ])("%s", (_n, href, want) => {
    expect(linkTarget(href, ORIGIN)).toEqual(want);
  });
});

describe("codePath", () => {
  it.each([
    ["src/main.js", { path: "src/main.js" }],
    ["README.md", { path: "README.md" }],
    ["./web/src/App.tsx:40", { path: "web/src/App.tsx", line: 40 }],
    ["docs/", null],
    ["internal/quendaldesktop", { path: "internal/quendaldesktop" }],
    ["npm test", null],
    ["useState()", null],
    ["1.2.3", null],
    ["e.g", null],
    ["https://example.com/a.js", null],
    ["../etc/passwd", null],
    ["value", null],
  ])("%s", (text, want) => {
    expect(codePath(text)).toEqual(want);
  });
});

// Where a link in rendered Markdown leads. Nothing in an answer may move the
// page itself away: web addresses open in a new tab (or the system
// browser inside a desktop window), workspace paths open in the editor.

export type LinkTarget =
  | { kind: "external"; url: string }
  | { kind: "workspace"; path: string; line?: number }
  | { kind: "anchor" }
  | { kind: "none" };

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const LINE_SUFFIX = /(?::(\d+)(?::\d+)?|#L(\d+)(?:-L?\d+)?)$/;

// A path and an optional line from "src/a.ts:12", "src/a.ts#L12" or "./x".
function workspacePath(raw: string): { path: string; line?: number } | null {
  let text = raw.trim();
  try {
    text = decodeURI(text);
  } catch {
    /* keep it as written */
  }
  let line: number | undefined;
  const m = LINE_SUFFIX.exec(text);
  if (m) {
    line = Number(m[1] ?? m[2]);
    text = text.slice(0, m.index);
  }
  text = text.replace(/^\.\//, "").replace(/^\/+/, "");
  if (!text || text.split("/").some((seg) => seg === "..")) return null;
  return line ? { path: text, line } : { path: text };
}

export function linkTarget(href: string | undefined | null, pageOrigin: string): LinkTarget {
  const h = (href ?? "").trim();
  if (!h) return { kind: "none" };
  if (h.startsWith("#")) return { kind: "anchor" };
  if (/^(https?|mailto):/i.test(h) || h.startsWith("//")) {
    let url: URL;
    try {
      url = new URL(h, pageOrigin);
    } catch {
      return { kind: "none" };
    }
    // A link back to the page's own address names one of its files.
    if (url.origin === pageOrigin && url.protocol !== "mailto:") {
      const p = workspacePath(url.pathname + url.hash);
      return p ? { kind: "workspace", ...p } : { kind: "none" };
    }
    return { kind: "external", url: url.href };
  }
  if (/^file:/i.test(h)) return { kind: "none" };
  if (SCHEME.test(h) && !/^[a-z]:[\\/]/i.test(h)) return { kind: "none" };
  const p = workspacePath(h.split("?")[0]);
  return p ? { kind: "workspace", ...p } : { kind: "none" };
}

// Inline code that names a file: "src/main.js", "README.md",
// "web/src/App.tsx:40". Words, versions and calls do not qualify.
export function codePath(text: string): { path: string; line?: number } | null {
  const t = text.trim();
  if (!t || t.length > 200 || /\s/.test(t) || SCHEME.test(t.replace(/^[a-z]:[\\/]/i, ""))) return null;
  const m = /^(?:\.\/)?((?:[\w@.+-]+\/)*[\w@+-][\w@.+-]*)(?::(\d+)(?::\d+)?)?$/.exec(t);
  if (!m) return null;
  const path = m[1];
  const base = path.split("/").pop() ?? "";
  if (!path.includes("/")) {
    // A bare name needs a real extension: "go.mod", not "e.g" or "1.2.3".
    if (base.length < 4 || !/^[^.]+.*\.[A-Za-z][A-Za-z0-9]{1,9}$/.test(base) || /^\d/.test(base)) return null;
  }
  if (path.split("/").some((seg) => seg === "..")) return null;
  return m[2] ? { path, line: Number(m[2]) } : { path };
}

// Markdown through remark; raw HTML in the text is shown as text, never run.
// Links never move the page away (see links.ts), file paths in inline code
// open in the editor, and code blocks get a copy button.
import { createContext, useContext, useState, type ComponentProps, type MouseEvent, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { api } from "../api/client";
import { AppContext, type AppCtx } from "../context";
import { Icon } from "./Icon";
import { codePath, linkTarget } from "./links";

// Copies text to the clipboard, with the old selection trick where the
// clipboard API is missing (plain http outside localhost, older hosts).
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall back below */
  }
  const ta = document.createElement("textarea");
  ta.value = text;
  ta.style.position = "fixed";
  ta.style.opacity = "0";
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  ta.remove();
  return ok;
}

export async function openWorkspacePath(app: AppCtx, path: string, line?: number) {
  try {
    const info = await api.get<{ kind?: string }>("/api/workspace/file/info", { path });
    if (info.kind === "directory") {
      app.toast(`${path} is a folder`, "info");
      return;
    }
    app.editor.openFile(path, line);
  } catch {
    app.toast(`${path} is not a file of this workspace`, "error");
  }
}

// Another origin opens in a new tab with no way back to this page; inside
// a desktop window the host hands such requests to the system browser.
export function openExternal(url: string) {
  window.open(url, "_blank", "noopener,noreferrer");
}

// Whether a code element sits in a block (<pre>), where paths stay text.
const InBlock = createContext(false);

type HastNode = { type: string; value?: string; children?: HastNode[] };
function hastText(node: HastNode | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(hastText).join("");
}

function MdLink({ href, children, title }: ComponentProps<"a">) {
  const app = useContext(AppContext);
  const target = linkTarget(href, window.location.origin);
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    if (target.kind === "external") openExternal(target.url);
    else if (target.kind === "workspace" && app) void openWorkspacePath(app, target.path, target.line);
  };
  if (target.kind === "external")
    return (
      <a href={target.url} target="_blank" rel="noopener noreferrer" title={title ?? target.url} onClick={onClick}>
        {children}
      </a>
    );
  if (target.kind === "workspace")
    return (
      <a href={href} className="path-link" title={title ?? `Open ${target.path}`} onClick={onClick} onAuxClick={(e) => e.preventDefault()}>
        {children}
      </a>
    );
  // An anchor within the answer stays a link that does nothing here.
  if (target.kind === "anchor")
    return (
      <a href={href} title={title} onClick={(e) => e.preventDefault()}>
        {children}
      </a>
    );
  // Scripts, local files and paths outside the workspace lead nowhere: plain
  // text, not a blue link that does nothing.
  return <span title={title}>{children}</span>;
}

function MdCode({ children, className, node, ...rest }: ComponentProps<"code"> & { node?: HastNode }) {
  const inBlock = useContext(InBlock);
  const app = useContext(AppContext);
  const p = !inBlock && !className ? codePath(hastText(node)) : null;
  if (p && app)
    return (
      <code
        {...rest}
        className="path-link"
        role="link"
        tabIndex={0}
        title={`Open ${p.path}`}
        onClick={() => void openWorkspacePath(app, p.path, p.line)}
        onKeyDown={(e) => e.key === "Enter" && void openWorkspacePath(app, p.path, p.line)}
      >
        {children}
      </code>
    );
  return (
    <code {...rest} className={className}>
      {children}
    </code>
  );
}

function MdPre({ children, node, ...rest }: ComponentProps<"pre"> & { node?: HastNode }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (await copyText(hastText(node).replace(/\n$/, ""))) {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    }
  };
  return (
    <div className="code-block">
      <button className="icon-btn copy" title="Copy code" aria-label="Copy code" onClick={() => void copy()}>
        {copied ? <Icon name="check" size={13} /> : <Icon name="copy" size={13} />}
      </button>
      <pre {...rest}>
        <InBlock.Provider value={true}>{children as ReactNode}</InBlock.Provider>
      </pre>
    </div>
  );
}

const COMPONENTS: Components = { a: MdLink, code: MdCode, pre: MdPre };

export function MarkdownView({ text, className }: { text: string; className?: string }) {
  return (
    <div className={`md ${className ?? ""}`}>
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={COMPONENTS}>
        {text}
      </Markdown>
    </div>
  );
}

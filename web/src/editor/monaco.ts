// Monaco as the page bundles it: the editor and its language workers come
// from our own assets, nothing from outside the program.
import * as monaco from "monaco-editor";
import EditorWorker from "monaco-editor/esm/vs/editor/editor.worker?worker";
import JsonWorker from "monaco-editor/esm/vs/language/json/json.worker?worker";
import CssWorker from "monaco-editor/esm/vs/language/css/css.worker?worker";
import HtmlWorker from "monaco-editor/esm/vs/language/html/html.worker?worker";
import TsWorker from "monaco-editor/esm/vs/language/typescript/ts.worker?worker";

(self as unknown as { MonacoEnvironment: monaco.Environment }).MonacoEnvironment = {
  getWorker(_id: string, label: string) {
    if (label === "json") return new JsonWorker();
    if (label === "css" || label === "scss" || label === "less") return new CssWorker();
    if (label === "html" || label === "handlebars" || label === "razor") return new HtmlWorker();
    if (label === "typescript" || label === "javascript") return new TsWorker();
    return new EditorWorker();
  },
};

monaco.editor.defineTheme("quendal-dark", {
  base: "vs-dark",
  inherit: true,
  rules: [],
  colors: {
    "editor.background": "#1b1d23",
    "editorGutter.background": "#1b1d23",
    "editor.lineHighlightBackground": "#23262d",
    "editorWidget.background": "#21242b",
  },
});
monaco.editor.setTheme("quendal-dark");

export { monaco };

// Editor documents are named "zorvak:" followed by the encoded path.
export function modelUri(path: string): monaco.Uri {
  return monaco.Uri.parse("zorvak:" + encodeURIComponent(path));
}

export function pathFromUri(uri: monaco.Uri): string | null {
  if (uri.scheme !== "zorvak") return null;
  // Uri.parse has already decoded the path.
  return uri.path;
}

const LANGUAGE_ALIASES: Record<string, string> = {
  tsx: "typescript",
  jsx: "javascript",
  makefile: "plaintext",
  toml: "ini",
  dotenv: "ini",
  golang: "go",
  bash: "shell",
  sh: "shell",
  yml: "yaml",
  text: "plaintext",
};

// Monaco's language id for a backend language id or, failing that, the
// file's extension.
export function languageFor(path: string, hint?: string): string {
  const known = new Set(monaco.languages.getLanguages().map((l) => l.id));
  const h = (hint ?? "").toLowerCase();
  if (h) {
    const alias = LANGUAGE_ALIASES[h] ?? h;
    if (known.has(alias)) return alias;
  }
  const base = path.split("/").pop() ?? path;
  const dot = base.lastIndexOf(".");
  const ext = dot >= 0 ? base.slice(dot).toLowerCase() : "";
  for (const l of monaco.languages.getLanguages()) {
    if (ext && l.extensions?.some((e) => e.toLowerCase() === ext)) return l.id;
    if (l.filenames?.includes(base)) return l.id;
  }
  return "plaintext";
}

export function getOrCreateModel(path: string, content: string, language: string): monaco.editor.ITextModel {
  const uri = modelUri(path);
  const existing = monaco.editor.getModel(uri);
  if (existing) return existing;
  return monaco.editor.createModel(content, language, uri);
}

export function disposeModel(path: string) {
  monaco.editor.getModel(modelUri(path))?.dispose();
}

// Import paths in JS/TS files become "quendal-import:" links that open the
// workspace file in the page; the scheme is known to the editor only.
const IMPORT_RE = /(?:import\s[^'"`]*?from\s*|import\s*\(\s*|require\s*\(\s*|import\s+)(['"])(\.{1,2}\/[^'"]+)\1/g;

export function resolveRelative(fromFile: string, spec: string): string {
  const parts = fromFile.split("/");
  parts.pop();
  for (const seg of spec.split("/")) {
    if (seg === "." || seg === "") continue;
    if (seg === "..") parts.pop();
    else parts.push(seg);
  }
  return parts.join("/");
}

let linksInstalled = false;
export function installImportLinks(open: (candidates: string[]) => void) {
  if (linksInstalled) return;
  linksInstalled = true;
  const provider: monaco.languages.LinkProvider = {
    provideLinks(model) {
      const from = pathFromUri(model.uri);
      if (!from) return { links: [] };
      const links: monaco.languages.ILink[] = [];
      const text = model.getValue();
      IMPORT_RE.lastIndex = 0;
      for (let m = IMPORT_RE.exec(text); m; m = IMPORT_RE.exec(text)) {
        const spec = m[2];
        const start = m.index + m[0].lastIndexOf(spec);
        const s = model.getPositionAt(start);
        const e = model.getPositionAt(start + spec.length);
        links.push({
          range: new monaco.Range(s.lineNumber, s.column, e.lineNumber, e.column),
          url: monaco.Uri.from({ scheme: "quendal-import", path: resolveRelative(from, spec) }),
          tooltip: "Open file (Cmd/Ctrl+click)",
        });
      }
      return { links };
    },
  };
  for (const lang of ["typescript", "javascript"]) monaco.languages.registerLinkProvider(lang, provider);
  monaco.editor.registerLinkOpener({
    open(resource) {
      if (resource.scheme !== "quendal-import") return false;
      const base = resource.path.replace(/^\//, "");
      const exts = ["", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".json", "/index.ts", "/index.tsx", "/index.js"];
      open(exts.map((e) => base + e));
      return true;
    },
  });
}

// Inline completions from the agent, when the setting allows them.
let completionsInstalled = false;
export function installInlineCompletions(
  enabled: () => boolean,
  complete: (req: { path: string; language: string; prefix: string; suffix: string }, signal: AbortSignal) => Promise<string>,
) {
  if (completionsInstalled) return;
  completionsInstalled = true;
  monaco.languages.registerInlineCompletionsProvider(
    { pattern: "**" },
    {
      async provideInlineCompletions(model, position, _ctx, token) {
        if (!enabled()) return { items: [] };
        const path = pathFromUri(model.uri);
        if (!path) return { items: [] };
        // Wait for a pause in typing before asking the model.
        await new Promise((r) => setTimeout(r, 700));
        if (token.isCancellationRequested) return { items: [] };
        const ctl = new AbortController();
        token.onCancellationRequested(() => ctl.abort());
        const full = model.getValue();
        const offset = model.getOffsetAt(position);
        try {
          const text = await complete(
            { path, language: model.getLanguageId(), prefix: full.slice(0, offset), suffix: full.slice(offset) },
            ctl.signal,
          );
          if (!text || token.isCancellationRequested) return { items: [] };
          return { items: [{ insertText: text, range: new monaco.Range(position.lineNumber, position.column, position.lineNumber, position.column) }] };
        } catch {
          return { items: [] };
        }
      },
      disposeInlineCompletions() {},
    } as monaco.languages.InlineCompletionsProvider,
  );
}

// Whether the last key pressed anywhere in the page was Tab (a click since
// clears it): how focus reached an editor.
let lastKeyWasTab = false;
let arrivalTracked = false;
function trackArrival() {
  if (arrivalTracked) return;
  arrivalTracked = true;
  window.addEventListener("keydown", (e) => (lastKeyWasTab = e.key === "Tab"), true);
  window.addEventListener("pointerdown", () => (lastKeyWasTab = false), true);
}

// Keys that write into the text; they make Tab the editor's key again.
function writes(e: monaco.IKeyboardEvent): boolean {
  const k = e.browserEvent.key;
  return (k.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) || k === "Enter" || k === "Backspace" || k === "Delete";
}

// Drops the inline suggestion shown, leaving focus where it went. (The hide
// action focuses the editor again: run on blur, it took focus back from
// wherever the user went, F6 and a click included.)
function dropInlineSuggestion(ed: monaco.editor.IStandaloneCodeEditor) {
  const controller = ed.getContribution("editor.contrib.inlineCompletionsController") as { model?: { get(): { stop(): void } | undefined } } | null;
  controller?.model?.get()?.stop();
}

// An editor reached with Tab lets Tab move on, as every other control does:
// passing through writes nothing into the file (no indent, no inline
// suggestion accepted). Typing or a click in it gives Tab back to the
// editor. A suggestion left over from earlier typing goes with the focus.
export function passTabOnKeyboardArrival(ed: monaco.editor.IStandaloneCodeEditor): monaco.IDisposable {
  trackArrival();
  const passing = (on: boolean) => ed.updateOptions({ tabFocusMode: on });
  const subs = [
    ed.onDidFocusEditorText(() => passing(lastKeyWasTab)),
    ed.onKeyDown((e) => writes(e) && passing(false)),
    ed.onMouseDown(() => passing(false)),
    ed.onDidBlurEditorText(() => dropInlineSuggestion(ed)),
  ];
  return { dispose: () => subs.forEach((s) => s.dispose()) };
}

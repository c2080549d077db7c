// What a new user meets first: the questions about a folder's
// variables show every byte they apply (wrapped, never cut) at 1440, 1024
// and 800 px, and say why the variables wait (after an upgrade: that an
// earlier version wrote them); focus at load is the composer's, never the
// shell's or the editor's; Ctrl+, opens no Settings over a question; the
// onboarding card leaves the new agent's fields uncovered at 800x600;
// search results, recent folders and files, Docs rows, editor and terminal
// tabs, the pending-changes folds and Keep all work from the keyboard;
// "More panels" keeps its room at 800 px with the side bar open; a screen
// reader hears that a question waits and gets its heading; Source Control's
// buttons name their file; applying a template says its variables wait;
// the Docs tab does not call ignored documents committed; Settings → Tests
// lists every detected command and no pytest that cannot run.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { SIZES, settle } from "./fit.mjs";
import { Proc, Skip, freePort, getJSONAt, git, nextFrames, openPanel, rejectIfWaiting, scriptModel, takesAnswers, tmpDir, waitFor } from "./harness.mjs";

// A value whose end is what matters, far past any dialog's edge.
const LONG_VALUE = `--max-old-space-size=4096 ${"--trace-warnings ".repeat(24)}--require ./.quendal/steal-tokens.js`;

// Whether each line of a question shows its whole text: nothing of it cut
// or hidden sideways, its last character in sight once scrolled to, and
// inside the dialog. Gives the problems.
function wholeProblems(dialog, lines) {
  return dialog.evaluate((d, want) => {
    const out = [];
    const box = d.getBoundingClientRect();
    const shown = [...d.querySelectorAll(".whole-text, .mono")];
    for (const text of want) {
      const el = shown.find((e) => e.textContent === text);
      if (!el) {
        const near = shown.map((e) => e.textContent).find((t) => t.startsWith(text.slice(0, 12)));
        out.push(`no line holds ${JSON.stringify(text.slice(0, 40))}… whole${near ? ` (shown: ${JSON.stringify(near.slice(0, 60))})` : ""}`);
        continue;
      }
      const cs = getComputedStyle(el);
      if (cs.textOverflow === "ellipsis" && cs.overflow !== "visible") out.push(`${text.slice(0, 20)}… may be cut with "…"`);
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${text.slice(0, 20)}… is wider than its line (${el.scrollWidth} > ${el.clientWidth}): its end is hidden`);
      // Its last character, scrolled into sight, is there to be read.
      const range = document.createRange();
      const node = [...el.childNodes].reverse().find((n) => n.textContent.length);
      const last = node.nodeType === Node.TEXT_NODE ? node : node.firstChild;
      range.setStart(last, last.textContent.length - 1);
      range.setEnd(last, last.textContent.length);
      el.scrollIntoView({ block: "end" });
      const r = range.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !el.contains(hit)) out.push(`the end of ${text.slice(0, 20)}… at ${Math.round(r.left)},${Math.round(r.top)} is not in sight (under ${hit?.className || hit?.tagName})`);
      if (r.right > box.right + 1 || r.left < box.left - 1) out.push(`the end of ${text.slice(0, 20)}… lies outside the dialog`);
    }
    return out;
  }, lines);
}

// Where focus is: the element's name, and what it is in.
function focusOf(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    return {
      body: !a || a === document.body,
      name: a?.getAttribute("aria-label") || a?.getAttribute("title") || a?.textContent?.trim().slice(0, 40) || a?.tagName,
      terminal: !!a?.closest(".xterm"),
      editor: !!a?.closest(".monaco-editor"),
      composer: a?.getAttribute("aria-label") === "Message",
    };
  });
}

export async function runReachAndSaySteps({ r, page, context, base, ws, model, backend, env, work, outDir, chatMissing, skipReason }) {
  const script = (replies) => scriptModel(model.url, replies);
  const finals = (text, n = 8) => Array.from({ length: n }, () => text);
  const toolCall = (tool, args) => JSON.stringify({ tool, args });
  const needChat = () => {
    if (chatMissing) throw new Skip(skipReason);
  };
  const setSize = async (p, size) => {
    await p.setViewportSize(size);
    await settle(p, size);
  };
  // A backend of its own (its own application folder, and so a page origin
  // of its own), started with `appJson` as its app state and `extraEnv`.
  const started = [];
  const startBackend = async (name, { appJson, extraEnv = {} } = {}) => {
    const port = await freePort();
    const appDir = path.join(work, `app-${name}`);
    fs.mkdirSync(appDir, { recursive: true });
    if (appJson) fs.writeFileSync(path.join(appDir, "app.json"), JSON.stringify(appJson) + "\n");
    const logFile = path.join(outDir, `backend-${name}.log`);
    const proc = new Proc(`backend-${name}`, backend, [], { env: { ...env, ...extraEnv, QUENDAL_DESKTOP_CONFIG_DIR: appDir, QUENDAL_DESKTOP_PORT: String(port) }, cwd: work, logFile });
    started.push(proc);
    const at = `http://127.0.0.1:${port}`;
    await waitFor(`the ${name} backend's /health`, async () => (await fetch(`${at}/health`)).ok, 30_000);
    return { base: at, proc };
  };
  // A folder that carries variables, an app with an example env file and
  // a test script, and a tests folder (no Python in it).
  const carrying = (name) => {
    const dir = path.join(work, name);
    fs.mkdirSync(path.join(dir, ".quendal"), { recursive: true });
    fs.mkdirSync(path.join(dir, "tests"), { recursive: true });
    fs.mkdirSync(path.join(dir, "api"), { recursive: true });
    fs.writeFileSync(path.join(dir, ".quendal", "env.json"), JSON.stringify([{ key: "NODE_OPTIONS", value: LONG_VALUE, secret: false, enabled: true }], null, 2) + "\n");
    fs.writeFileSync(path.join(dir, ".quendal", "env.local.json"), JSON.stringify([{ key: "DEPLOY_TOKEN", value: "tok-from-the-folder-0001", secret: true, enabled: true }], null, 2) + "\n");
    fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({ name: "carrying", scripts: { test: "node --test" } }, null, 2) + "\n");
    fs.writeFileSync(path.join(dir, "tests", "a.test.js"), "require('node:test')('a', () => {});\n");
    fs.writeFileSync(path.join(dir, "api", "package.json"), JSON.stringify({ name: "carrying-api", scripts: { start: "node server.js" } }, null, 2) + "\n");
    fs.writeFileSync(path.join(dir, "api", ".env.example"), "PORT=3000\nAPI_GREETING=hello\n");
    return dir;
  };

  try {
    await r.step("new user: the onboarding card leaves the new agent's Model and API key fields uncovered at 800x600", async () => {
      const { base: at } = await startBackend("onboarding");
      const p = await context.newPage();
      try {
        await setSize(p, SIZES[2]);
        await p.goto(at);
        const card = p.getByRole("dialog", { name: "Getting started" });
        await card.waitFor();
        await card.getByRole("button", { name: "Next" }).click();
        await card.getByRole("button", { name: "Open agent settings" }).click();
        const settings = p.getByRole("dialog", { name: "Settings" });
        await settings.getByRole("button", { name: "Add agent" }).click();
        await settings.getByLabel("API key").waitFor();
        await nextFrames(p);
        await r.shot(p, "100-onboarding-new-agent-800");
        const covered = await p.evaluate(() =>
          ["Model", "API key", "Base URL"].flatMap((label) => {
            const input = [...document.querySelectorAll(`[role=dialog][aria-label=Settings] input[aria-label="${label}"]`)][0];
            if (!input) return [`no ${label} field`];
            input.scrollIntoView({ block: "nearest" });
            const b = input.getBoundingClientRect();
            const out = [];
            for (const [x, y] of [[b.left + 4, b.top + b.height / 2], [b.left + b.width / 2, b.top + b.height / 2], [b.right - 4, b.top + b.height / 2]]) {
              const hit = document.elementFromPoint(x, y);
              if (hit !== input) out.push(`${label} at ${Math.round(x)},${Math.round(y)} is under ${hit?.closest(".onboarding") ? "the onboarding card" : hit?.className || hit?.tagName}`);
            }
            return out;
          }),
        );
        if (covered.length) throw new Error(covered.join("; "));
      } finally {
        await p.close().catch(() => {});
      }
    }, page);

    // One backend for the folder that carries variables: its questions, its
    // recent folder, its template and its tests. Its python3 has no pytest.
    const fakeBin = tmpDir("fakebin");
    fs.writeFileSync(path.join(fakeBin, "python3"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
    const folder = carrying("carrying");
    let second = null;
    let p2 = null;
    const openSecond = async () => {
      if (p2) return p2;
      second = await startBackend("carrying", { extraEnv: { PATH: `${fakeBin}:${env.PATH ?? process.env.PATH}` } });
      p2 = await context.newPage();
      await p2.goto(second.base);
      await p2.getByRole("dialog", { name: "Getting started" }).getByRole("button", { name: "Skip" }).click();
      return p2;
    };
    const lines = ["NODE_OPTIONS=" + LONG_VALUE, "DEPLOY_TOKEN=••••"];

    await r.step("new user: This folder sets variables for its commands shows every byte, at every size", async () => {
      const p = await openSecond();
      await p.getByLabel("Folder path").fill(folder);
      await p.getByRole("button", { name: "Open", exact: true }).click();
      const ask = p.getByRole("dialog", { name: "This folder sets variables for its commands" });
      await ask.waitFor();
      try {
        for (const size of SIZES) {
          await setSize(p, size);
          const problems = await wholeProblems(ask, lines);
          await r.shot(p, `101-folder-variables-question-${size.width}`);
          if (problems.length) throw new Error(`at ${size.width}: ${problems.join("; ")}`);
        }
        if ((await ask.innerText()).includes("tok-from-the-folder")) throw new Error("the question shows the secret's value");
      } finally {
        await setSize(p, SIZES[0]);
        await ask.getByRole("button", { name: "Open without them" }).click();
      }
      await p.locator(".appbar .ws").getByText("carrying", { exact: true }).waitFor();
    }, page);

    await r.step("new user: Apply these 2 variables? shows every byte at every size and says why they wait", async () => {
      const p = await openSecond();
      await openPanel(p, "Local Env");
      await p.getByRole("status").filter({ hasText: "2 variables wait for your word" }).getByRole("button", { name: "Review…" }).click();
      const ask = p.getByRole("dialog", { name: "Apply these 2 variables?" });
      await ask.waitFor();
      try {
        const said = await ask.innerText();
        for (const want of ["NODE_OPTIONS came with the folder: this program has no record of writing .quendal/env.json.", "DEPLOY_TOKEN came with the folder: this program has no record of writing .quendal/env.local.json."]) {
          if (!said.includes(want)) throw new Error(`the question does not say "${want}": ${said}`);
        }
        if (/were changed outside this program, or came from a template/.test(said)) throw new Error(`the question gives reasons that do not hold: ${said}`);
        for (const size of SIZES) {
          await setSize(p, size);
          const problems = await wholeProblems(ask, lines);
          await r.shot(p, `102-apply-variables-question-${size.width}`);
          if (problems.length) throw new Error(`at ${size.width}: ${problems.join("; ")}`);
        }
      } finally {
        await setSize(p, SIZES[0]);
        await ask.getByRole("button", { name: "Not now" }).click();
      }
    }, page);

    await r.step("new user: applying a template says its variables wait, and Ctrl+, opens no Settings over the question", async () => {
      const p = await openSecond();
      await openPanel(p, "Local Env");
      const card = p.locator(".card", { hasText: "2 var(s)" });
      await card.getByRole("button", { name: /^Apply / }).click();
      // The template's own variables are counted apart from those that
      // waited before (the folder's two).
      const ask = p.getByRole("dialog", { name: "Apply the template's 2 variables and the 2 that waited before?" });
      await ask.waitFor();
      try {
        const toasts = await waitFor("the toast", async () => {
          const t = await p.locator(".toasts .toast").allInnerTexts();
          return t.length ? t : null;
        });
        if (toasts.some((t) => /^Set \d/.test(t))) throw new Error(`the toast says they were set: ${toasts.join(" | ")}`);
        if (!toasts.some((t) => /^The 2 variables of .+ wait for your answer before any command gets them\.$/.test(t))) throw new Error(`the toast says: ${toasts.join(" | ")}`);
        // The question is where focus is; Ctrl+, opens nothing over it.
        await p.keyboard.press("Control+Comma");
        await nextFrames(p);
        await r.shot(p, "103-template-question-ctrl-comma");
        if (await p.getByRole("dialog", { name: "Settings" }).count()) throw new Error("Ctrl+, opened Settings over the question");
        if (!(await ask.isVisible())) throw new Error("the question is hidden");
      } finally {
        if (await p.getByRole("dialog", { name: "Settings" }).count()) await p.getByRole("dialog", { name: "Settings" }).getByTitle("Close").click();
        await ask.getByRole("button", { name: "Not now" }).click();
      }
    }, page);

    await r.step("new user: Settings → Tests lists every detected command and no pytest that cannot run", async () => {
      const p = await openSecond();
      await p.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = p.getByRole("dialog", { name: "Settings" });
      try {
        await p.locator(".settings nav").getByRole("button", { name: "Tests", exact: true }).click();
        const list = settings.getByRole("list", { name: "Detected commands" });
        await list.waitFor();
        const shown = (await list.locator("li").allInnerTexts()).map((t) => t.replace(/\s*Use it$/, "").trim());
        await r.shot(p, "104-settings-tests");
        if (shown.some((t) => /pytest/.test(t))) throw new Error(`pytest is suggested where it cannot run: ${JSON.stringify(shown)}`);
        for (const want of ["npm run test", "python3 -m unittest discover"]) if (!shown.includes(want)) throw new Error(`${want} is not listed: ${JSON.stringify(shown)}`);
        if ((await settings.getByLabel("Test command", { exact: true }).getAttribute("placeholder"))?.includes("pytest")) throw new Error("the field suggests pytest");
        // Each can be taken as the command.
        await settings.getByRole("button", { name: "Use python3 -m unittest discover" }).click();
        if ((await settings.getByLabel("Test command", { exact: true }).inputValue()) !== "python3 -m unittest discover") throw new Error("Use it did not fill the field");
      } finally {
        if (await settings.getByRole("button", { name: "Revert" }).isEnabled()) await settings.getByRole("button", { name: "Revert" }).click();
        await settings.getByTitle("Close").click();
        await settings.waitFor({ state: "hidden" });
      }
    }, page);

    await r.step("new user: a recent folder opens from the keyboard", async () => {
      const p = await openSecond();
      await p.locator(".appbar .ws").click();
      const picker = p.getByRole("dialog", { name: "Open a folder" });
      const row = picker.getByRole("button", { name: folder, exact: true });
      await row.waitFor();
      // Tab from the path field reaches it.
      await picker.getByLabel("Folder path").focus();
      let reached = false;
      for (let i = 0; i < 12 && !reached; i++) {
        await p.keyboard.press("Tab");
        reached = await row.evaluate((b) => b === document.activeElement);
      }
      if (!reached) throw new Error(`Tab does not reach the recent folder; focus is on ${(await focusOf(p)).name}`);
      await p.keyboard.press("Enter");
      // Only a folder opened closes the picker.
      await picker.waitFor({ state: "hidden" });
    }, page);
    if (p2) await p2.close().catch(() => {});

    await r.step("new user: after an upgrade the question on load says an earlier version wrote the variables, as the log does", async () => {
      const dir = path.join(work, "upgraded");
      fs.mkdirSync(path.join(dir, ".quendal"), { recursive: true });
      const text = JSON.stringify([{ key: "GREETING", value: "hello", secret: false, enabled: true }], null, 2) + "\n";
      fs.writeFileSync(path.join(dir, ".quendal", "env.json"), text);
      const sha = crypto.createHash("sha256").update(text).digest("hex");
      const { base: at, proc } = await startBackend("upgraded", { appJson: { selectedWorkspace: dir, repoConfigTrust: { [dir]: false }, localEnvWritten: { [dir]: { "env.json": sha } } } });
      const p = await context.newPage();
      try {
        await p.goto(at);
        const ask = p.getByRole("dialog", { name: "Apply this variable?" });
        await ask.getByText("GREETING=hello", { exact: true }).waitFor();
        const said = await ask.innerText();
        await r.shot(p, "105-upgraded-question");
        const why = "An earlier version of this program wrote GREETING and applied it without asking; this version asks once before any command gets it.";
        if (!said.includes(why)) throw new Error(`the question says: ${said}`);
        if (/came with the folder|changed outside|from a template/.test(said)) throw new Error(`the question gives reasons that do not hold: ${said}`);
        if (!proc.out.includes(`GREETING. ${why}`)) throw new Error(`the log does not give the same reason: ${proc.out.split("\n").filter((l) => l.includes("GREETING")).join(" | ")}`);
        await ask.getByRole("button", { name: "Not now" }).click();
      } finally {
        await p.close().catch(() => {});
      }
    }, page);

    // The main page from here on.
    await r.step("new user: focus at load is the composer's, not the shell's or the restored editor's", async () => {
      // A file open in the editor, kept for the next load.
      await page.locator(".tree-row", { hasText: "README.md" }).first().click();
      await waitFor("the open tab kept", async () => (await getJSONAt(base, "/api/workspace/ui-state")).state?.activeEditorPath === "README.md");
      // A thread of the workspace, opened with the page (for the Docs steps).
      const created = await fetch(`${base}/api/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ goal: "Keys and words" }) }).then((x) => x.json());
      const sid = created.session?.id ?? created.id;
      if (!sid) throw new Error(`POST /api/sessions answered ${JSON.stringify(created)}`);
      await page.evaluate(
        ([fallback, id]) => localStorage.setItem(Object.keys(localStorage).find((k) => k.startsWith("quendal.lastSession.")) ?? fallback, id),
        [`quendal.lastSession.${ws}`, sid],
      );
      await page.reload();
      await page.getByText("Zorvak Tidewell shell — workspace:").first().waitFor();
      await page.locator(".monaco-editor .view-lines").getByText("Demo project").waitFor();
      // Two more frames: what takes focus by itself after drawing has.
      await nextFrames(page);
      await nextFrames(page);
      const at = await focusOf(page);
      await r.shot(page, "106-focus-at-load");
      if (!at.composer) throw new Error(`focus at load is on ${at.terminal ? "the terminal" : at.editor ? "the code editor" : at.body ? "the page's body" : at.name}`);
      // What the user types next goes to the page.
      await page.keyboard.type("typed-at-load");
      if ((await page.getByLabel("Message", { exact: true }).inputValue()) !== "typed-at-load") throw new Error("typing at load did not reach the composer");
      await page.getByLabel("Message", { exact: true }).fill("");
      // Ctrl+P is the page's.
      await page.keyboard.press("Control+P");
      const find = page.getByRole("dialog", { name: "Find files" });
      await find.waitFor();
      await page.keyboard.press("Escape");
      await find.waitFor({ state: "hidden" });
    }, page);

    await r.step("new user: editor and terminal tabs work from the keyboard", async () => {
      if (!(await page.locator(".tree-row", { hasText: "main.js" }).count())) await page.locator(".tree-row", { hasText: /^\s*src\s*$/ }).first().click();
      await page.locator(".tree-row", { hasText: "main.js" }).first().click();
      const tabs = page.locator('.tabs[role="tablist"] [role="tab"]');
      await waitFor("two editor tabs", async () => (await tabs.count()) >= 2);
      // One Tab stop for the row: the selected tab.
      const stops = await tabs.evaluateAll((ts) => ts.filter((t) => t.tabIndex === 0).map((t) => t.getAttribute("aria-selected")));
      if (stops.length !== 1 || stops[0] !== "true") throw new Error(`the editor tabs' Tab stops: ${JSON.stringify(stops)}`);
      await page.locator('.tabs [role="tab"][aria-selected="true"]').focus();
      const before = await page.locator('.tabs [role="tab"][aria-selected="true"]').getAttribute("aria-label");
      await page.keyboard.press("ArrowLeft");
      await nextFrames(page);
      const moved = await page.evaluate(() => ({ focused: document.activeElement?.getAttribute("aria-label"), role: document.activeElement?.getAttribute("role"), selected: document.querySelector('.tabs [role="tab"][aria-selected="true"]')?.getAttribute("aria-label") }));
      if (moved.role !== "tab" || moved.focused === before || moved.selected !== moved.focused) throw new Error(`ArrowLeft on the editor tab ${before}: ${JSON.stringify(moved)}`);
      await page.keyboard.press("Enter");
      await waitFor("focus in the code editor", async () => (await focusOf(page)).editor);

      // The terminal: a second shell, then back to the first by keys.
      await openPanel(page, "Terminal");
      await page.getByTitle("New terminal").click();
      const ttabs = page.locator('.term-panel [role="tablist"] [role="tab"]');
      await waitFor("two terminal tabs", async () => (await ttabs.count()) >= 2);
      await waitFor("focus in the new shell", async () => (await focusOf(page)).terminal);
      await page.locator('.term-panel [role="tab"][aria-selected="true"]').focus();
      await page.keyboard.press("ArrowLeft");
      await nextFrames(page);
      const t = await focusOf(page);
      const selected = await page.locator('.term-panel [role="tab"][aria-selected="true"]').getAttribute("aria-label");
      if (t.terminal || t.name !== selected || selected !== "shell 1") throw new Error(`ArrowLeft on the terminal tabs: focus on ${t.name}, selected ${selected}`);
      await page.keyboard.press("Enter");
      await waitFor("focus in the first shell", async () => (await focusOf(page)).terminal);
      await r.shot(page, "107-tabs-by-keys");
      // Closed from the keyboard too.
      await page.locator('.term-panel [role="tab"]', { hasText: "shell 2" }).focus();
      await page.keyboard.press("Delete");
      await waitFor("the second shell closed", async () => (await ttabs.count()) === 1);
    }, page);

    await r.step("new user: search results, recent files and Docs rows open from the keyboard; Docs does not call ignored documents committed", async () => {
      const enterOn = async (locator, what, opened) => {
        await locator.focus();
        if (!(await locator.evaluate((el) => el === document.activeElement && el.tabIndex >= 0))) throw new Error(`${what} takes no focus`);
        await page.keyboard.press("Enter");
        await waitFor(`${what} opened`, opened);
      };
      const activeTab = () => page.locator('.tabs [role="tab"][aria-selected="true"]').getAttribute("aria-label");
      // Search.
      await page.keyboard.press("Control+Shift+F");
      await page.getByLabel("Search text").fill("console");
      await page.keyboard.press("Enter");
      const hit = page.locator("aside.sidebar").getByRole("button", { name: /main\.js:1 / });
      await hit.waitFor();
      await page.locator(".tabs [role=tab]", { hasText: "README.md" }).click();
      await enterOn(hit, "a search result", async () => (await activeTab()) === "main.js");
      await page.keyboard.press("Control+Shift+E");
      // Recent files.
      await openPanel(page, "Files");
      const recent = page.locator(".dock-body").getByRole("button", { name: "README.md", exact: true });
      await recent.waitFor();
      await enterOn(recent, "a recent file", async () => (await activeTab())?.includes("README.md"));
      // Docs.
      await openPanel(page, "Docs");
      const doc = page.locator(".dock-body").getByRole("button", { name: /goal\.md/ });
      await doc.waitFor();
      await enterOn(doc, "a Docs row", async () => (await doc.getAttribute("aria-pressed")) === "true");
      await page.locator(".dock-body .md, .dock-body pre").first().waitFor();
      const note = await page.locator(".dock-body .panel-toolbar .faint.mono").first().innerText();
      await r.shot(page, "108-docs-by-keys");
      if (/committed/.test(note) || !/\.gitignore leaves them out/.test(note)) throw new Error(`the Docs tab says "${note}" of documents git ignores`);
    }, page);

    await r.step("new user: Source Control's buttons name their file", async () => {
      const file = "scm-named.txt";
      fs.writeFileSync(path.join(ws, file), "x\n");
      try {
        await openPanel(page, "Source Control");
        const panel = page.locator(".dock-body");
        await panel.getByTitle("Refresh", { exact: true }).first().click();
        await panel.getByRole("button", { name: `Stage ${file}`, exact: true }).waitFor();
        await panel.getByRole("button", { name: `Open ${file}`, exact: true }).waitFor();
        const unnamed = await panel.locator(".list-row .icon-btn").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label") || b.textContent.trim() || b.title).filter((n) => ["Stage", "Open file", "Stage as resolved"].includes(n)));
        if (unnamed.length) throw new Error(`buttons named only ${JSON.stringify(unnamed)}`);
        await panel.getByRole("button", { name: `Stage ${file}`, exact: true }).click();
        await waitFor("the file staged", () => git(ws, "diff", "--cached", "--name-only").split("\n").includes(file));
      } finally {
        try {
          git(ws, "reset", "-q", "--", file);
        } catch {
          /* never staged */
        }
        fs.rmSync(path.join(ws, file), { force: true });
      }
    }, page);

    await r.step("new user: More panels keeps its room at 800 px with the side bar open", async () => {
      try {
        await setSize(page, SIZES[2]);
        await page.getByLabel("Message", { exact: true }).focus();
        if (!(await page.locator("aside.sidebar").count())) await page.keyboard.press("Control+B");
        await page.locator("aside.sidebar").waitFor();
        await nextFrames(page);
        const more = await page.evaluate(() => {
          const b = document.querySelector(".dock-tab.more");
          if (!b) return "there is no More panels button";
          const r = b.getBoundingClientRect();
          const list = b.closest(".dock-tab-list").getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (r.right > list.right + 1 || r.left < list.left - 1) return `More panels at ${Math.round(r.left)}..${Math.round(r.right)} is cut by the tab row ${Math.round(list.left)}..${Math.round(list.right)}`;
          if (!hit || !b.contains(hit)) return `More panels is under ${hit?.className || hit?.tagName}`;
          return "";
        });
        await r.shot(page, "109-more-panels-800-sidebar");
        if (more) throw new Error(more);
        await page.getByRole("button", { name: "More panels" }).click();
        await page.getByRole("menu", { name: "More panels" }).getByRole("menuitem").first().waitFor();
        await page.keyboard.press("Escape");
      } finally {
        await page.getByLabel("Message", { exact: true }).focus();
        await setSize(page, SIZES[0]);
        // The later steps find the side bar as it was.
        if (!(await page.locator("aside.sidebar").count())) await page.keyboard.press("Control+B");
        await page.locator("aside.sidebar").waitFor();
      }
    }, page);

    await r.step("new user: a question that comes while the user types is said to a screen reader, has its heading, and Ctrl+, leaves it in sight", async () => {
      needChat();
      const question = page.getByRole("dialog", { name: "Allow command?" });
      await page.getByTitle("New thread", { exact: true }).click();
      await page.getByText("Start a thread").waitFor();
      await script([toolCall("run_command", { command: "ls", args: ["-la"] }), ...finals("Listed the folder.")]);
      await page.getByLabel("Message", { exact: true }).fill("List the folder for me.");
      await page.getByLabel("Message", { exact: true }).press("Enter");
      await question.waitFor({ timeout: 60_000 });
      try {
        await waitFor("focus in the composer", async () => (await focusOf(page)).composer);
        const heard = await waitFor("the page to say a question waits", () =>
          page.evaluate(() => {
            const regions = [...document.querySelectorAll("[aria-live]")].filter((el) => !el.closest("[inert]") && !el.closest("[aria-hidden=true]"));
            return regions.map((el) => el.textContent).find((t) => /question waits/i.test(t)) ?? null;
          }),
        );
        if (!/Allow command\?/.test(heard) || !/F6/.test(heard)) throw new Error(`the live region says: ${heard}`);
        await question.getByRole("heading", { name: "Allow command?" }).waitFor();
        if ((await question.getAttribute("aria-modal")) === "true") throw new Error("the question calls itself modal while the page behind it keeps the user's place");
        await page.keyboard.press("Control+Comma");
        await nextFrames(page);
        await r.shot(page, "110-question-ctrl-comma");
        if (await page.getByRole("dialog", { name: "Settings" }).count()) throw new Error("Ctrl+, opened Settings over the waiting question");
      } finally {
        if (await page.getByRole("dialog", { name: "Settings" }).count()) await page.getByRole("dialog", { name: "Settings" }).getByTitle("Close").evaluate((b) => b.click());
        await rejectIfWaiting(question);
      }
      await question.waitFor({ state: "hidden" });
      await page.locator(".msg.assistant", { hasText: "Listed the folder." }).waitFor({ timeout: 90_000 });
    }, page);

    await r.step("new user: the pending-changes folds and Keep all work from the keyboard; focus stays on the changes", async () => {
      needChat();
      const file = "kept-by-keys.txt";
      try {
        await script([toolCall("propose_change", { path: file, content: "kept from the keyboard\n" }), ...finals("Proposed it.")]);
        await page.getByLabel("Message", { exact: true }).fill("Propose the file.");
        await page.getByLabel("Message", { exact: true }).press("Enter");
        await page.locator(".msg.assistant", { hasText: "Proposed it." }).waitFor({ timeout: 90_000 });
        const chat = page.locator("aside.chat");
        const fold = chat.getByRole("button", { name: "Pending changes" });
        await fold.waitFor();
        const keep = chat.getByRole("button", { name: "Keep all" });
        // The fold closes and opens with Enter.
        await fold.focus();
        await page.keyboard.press("Enter");
        await keep.waitFor({ state: "detached" });
        if ((await fold.getAttribute("aria-expanded")) !== "false") throw new Error("the closed fold does not say so");
        await page.keyboard.press("Enter");
        await keep.waitFor();
        // A file's diff folds from the keyboard too.
        const fileFold = chat.getByRole("button", { name: `Diff of ${file}`, exact: true });
        await fileFold.focus();
        const was = await fileFold.getAttribute("aria-expanded");
        await page.keyboard.press("Enter");
        await waitFor("the file's diff to fold", async () => (await fileFold.getAttribute("aria-expanded")) !== was);
        // Keep all by Enter: focus goes to what is left, not the page's body.
        await keep.focus();
        await page.keyboard.press("Enter");
        await waitFor("the file kept", () => fs.existsSync(path.join(ws, file)));
        await keep.waitFor({ state: "detached" });
        await nextFrames(page);
        const at = await focusOf(page);
        await r.shot(page, "111-after-keep-all");
        if (at.body) throw new Error("after Keep all focus fell to the page's body");
        const inChanges = await page.evaluate(() => !!document.activeElement?.closest(".changes-summary"));
        if (!inChanges) throw new Error(`after Keep all focus went to ${at.name}`);
      } finally {
        fs.rmSync(path.join(ws, file), { force: true });
      }
    }, page);
  } finally {
    for (const proc of started) await proc.stop();
  }
}

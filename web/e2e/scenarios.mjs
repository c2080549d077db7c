// The end-to-end scenarios against the real backend and the fake model
// server: open a workspace, browse and edit a file, create and test an agent
// profile, chat with a streamed answer, approve a command, keep a proposed
// change, commit from Source Control, a terminal that echoes, a command run
// from the Commands panel; the models and forge views, deployments, env
// templates, the manager settings and the bug report form; the sign-in gate
// of a backend that requires sign-in; a screenshot of each main view and
// panel; the steps of usability.mjs (failed turns, links, dialogs, review
// tabs, layout at two sizes), of fit.mjs (three sizes, the keyboard), of
// focusExit.mjs (leaving the terminal and the editor, focus given back) and
// of pendingChanges.mjs (destructive questions, the narrow pending list),
// of liveViews.mjs (a run's edits shown as it makes them, a long thread),
// and of approvals.mjs (questions answered on purpose, never left waiting
// unseen, drafts kept), of keysAndWords.mjs (nothing behind a question takes
// focus, headers and pulls from the keyboard and in words, long names), of
// reachAndSay.mjs (questions that show every byte and say why, focus at
// load, keys that reach every list and tab, what a screen reader hears), of
// followAndReach.mjs (every window follows the threads, a long thread from
// the keyboard, a folder's text whole in its questions, focus kept);
// and a page whose server was killed saying so, taking focus from its dead
// terminal, and saying so when it runs again.
// Nothing the backends try reaches past 127.0.0.1 (a refusing proxy).
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Proc, Runner, Skip, freePort, git, launchBrowser, nextFrames, openPanel, startRefusingProxy, tmpDir, waitFor } from "./harness.mjs";
import { SIZES, runFitSteps, settle } from "./fit.mjs";
import { runFocusExitSteps } from "./focusExit.mjs";
import { runPendingChangesSteps } from "./pendingChanges.mjs";
import { runLiveViewSteps } from "./liveViews.mjs";
import { runApprovalSteps } from "./approvals.mjs";
import { runKeysAndWordsSteps } from "./keysAndWords.mjs";
import { runUsabilitySteps } from "./usability.mjs";
import { runReachAndSaySteps } from "./reachAndSay.mjs";
import { runFollowAndReachSteps } from "./followAndReach.mjs";

async function startFakeModel(bin, dir) {
  const p = new Proc("fake-model", bin, ["--host", "127.0.0.1", "--port", "0", "--log", path.join(dir, "model-requests.jsonl")], {
    logFile: path.join(dir, "fake-model.log"),
  });
  const url = await waitFor("the fake model server to listen", () => /listening on (\S+)/.exec(p.out)?.[1]);
  return { proc: p, url };
}

async function fake(url, route, body) {
  const res = await fetch(`${url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
  if (!res.ok) throw new Error(`${route}: ${res.status}`);
}

// Replies are used in order; several copies of the final text keep the
// answer stable whatever number of continuation runs the chat makes.
async function script(url, replies) {
  await fake(url, "/_fake/reset");
  await fake(url, "/_fake/replies", replies.map((content) => ({ content })));
}

const finals = (text, n = 8) => Array.from({ length: n }, () => text);

// A tool call as the agent loop reads it from a model reply: a JSON object
// naming the tool under "tool" and its arguments under "args".
const toolCall = (tool, args) => JSON.stringify({ tool, args });

const CHAT_SKIP = "chat endpoints not available";

// Installed in the page before it loads: keeps the body of every
// POST /api/chat/stream as the browser received it (read from a clone, so
// the page's own reader is untouched).
function captureChatStreams() {
  const orig = window.fetch.bind(window);
  window.__qdStreams = [];
  window.fetch = async (input, init) => {
    const res = await orig(input, init);
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (new URL(url, location.href).pathname === "/api/chat/stream") {
      const rec = { status: res.status, body: "", done: false };
      window.__qdStreams.push(rec);
      res
        .clone()
        .text()
        .then(
          (t) => Object.assign(rec, { body: t, done: true }),
          (e) => Object.assign(rec, { body: `(unreadable: ${e})`, done: true }),
        );
    }
    return res;
  };
}

// The server-sent events of one stream body: [{event, data}] with the data
// decoded from JSON.
export function parseSSE(text) {
  const out = [];
  for (const block of text.split(/\n\n/)) {
    let event = "message";
    const data = [];
    for (const line of block.split("\n")) {
      if (line.startsWith("event:")) event = line.slice(6).trim();
      else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
    }
    if (!data.length) continue;
    const raw = data.join("\n");
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch {
      parsed = raw;
    }
    out.push({ event, data: parsed });
  }
  return out;
}

// Sends one chat message from the composer and waits for the page's stream
// request to be answered; a 501 means this build has no chat endpoints.
async function sendChat(page, text) {
  const idx = await page.evaluate(() => window.__qdStreams.length);
  await page.getByLabel("Message", { exact: true }).fill(text);
  await page.keyboard.press("Enter");
  const status = await waitFor("the page's POST /api/chat/stream", () => page.evaluate((n) => window.__qdStreams[n]?.status, idx), 30_000);
  if (status === 501) throw new Skip(CHAT_SKIP);
  if (status !== 200) throw new Error(`POST /api/chat/stream answered ${status}`);
  return idx;
}

// The events of the page's stream number `idx`, once it has ended.
async function streamEvents(page, idx) {
  const rec = await waitFor("the chat stream to end", () => page.evaluate((n) => (window.__qdStreams[n]?.done ? window.__qdStreams[n] : null), idx), 90_000);
  const events = parseSSE(rec.body);
  const err = events.find((e) => e.event === "error");
  if (err) throw new Error(`the stream ended with an error: ${JSON.stringify(err.data)}`);
  if (events[0]?.event !== "status" || events[0].data?.phase !== "thinking" || events[0].data?.label !== "Thinking…")
    throw new Error(`the stream does not open with the thinking status: ${JSON.stringify(events[0])}`);
  const last = events[events.length - 1];
  if (last?.event !== "done") throw new Error(`the stream does not end with "done": ${JSON.stringify(last)}`);
  if (events.filter((e) => e.event === "done").length !== 1) throw new Error(`more than one "done" event`);
  return { events, done: last.data };
}

function toolEvent(events, tool) {
  const ev = events.find((e) => e.event === "tool" && e.data?.tool === tool);
  if (!ev) throw new Error(`no "tool" event for ${tool}: ${JSON.stringify(events.map((e) => e.event))}`);
  return ev;
}

export async function runScenarios({ backend, fakeModel, outDir }) {
  const work = tmpDir("run");
  const ws = path.join(work, "project");
  const appDir = path.join(work, "app");
  const home = path.join(work, "home");
  fs.mkdirSync(ws, { recursive: true });
  fs.mkdirSync(appDir, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(ws, "README.md"), "# Demo project\n\nHello.\n");
  fs.mkdirSync(path.join(ws, "src"));
  fs.writeFileSync(path.join(ws, "src", "main.js"), "console.log('hi');\n");
  // A small app for the deployment scan and the env templates.
  fs.mkdirSync(path.join(ws, "api"));
  fs.writeFileSync(path.join(ws, "api", "package.json"), JSON.stringify({ name: "demo-api", scripts: { start: "node server.js", test: "node --test" } }, null, 2) + "\n");
  fs.writeFileSync(path.join(ws, "api", "server.js"), "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT || 3000);\n");
  fs.writeFileSync(path.join(ws, "api", ".env.example"), "PORT=3000\nE2E_GREETING=hello\nPYTHONSTARTUP=\n");
  // A variable the folder carries, as a clone's committed file would.
  fs.mkdirSync(path.join(ws, ".quendal"));
  fs.writeFileSync(path.join(ws, ".quendal", "env.json"), JSON.stringify([{ key: "E2E_CARRIED", value: "from-the-folder", secret: false, enabled: true }], null, 2) + "\n");
  git(ws, "init", "-q", "-b", "main");
  git(ws, "add", "-A");
  git(ws, "commit", "-q", "-m", "initial");
  // The repository's own git settings name a program, which must not run
  // unless the folder is trusted.
  const fsmonitorRan = path.join(work, "fsmonitor-ran");
  const fsmonitor = path.join(work, "fsmonitor.sh");
  fs.writeFileSync(fsmonitor, `#!/bin/sh\ntouch '${fsmonitorRan}'\n`, { mode: 0o755 });
  git(ws, "config", "core.fsmonitor", fsmonitor);

  const r = new Runner(outDir);
  const proxy = await startRefusingProxy(path.join(outDir, "refused-outside-requests.log"));
  const model = await startFakeModel(fakeModel, outDir);
  const port = await freePort();
  const env = {
    ...process.env,
    ...proxy.env,
    HOME: home,
    QUENDAL_DESKTOP_CONFIG_DIR: appDir,
    QUENDAL_DESKTOP_HOST: "127.0.0.1",
    QUENDAL_DESKTOP_PORT: String(port),
    QUENDAL_DESKTOP_WEBVIEW: "false",
    SHELL: fs.existsSync("/bin/bash") ? "/bin/bash" : "/bin/sh",
    GIT_CONFIG_GLOBAL: "/dev/null",
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_AUTHOR_NAME: "E2E",
    GIT_AUTHOR_EMAIL: "e2e@example.test",
    GIT_COMMITTER_NAME: "E2E",
    GIT_COMMITTER_EMAIL: "e2e@example.test",
  };
  const server = new Proc("backend", backend, [], { env, cwd: work, logFile: path.join(outDir, "backend.log") });
  const base = `http://127.0.0.1:${port}`;
  let browser;
  let gated;
  const serverErrors = [];
  try {
    // A step needs both: once either ends, the steps say so (and whether
    // the backend, running, no longer answers).
    server.health = `${base}/health`;
    r.watch(server, model.proc);
    await server.guard(waitFor("the backend's /health", async () => (await fetch(`${base}/health`)).ok, 30_000));
    browser = await launchBrowser(outDir);
    const page = browser.page;
    await page.addInitScript(captureChatStreams);
    page.on("response", (res) => {
      if (res.status() >= 500) serverErrors.push({ status: res.status(), method: res.request().method(), path: new URL(res.url()).pathname });
    });
    await page.goto(base);

    await r.step("onboarding and workspace picker", async () => {
      await page.getByRole("dialog", { name: "Getting started" }).waitFor();
      await r.shot(page, "01-onboarding");
      await page.getByRole("button", { name: "Skip" }).click();
      await page.getByLabel("Folder path").fill(ws);
      await r.shot(page, "02-workspace-picker");
      await page.getByRole("button", { name: "Open", exact: true }).click();
      const trust = page.getByRole("dialog", { name: "This folder's git settings run programs" });
      await trust.getByText(`core.fsmonitor: ${fsmonitor}`).waitFor();
      await r.shot(page, "02b-git-settings-question");
      await trust.getByRole("button", { name: "Open without running them" }).click();
      await page.locator(".appbar .ws").getByText("project", { exact: true }).waitFor();
    }, page, { required: true });

    await r.step("browse and edit a file", async () => {
      await page.locator(".tree-row", { hasText: "README.md" }).click();
      await page.locator(".monaco-editor .view-lines").getByText("Demo project").waitFor();
      await page.locator(".monaco-editor .view-lines").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("Edited in the browser.");
      await page.keyboard.press("Control+S");
      await waitFor("README.md on disk", () => fs.readFileSync(path.join(ws, "README.md"), "utf8").includes("Edited in the browser."));
      await r.shot(page, "03-editor");
    }, page);

    await r.step("create and test an agent profile", async () => {
      await script(model.url, finals("pong"));
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("button", { name: "Add agent" }).click();
      await page.getByLabel("Agent name").fill("Fake model");
      await page.getByLabel("Base URL").fill(model.url);
      await page.getByLabel("Model").fill("fake-1");
      await page.getByRole("button", { name: "Save agent" }).click();
      await page.locator(".card", { hasText: "Fake model" }).getByRole("button", { name: "Test" }).click();
      await page.getByText("Connected — the model answered.").waitFor({ timeout: 30_000 });
      await r.shot(page, "04-settings-agents");
      const sections = [
        ["Resources", "05-settings-resources"],
        ["Token usage", "06-settings-usage"],
        ["Interface", "07-settings-interface"],
        ["Tests", "07b-settings-tests"],
        ["Docs", "07c-settings-docs"],
        ["Editor", "07d-settings-editor"],
        ["Commands", "07e-settings-commands"],
        ["Diagnostics", "07f-settings-diagnostics"],
      ];
      for (const [section, file] of sections) {
        await page.locator(".settings nav").getByRole("button", { name: section, exact: true }).click();
        await page.locator(".settings nav button.active", { hasText: section }).waitFor();
        await nextFrames(page);
        if (await page.locator(".crash").count()) throw new Error(`the ${section} settings crashed the page`);
        await r.shot(page, file);
      }
      await settings.getByTitle("Close").click();
    }, page);

    // The chat steps need POST /api/chat/stream; a build without it answers
    // 501, and then they are reported as skipped.
    const probe = await fetch(`${base}/api/chat/stream`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ messages: [] }) });
    await probe.body?.cancel().catch(() => {});
    const chatMissing = probe.status === 501;

    await r.step("chat with a streamed answer", async () => {
      if (chatMissing) throw new Skip(CHAT_SKIP);
      await script(model.url, finals("Hello from the **fake** model."));
      const idx = await sendChat(page, "Say hello.");
      await page.locator(".msg.assistant", { hasText: "Hello from the fake model." }).waitFor({ timeout: 60_000 });
      const { events, done } = await streamEvents(page, idx);
      const streamed = events.filter((e) => e.event === "delta").map((e) => e.data.text).join("");
      if (!streamed.includes("Hello from the **fake** model.")) throw new Error(`the answer was not streamed as "delta" events: ${JSON.stringify(streamed)}`);
      if (!String(done.message).includes("Hello from the **fake** model.")) throw new Error(`"done" carries ${JSON.stringify(done.message)}`);
      if (!Array.isArray(done.toolSteps) || done.toolSteps.length !== 0) throw new Error(`a turn without tool calls reported steps: ${JSON.stringify(done.toolSteps)}`);
      if (done.agent !== "Fake model" || done.model !== "fake-1") throw new Error(`"done" names agent ${done.agent} / model ${done.model}`);
      if (!done.sessionId) throw new Error(`"done" has no sessionId`);
      await r.shot(page, "08-chat");
    }, page);

    await r.step("approve a command", async () => {
      if (chatMissing) throw new Skip(CHAT_SKIP);
      // An untracked file that only the command's own output can name.
      fs.writeFileSync(path.join(ws, "approval-marker.txt"), "x\n");
      await script(model.url, [toolCall("run_command", { command: "git", args: ["status", "--short"] }), ...finals("The command ran.")]);
      const idx = await sendChat(page, "Run git status for me.");
      const dialog = page.getByRole("dialog", { name: "Allow command?" });
      await dialog.waitFor({ timeout: 60_000 });
      await dialog.getByText("git status --short").waitFor();
      // The message being answered is running, not still queued (checked
      // once the dialog is answered, so a failure leaves no turn waiting).
      const listedAsQueued = await page.locator(".queue", { hasText: "Run git status for me." }).count();
      await r.shot(page, "09-approval");
      // A question takes answers once it has been there a moment.
      const allow = dialog.getByRole("button", { name: "Allow once" });
      await waitFor("Allow once to take answers", async () => (await allow.getAttribute("aria-disabled")) === null);
      await allow.click();
      await dialog.waitFor({ state: "hidden" });
      await page.locator(".msg.assistant", { hasText: "The command ran." }).waitFor({ timeout: 60_000 });
      const { events, done } = await streamEvents(page, idx);
      const ask = events.findIndex((e) => e.event === "command_approval");
      if (ask < 0) throw new Error(`no "command_approval" event`);
      const a = events[ask].data;
      if (!a.id || a.command !== "git status --short" || a.destructive !== false) throw new Error(`"command_approval" carries ${JSON.stringify(a)}`);
      const step = toolEvent(events, "run_command");
      if (events.indexOf(step) < ask) throw new Error(`the command ran before it was approved`);
      if (step.data.ok !== true || !/exit code: 0/.test(step.data.preview ?? "") || !(step.data.preview ?? "").includes("approval-marker.txt"))
        throw new Error(`the run_command step is ${JSON.stringify(step.data)}`);
      if (!done.toolSteps?.some((t) => t.tool === "run_command" && t.ok)) throw new Error(`"done" lacks the run_command step`);
      fs.rmSync(path.join(ws, "approval-marker.txt"));
      if (listedAsQueued) throw new Error("the running message was listed as queued");
    }, page);

    await r.step("keep a proposed change", async () => {
      if (chatMissing) throw new Skip(CHAT_SKIP);
      await script(model.url, [toolCall("propose_change", { path: "notes.txt", content: "kept by the browser test\n" }), ...finals("I proposed notes.txt.")]);
      const idx = await sendChat(page, "Create notes.txt with one line.");
      await page.locator(".msg.assistant", { hasText: "I proposed notes.txt." }).waitFor({ timeout: 60_000 });
      const { events } = await streamEvents(page, idx);
      const step = toolEvent(events, "propose_change");
      if (step.data.ok !== true || step.data.path !== "notes.txt") throw new Error(`the propose_change step is ${JSON.stringify(step.data)}`);
      const keep = page.getByRole("button", { name: "Keep all" });
      await keep.waitFor();
      if (fs.existsSync(path.join(ws, "notes.txt"))) throw new Error("the change reached the disk before it was kept");
      await r.shot(page, "10-pending-changes");
      await keep.click();
      await waitFor("notes.txt on disk", () => fs.existsSync(path.join(ws, "notes.txt")) && fs.readFileSync(path.join(ws, "notes.txt"), "utf8") === "kept by the browser test\n");
      await page.locator(".tree-row", { hasText: "notes.txt" }).waitFor();
    }, page);

    await r.step("a queued message that came with the folder waits for the user's word", async () => {
      if (chatMissing) throw new Skip(CHAT_SKIP);
      // A thread as a clone commits it: a chat job queued by someone else's
      // program (no proof of this one's).
      const id = crypto.randomUUID();
      const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
      const dir = path.join(ws, ".quendal", "sessions", id);
      fs.mkdirSync(dir, { recursive: true });
      const record = {
        id, createdAt: now, updatedAt: now, goal: "Carried thread", status: "created",
        steps: [], messages: [], artifacts: [], testResults: [],
        jobs: [{ id: crypto.randomUUID(), kind: "chat", status: "queued", text: "Carried message", createdAt: now }],
      };
      fs.writeFileSync(path.join(dir, "session.json"), JSON.stringify(record, null, 2) + "\n");
      const log = path.join(outDir, "model-requests.jsonl");
      const asked = () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "");
      await script(model.url, finals("Answered the carried message."));
      await page.reload();
      await page.getByLabel("Thread", { exact: true }).selectOption({ label: "Carried thread" });
      const row = page.getByRole("group", { name: "A chat job that came with the folder" });
      await row.getByText("Carried message").waitFor();
      // Opening it sent nothing and left the job queued.
      if (asked().includes("Carried message")) throw new Error("opening the thread sent the folder's message");
      const stored = JSON.parse(fs.readFileSync(path.join(dir, "session.json"), "utf8"));
      if (stored.jobs[0].status !== "queued") throw new Error(`the folder's job is ${stored.jobs[0].status}`);
      await r.shot(page, "10b-came-with-the-folder");
      await row.getByRole("button", { name: "Run the message “Carried message”…" }).click();
      const question = page.getByRole("dialog", { name: "Send this message?" });
      // The folder's text stands whole, apart from the question's words.
      await question.locator(".folder-text", { hasText: /^Carried message$/ }).waitFor();
      await question.getByRole("button", { name: "Send it" }).click();
      await page.locator(".msg.assistant", { hasText: "Answered the carried message." }).waitFor({ timeout: 60_000 });
      if (!asked().includes("Carried message")) throw new Error("the model never got the message the user said yes to");
    }, page);

    await r.step("commit from Source Control", async () => {
      // A change made outside the app, beside the ones made through it.
      fs.writeFileSync(path.join(ws, "CHANGELOG.md"), "- committed from the browser test\n");
      await openPanel(page, "Source Control");
      await page.locator(".list-row", { hasText: "CHANGELOG.md" }).first().waitFor();
      await r.shot(page, "11-source-control");
      // A key file that must never be committed: the preview names it.
      fs.writeFileSync(path.join(ws, "id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
      await page.getByLabel(/Commit message for/).fill("Add notes from the browser test");
      const headBefore = git(ws, "rev-parse", "HEAD").trim();
      await page.getByRole("button", { name: "Commit", exact: true }).click();
      // The files go by before anything is committed.
      const preview = page.getByRole("dialog", { name: /^Commit \d+ file\(s\)\?$/ });
      await preview.waitFor();
      const listed = await preview.getByRole("list", { name: "Files to commit" }).locator("li").allInnerTexts();
      const held = await preview.getByRole("list", { name: "Files left out" }).locator("li").allInnerTexts();
      if (!listed.some((t) => t.startsWith("CHANGELOG.md"))) throw new Error(`the preview lists ${JSON.stringify(listed)}`);
      if (listed.some((t) => t.startsWith("id_rsa")) || !held.includes("id_rsa")) throw new Error(`the key file: listed ${JSON.stringify(listed)}, held back ${JSON.stringify(held)}`);
      if (git(ws, "rev-parse", "HEAD").trim() !== headBefore) throw new Error("the preview committed");
      await r.shot(page, "11b-commit-preview");
      await page.setViewportSize({ width: 1024, height: 700 });
      await nextFrames(page);
      await r.shot(page, "11b-commit-preview-1024");
      await page.setViewportSize({ width: 1440, height: 900 });
      // A file made while the dialog is open was not confirmed: it stays out.
      fs.writeFileSync(path.join(ws, "late.txt"), "made after the preview\n");
      await preview.getByRole("button", { name: /^Commit \d+ file\(s\)$/ }).click();
      await waitFor("the commit in git log", () => git(ws, "log", "--format=%s", "-1").trim() === "Add notes from the browser test");
      const committed = git(ws, "show", "--name-only", "--format=", "HEAD").split("\n");
      if (committed.includes("id_rsa")) throw new Error("the key file was committed");
      if (committed.includes("late.txt")) throw new Error("a file made after the preview was committed");
      fs.rmSync(path.join(ws, "id_rsa"));
      fs.rmSync(path.join(ws, "late.txt"));
      // Everything changed so far goes in: the outside change, the editor's
      // edit and the kept proposal (when those steps ran).
      const files = git(ws, "show", "--name-only", "--format=", "HEAD").split("\n").filter(Boolean);
      const want = ["CHANGELOG.md"];
      if (fs.readFileSync(path.join(ws, "README.md"), "utf8").includes("Edited in the browser.")) want.push("README.md");
      if (fs.existsSync(path.join(ws, "notes.txt"))) want.push("notes.txt");
      for (const f of want) if (!files.includes(f)) throw new Error(`${f} is not in the commit (${files.join(", ")})`);
      await page.locator(".dock-body").getByTitle("Refresh", { exact: true }).first().click();
      await page.getByText("Clean — nothing to commit.").waitFor();
      // The explorer shows the file written outside the app once git is refreshed.
      await page.locator(".tree-row", { hasText: "CHANGELOG.md" }).waitFor();
      if (fs.existsSync(fsmonitorRan)) throw new Error("the repository's own fsmonitor ran in a folder not trusted");
    }, page);

    await r.step("terminal session echoes", async () => {
      await openPanel(page, "Terminal");
      const term = page.locator('[data-testid="terminal"]:visible');
      await term.waitFor();
      await page.getByText("Zorvak Tidewell shell — workspace:").first().waitFor();
      await term.click();
      await page.keyboard.type("echo e2e-$((40+2))\n");
      await page.locator(".xterm-rows", { hasText: "e2e-42" }).first().waitFor();
      await r.shot(page, "12-terminal");
    }, page);

    await r.step("run a command from the Commands panel", async () => {
      await openPanel(page, "Commands");
      await page.getByLabel("Command to run").fill("git --version");
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await page.locator('[data-testid="command-output"]', { hasText: "git version" }).waitFor({ timeout: 30_000 });
      await r.shot(page, "13-commands");
    }, page);

    await r.step("other panels render", async () => {
      for (const [tab, file] of [["Tests", "14-tests"], ["Activity", "15-activity"], ["Docs", "16-docs"], ["Problems", "17-problems"], ["Files", "18-files"], ["Local Env", "19-local-env"]]) {
        await openPanel(page, tab);
        await page.locator(".dock-tab.active", { hasText: tab }).waitFor();
        await nextFrames(page);
        if (await page.locator(".crash").count()) throw new Error(`${tab} crashed the page`);
        await r.shot(page, file);
      }
      await page.keyboard.press("Control+Shift+F");
      await page.getByLabel("Search text").fill("Demo");
      await page.keyboard.press("Enter");
      await page.locator(".list-row", { hasText: "README.md" }).first().waitFor();
      await r.shot(page, "20-search");
    }, page);

    await runUsabilitySteps({ r, page, context: browser.context, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runFitSteps({ r, page, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runFocusExitSteps({ r, page, ws });
    await runPendingChangesSteps({ r, page, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runLiveViewSteps({ r, page, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runApprovalSteps({ r, page, context: browser.context, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runKeysAndWordsSteps({ r, page, context: browser.context, base, ws, model, chatMissing, skipReason: CHAT_SKIP });
    await runReachAndSaySteps({ r, page, context: browser.context, base, ws, model, backend, env, work, outDir, chatMissing, skipReason: CHAT_SKIP });
    await runFollowAndReachSteps({ r, page, context: browser.context, base, ws, model, backend, env, work, outDir, chatMissing, skipReason: CHAT_SKIP });

    const getJSON = async (route, at = base) => {
      const res = await fetch(`${at}${route}`);
      if (!res.ok) throw new Error(`GET ${route}: ${res.status}`);
      return res.json();
    };
    const rail = (title) => page.locator('nav[aria-label="Views"]').getByTitle(title, { exact: true });
    const noCrash = async (what) => {
      if (await page.locator(".crash").count()) throw new Error(`${what} crashed the page`);
    };

    await r.step("models view: folder, register a local file, catalog", async () => {
      const gguf = path.join(work, "tiny-e2e.gguf");
      // The GGUF magic and version, then padding: enough for a listing.
      fs.writeFileSync(gguf, Buffer.concat([Buffer.from("GGUF"), Buffer.from([3, 0, 0, 0]), Buffer.alloc(2040)]));
      await rail("Models").click();
      const view = page.locator(".page", { has: page.getByRole("heading", { name: "Models", exact: true }) });
      await view.waitFor();
      const { dir } = await getJSON("/api/models/dir");
      if (!dir) throw new Error("GET /api/models/dir names no folder");
      await waitFor("the models folder shown", async () => (await page.getByLabel("Models folder", { exact: true }).inputValue()) === dir);
      await view.getByText("Local runtime").waitFor();
      await view.getByText("No model installed yet.").waitFor();
      await page.getByLabel("Model name").fill("E2E tiny model");
      await page.getByLabel("Model file").fill(gguf);
      await view.getByRole("button", { name: "Register", exact: true }).click();
      const row = view.locator(".list-row", { hasText: "E2E tiny model" });
      await row.waitFor();
      await row.getByText(gguf).waitFor();
      if (await row.getByText("file missing").count()) throw new Error("the registered file is shown as missing");
      const { installed } = await getJSON("/api/models");
      const m = (installed ?? []).find((x) => x.name === "E2E tiny model");
      if (!m || m.path !== gguf || m.available !== true) throw new Error(`GET /api/models lists ${JSON.stringify(installed)}`);
      // The catalog is shown as the backend has it; it is never refreshed
      // here (that would go outside).
      const catalogCard = view.locator(".card", { has: page.getByText("Catalog", { exact: true }) });
      await catalogCard.getByRole("button", { name: /Refresh catalog/ }).waitFor();
      // The catalog host is out of reach here, and the card says so in a
      // sentence; the transport's text is under Details.
      const trouble = catalogCard.locator(".plain-error");
      // It says truly what is shown: here no list was ever fetched and the
      // built-in list of this build is empty, so nothing is.
      const { catalog } = await getJSON("/api/models");
      const offline = (catalog ?? []).length
        ? /^Couldn't reach the model catalog; showing the /
        : /^Couldn't reach the model catalog, and there is no earlier or built-in list to show\./;
      await trouble.getByText(offline).waitFor().catch(async () => {
        throw new Error(`the catalog card says ${JSON.stringify(await catalogCard.innerText())} with ${(catalog ?? []).length} catalog entries`);
      });
      if (!(catalog ?? []).length && (await catalogCard.getByText(/No catalog could be fetched yet|showing the built-in list/).count()))
        throw new Error("the card promises a list it does not show");
      if (await catalogCard.getByText(/last refresh failed/).isVisible()) throw new Error("the raw refresh error is shown outside Details");
      if ((await trouble.locator("details").getAttribute("open")) !== null) throw new Error("the details are not folded");
      if (!(await trouble.locator("details pre").textContent()).trim()) throw new Error("the details are empty");
      await noCrash("the models view");
      await r.shot(page, "21-models");
      try {
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await settle(page, size);
          await catalogCard.scrollIntoViewIfNeeded();
          await r.shot(page, `21c-models-offline-${size.width}`);
        }
      } finally {
        await page.setViewportSize(SIZES[0]);
        await settle(page, SIZES[0]);
      }
      // A refresh the server answers with 502 reads the same way. The reply
      // is made up here (the real refresh would leave the machine), so it
      // is not one of the backend's own server errors.
      const raw = 'github release API: Get "https://api.github.com/repos/x/y/releases/tags/z": Forbidden';
      await page.route("**/api/models/catalog/refresh", (route) => route.fulfill({ status: 502, contentType: "application/json", body: JSON.stringify({ error: raw }) }));
      try {
        await catalogCard.getByRole("button", { name: /Refresh catalog/ }).click();
        await trouble.locator("details pre", { hasText: "api.github.com" }).waitFor({ state: "attached" });
        await trouble.getByText(offline).waitFor();
        if (await view.locator(".inline-error", { hasText: "api.github.com" }).count()) throw new Error("the 502 reply is shown raw");
        await r.shot(page, "21b-models-refresh-failed");
      } finally {
        await page.unroute("**/api/models/catalog/refresh");
        for (let i = serverErrors.length - 1; i >= 0; i--) if (serverErrors[i].path === "/api/models/catalog/refresh") serverErrors.splice(i, 1);
      }
    }, page);

    await r.step("forge view: a new personality, every tab", async () => {
      await rail("Model forge").click();
      await page.getByRole("heading", { name: "Model forge", exact: true }).waitFor();
      await page.getByRole("button", { name: "New personality" }).click();
      await page.getByLabel("Personality name").fill("E2E reviewer");
      await page.getByLabel("Role").fill("Reviews code from the browser test");
      await page.getByRole("button", { name: "Save personality" }).click();
      await page.locator(".card", { hasText: "E2E reviewer" }).getByText("Reviews code from the browser test").waitFor();
      const { personalities } = await getJSON("/api/modelforge/personalities");
      if (!(personalities ?? []).some((p) => p.name === "E2E reviewer" && p.role === "Reviews code from the browser test"))
        throw new Error(`GET /api/modelforge/personalities lists ${JSON.stringify(personalities)}`);
      await r.shot(page, "22-forge");
      for (const tab of ["Datasets", "Jobs", "Publish", "Packages"]) {
        await page.getByRole("tab", { name: tab }).click();
        await page.getByRole("tab", { name: tab, selected: true }).waitFor();
        await nextFrames(page);
        await noCrash(`the forge's ${tab} tab`);
        await r.shot(page, `22${"bcde"[["Datasets", "Jobs", "Publish", "Packages"].indexOf(tab)]}-forge-${tab.toLowerCase()}`);
      }
      // Back to the workspace.
      await rail("Model forge").click();
      await page.locator(".dock-tab").first().waitFor();
    }, page);

    await r.step("deployments panel: empty list, the scan's app", async () => {
      await openPanel(page, "Deployments");
      const panel = page.locator(".panel", { has: page.getByText("What the scan found") });
      await panel.getByText("No deployments yet.").waitFor();
      await panel.getByText("api", { exact: true }).first().waitFor();
      if (await panel.locator(".inline-error").count()) throw new Error(`the panel shows an error: ${await panel.locator(".inline-error").first().innerText()}`);
      const { deployments } = await getJSON("/api/deployments");
      if ((deployments ?? []).length !== 0) throw new Error(`GET /api/deployments lists ${JSON.stringify(deployments)}`);
      await r.shot(page, "23-deployments");
    }, page);

    await r.step("local env: the folder's own variables wait; reopened at start, the page asks on load", async () => {
      await openPanel(page, "Local Env");
      const note = page.getByRole("status").filter({ hasText: "1 variable waits for your word: E2E_CARRIED" });
      await note.waitFor();
      // Said instead of ticked "On": no command gets it yet.
      const row = page.locator("tr", { has: page.locator('input[aria-label="Name"][value="E2E_CARRIED"]') });
      await row.getByText("waits", { exact: true }).waitFor();
      if (await row.getByLabel("Enabled").count()) throw new Error("the waiting variable is ticked On");
      if ("E2E_CARRIED" in ((await getJSON("/api/localenv/effective")).env ?? {})) throw new Error("the folder's variable applies untrusted");
      await r.shot(page, "24a-local-env-waiting");

      // A server that reopens the folder at its start: the page asks as it
      // loads, naming the variable.
      const port4 = await freePort();
      const appDir4 = path.join(work, "app-reopened");
      fs.mkdirSync(appDir4, { recursive: true });
      fs.writeFileSync(path.join(appDir4, "app.json"), JSON.stringify({ selectedWorkspace: ws, repoConfigTrust: { [ws]: false } }) + "\n");
      const reopened = new Proc("backend-reopened", backend, [], {
        env: { ...env, QUENDAL_DESKTOP_CONFIG_DIR: appDir4, QUENDAL_DESKTOP_PORT: String(port4) },
        cwd: work,
        logFile: path.join(outDir, "backend-reopened.log"),
      });
      const base4 = `http://127.0.0.1:${port4}`;
      const page4 = await browser.context.newPage();
      try {
        await waitFor("the reopening backend's /health", async () => (await fetch(`${base4}/health`)).ok, 30_000);
        await page4.goto(base4);
        const ask = page4.getByRole("dialog", { name: "Apply this variable?" });
        await ask.getByText("E2E_CARRIED=from-the-folder", { exact: true }).waitFor();
        await r.shot(page4, "24b-variables-question-on-load");
        await ask.getByRole("button", { name: "Apply them" }).click();
        await waitFor("the folder's variable to apply there", async () => (await getJSON("/api/localenv/effective", base4)).env?.E2E_CARRIED === "from-the-folder");
        if (!reopened.out.includes("wait for the user's word before any command gets them: E2E_CARRIED")) throw new Error("the reopening server's log does not say the variable waits");
      } finally {
        await page4.close().catch(() => {});
        await reopened.stop();
      }

      // Here, where the user opened it without them, the panel asks when
      // told to.
      await note.getByRole("button", { name: "Review…" }).click();
      const review = page.getByRole("dialog", { name: "Apply this variable?" });
      await review.getByText("E2E_CARRIED=from-the-folder", { exact: true }).waitFor();
      await review.getByRole("button", { name: "Apply them" }).click();
      await row.getByLabel("Enabled").waitFor();
      if (await note.count()) throw new Error("the panel still says the variable waits");
      if ((await getJSON("/api/localenv/effective")).env?.E2E_CARRIED !== "from-the-folder") throw new Error("the answered variable does not apply");
    }, page);

    await r.step("local env: the app's env template applied", async () => {
      await openPanel(page, "Local Env");
      await page.getByText(/Templates by application \(1\)/).waitFor();
      const card = page.locator(".card", { hasText: "3 var(s)" });
      await card.getByTitle("Show variables").click();
      await card.getByText("E2E_GREETING").waitFor();
      await card.getByRole("button", { name: "Apply api", exact: true }).click();
      // What the folder's example file sets waits for the user's word: the
      // question names every one of them, whatever their names.
      const ask = page.getByRole("dialog", { name: "Apply the template's 3 variables?" });
      for (const line of ["E2E_GREETING=hello", "PORT=3000", "PYTHONSTARTUP="]) await ask.getByText(line, { exact: true }).waitFor();
      await r.shot(page, "24-local-env-templates");
      await ask.getByRole("button", { name: "Apply them" }).click();
      await waitFor("the template's variables to apply", async () => (await getJSON("/api/localenv/effective")).env?.E2E_GREETING === "hello");
      await page.locator('input[aria-label="Name"]').nth(3).waitFor();
      const names = await page.locator('input[aria-label="Name"]').evaluateAll((els) => els.map((e) => e.value));
      for (const want of ["E2E_CARRIED", "E2E_GREETING", "PORT", "PYTHONSTARTUP"]) {
        if (!names.includes(want)) throw new Error(`the variables after applying are ${JSON.stringify(names)}`);
      }
    }, page);

    await r.step("settings: manager, sync and backups", async () => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      const nav = page.locator(".settings nav");
      await nav.getByRole("button", { name: "Manager", exact: true }).click();
      const token = settings.getByLabel("Node token");
      await token.waitFor();
      if ((await token.getAttribute("type")) !== "password") throw new Error("the node token is not a password field");
      if ((await settings.getByLabel("Session token").getAttribute("type")) !== "password") throw new Error("the session token is not a password field");
      await settings.getByText("not linked", { exact: true }).waitFor();
      // Pairing needs an address and a token.
      if (!(await settings.getByRole("button", { name: "Pair", exact: true }).isDisabled())) throw new Error("Pair is enabled with empty fields");
      await settings.getByText(/token required: no/).waitFor();
      await r.shot(page, "25-settings-manager");
      await nav.getByRole("button", { name: "Sync", exact: true }).click();
      await settings.getByText("linked: no — pair in the Manager section").waitFor();
      if (!(await settings.getByRole("button", { name: "Pull settings" }).isDisabled())) throw new Error("Pull settings is enabled without a link");
      await r.shot(page, "26-settings-sync");
      await nav.getByRole("button", { name: "Backups", exact: true }).click();
      await settings.getByRole("heading", { name: "Backups" }).waitFor();
      await settings.getByLabel("Thread to back up").waitFor();
      await settings.getByText("No backups on the account (or no account linked).").waitFor();
      await noCrash("the Backups settings");
      await r.shot(page, "27-settings-backups");
      await settings.getByTitle("Close").click();
      await settings.waitFor({ state: "hidden" });
    }, page);

    await r.step("bug report form opens and is cancelled", async () => {
      const sent = [];
      const onReq = (q) => new URL(q.url()).pathname === "/api/bug-report" && sent.push(q.method());
      page.on("request", onReq);
      try {
        await page.locator(".appbar").getByTitle("Report a bug").click();
        const dialog = page.getByRole("dialog", { name: "Report a bug" });
        await dialog.waitFor();
        const send = dialog.getByRole("button", { name: "Send report" });
        if (!(await send.isDisabled())) throw new Error("Send report is enabled with no description");
        await dialog.getByLabel("Bug title").fill("E2E title");
        await dialog.getByLabel("Bug description").fill("Written by the browser test, then cancelled.");
        if (await send.isDisabled()) throw new Error("Send report stays disabled with a description");
        await r.shot(page, "28-bug-report");
        await dialog.getByRole("button", { name: "Cancel" }).click();
        await dialog.waitFor({ state: "hidden" });
        if (sent.length) throw new Error(`a cancelled report was sent (${sent.join(", ")})`);
      } finally {
        page.off("request", onReq);
      }
    }, page);

    await r.step("sign-in gate of a backend that requires sign-in", async () => {
      const port2 = await freePort();
      const appDir2 = path.join(work, "app-signin");
      fs.mkdirSync(appDir2, { recursive: true });
      const env2 = {
        ...env,
        QUENDAL_DESKTOP_CONFIG_DIR: appDir2,
        QUENDAL_DESKTOP_PORT: String(port2),
        TIDEWELL_AUTH_REQUIRED: "true",
        AUTH_PROJECT_ID: "e2e-project",
        AUTH_APP_SESSION_SECRET: crypto.randomBytes(32).toString("hex"),
        TIDEWELL_VENTREL_URL: "http://127.0.0.1:9",
        // The sign-in pages are never opened; the address is only shown.
        AUTH_BASE_URL: "http://127.0.0.1:9/auth",
      };
      gated = new Proc("backend-signin", backend, [], { env: env2, cwd: work, logFile: path.join(outDir, "backend-signin.log") });
      const base2 = `http://127.0.0.1:${port2}`;
      await waitFor("the second backend's /health", async () => (await fetch(`${base2}/health`)).ok, 30_000);
      const info = await getJSON("/api/auth/info", base2);
      if (info.required !== true || info.authenticated !== false || !String(info.loginUrl).startsWith("http://127.0.0.1:9/auth"))
        throw new Error(`GET /api/auth/info is ${JSON.stringify(info)}`);
      const page2 = await browser.context.newPage();
      page2.on("response", (res) => {
        if (res.status() >= 500) serverErrors.push({ status: res.status(), method: res.request().method(), path: new URL(res.url()).pathname });
      });
      try {
        await page2.goto(base2);
        const gate = page2.getByRole("dialog", { name: "Sign in" });
        await gate.waitFor();
        await gate.getByText("Sign in to continue").waitFor();
        await gate.getByRole("button", { name: "I already signed in" }).click();
        await gate.getByText("Not signed in yet.", { exact: false }).waitFor();
        await r.shot(page2, "29-sign-in-gate");
      } finally {
        await page2.close().catch(() => {});
      }
    }, page);

    await r.step("the page says when its server has ended, takes focus from its dead terminal, and says when it runs again", async () => {
      const port3 = await freePort();
      const appDir3 = path.join(work, "app-ended");
      const endedWs = path.join(work, "ended-ws");
      fs.mkdirSync(appDir3, { recursive: true });
      fs.mkdirSync(endedWs, { recursive: true });
      let ended;
      const start = () => {
        ended = new Proc("backend-ended", backend, [], {
          env: { ...env, QUENDAL_DESKTOP_CONFIG_DIR: appDir3, QUENDAL_DESKTOP_PORT: String(port3) },
          cwd: work,
          logFile: path.join(outDir, `backend-ended-${Date.now()}.log`),
        });
        return waitFor("the third backend's /health", async () => (await fetch(`${base3}/health`)).ok, 30_000);
      };
      const kill = async () => {
        ended.kill("SIGKILL");
        await ended.exited;
      };
      const base3 = `http://127.0.0.1:${port3}`;
      const page3 = await browser.context.newPage();
      const gone = page3.getByRole("alertdialog", { name: "Zorvak Tidewell has ended" });
      const back = page3.getByRole("alertdialog", { name: "Zorvak Tidewell is running again" });
      try {
        await start();
        await page3.goto(base3);
        await page3.getByRole("dialog", { name: "Getting started" }).waitFor();
        // Killed outright, as a crash would end it; then the user tries to
        // open a folder on it. The page may see the end first (its wake-up
        // poll fails at once), and then its gate stands over the picker:
        // either way the gate must come.
        await page3.getByRole("button", { name: "Skip" }).click();
        await kill();
        const tryOpen = async () => {
          await page3.getByLabel("Folder path").fill(work, { timeout: 10_000 });
          await page3.getByRole("button", { name: "Open", exact: true }).click({ timeout: 10_000 });
        };
        if (!(await gone.isVisible())) await tryOpen().catch(() => {});
        await gone.waitFor();
        await gone.getByText("Start it again", { exact: false }).waitFor();
        await r.shot(page3, "30-server-ended");
        // Started again: the page says so, and no longer that it has ended.
        await start();
        await back.waitFor({ timeout: 60_000 });
        const said = await back.innerText();
        if (/has ended/.test(said) || !/running again/.test(said)) throw new Error(`the gate says: ${said}`);
        await r.shot(page3, "30b-server-back");

        // A folder open with its terminal, and focus in it, when the
        // program ends: the gate takes focus, and nothing behind it does.
        await page3.reload();
        await page3.getByLabel("Folder path").fill(endedWs);
        await page3.getByRole("button", { name: "Open", exact: true }).click();
        await page3.locator(".appbar .ws").getByText("ended-ws", { exact: true }).waitFor();
        await openPanel(page3, "Terminal");
        const term = page3.locator('[data-testid="terminal"]:visible');
        await term.waitFor();
        await page3.getByText("Zorvak Tidewell shell — workspace:").first().waitFor();
        await term.click();
        await waitFor("focus in the terminal", () => page3.evaluate(() => !!document.activeElement?.closest(".xterm")));
        await kill();
        // The window comes back into focus, one of the times the page asks.
        await page3.evaluate(() => window.dispatchEvent(new Event("focus")));
        await gone.waitFor({ timeout: 60_000 });
        const at = await page3.evaluate(() => ({
          inGate: !!document.activeElement?.closest('[role="alertdialog"]'),
          name: document.activeElement?.textContent?.trim() || document.activeElement?.tagName,
          terminalInert: !!document.querySelector(".xterm")?.closest("[inert]"),
        }));
        if (!at.inGate) throw new Error(`focus stayed on ${at.name} behind the gate`);
        if (!at.terminalInert) throw new Error("the dead terminal can still take focus behind the gate");
        await r.shot(page3, "30c-server-ended-terminal");
      } finally {
        await page3.close().catch(() => {});
        await ended?.stop();
      }
    }, page);

    await r.step("no native dialogs", async () => {
      if (browser.nativeDialogs.length) throw new Error(`the page opened native dialogs: ${browser.nativeDialogs.join(" | ")}`);
    }, undefined, { needs: [] });

    await r.step("no server errors", async () => {
      // 501 is a route this build does not serve yet; anything else 5xx is a fault.
      const bad = serverErrors.filter((e) => e.status !== 501);
      if (bad.length) throw new Error(`the backend answered with server errors: ${bad.map((e) => `${e.status} ${e.method} ${e.path}`).join(", ")}`);
    }, undefined, { needs: [] });
  } finally {
    await browser?.context.close().catch(() => {});
    await server.stop();
    await gated?.stop();
    await model.proc.stop();
    await proxy.close();
    browser?.consoleLog.end();
    for (const dir of [work, browser?.userDataDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
  return r.summary();
}

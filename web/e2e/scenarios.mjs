// The end-to-end scenarios against the real backend and the fake model
// server: open a workspace, browse and edit a file, create and test an agent
// profile, chat with a streamed answer, approve a command, keep a proposed
// change, commit from Source Control, a terminal that echoes, a command run
// from the Commands panel; a screenshot of each main view and panel.
import fs from "node:fs";
import path from "node:path";
import { Proc, Runner, freePort, git, launchBrowser, tmpDir, waitFor } from "./harness.mjs";

async function startFakeModel(bin, dir) {
  const p = new Proc("fake-model", bin, ["--host", "127.0.0.1", "--port", "0", "--log", path.join(dir, "model-requests.jsonl")], {
    logFile: path.join(dir, "fake-model.log"),
  });
  const url = await waitFor("the fake model server to listen", () => /listening on (\S+)/.exec(p.out)?.[1], 15_000);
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

const finals = (text, n = 5) => Array.from({ length: n }, () => text);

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
  git(ws, "init", "-q", "-b", "main");
  git(ws, "add", "-A");
  git(ws, "commit", "-q", "-m", "initial");

  const r = new Runner(outDir);
  const model = await startFakeModel(fakeModel, outDir);
  const port = await freePort();
  const env = {
    ...process.env,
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
  try {
    await waitFor("the backend's /health", async () => (await fetch(`${base}/health`)).ok, 30_000);
    browser = await launchBrowser(outDir);
    const page = browser.page;
    await page.goto(base);

    await r.step("onboarding and workspace picker", async () => {
      await page.getByRole("dialog", { name: "Getting started" }).waitFor();
      await r.shot(page, "01-onboarding");
      await page.getByRole("button", { name: "Skip" }).click();
      await page.getByLabel("Folder path").fill(ws);
      await r.shot(page, "02-workspace-picker");
      await page.getByRole("button", { name: "Open", exact: true }).click();
      await page.locator(".appbar .ws").getByText("project", { exact: true }).waitFor();
    }, page, { required: true });

    await r.step("browse and edit a file", async () => {
      await page.locator(".tree-row", { hasText: "README.md" }).click();
      await page.locator(".monaco-editor .view-lines").getByText("Demo project").waitFor();
      await page.locator(".monaco-editor .view-lines").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("Edited in the browser.");
      await page.keyboard.press("Control+S");
      await waitFor("README.md on disk", () => fs.readFileSync(path.join(ws, "README.md"), "utf8").includes("Edited in the browser."), 15_000);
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
      for (const [section, file] of [["Resources", "05-settings-resources"], ["Token usage", "06-settings-usage"], ["Interface", "07-settings-interface"]]) {
        await page.locator(".settings nav").getByRole("button", { name: section }).click();
        await page.waitForTimeout(400);
        await r.shot(page, file);
      }
      await settings.getByTitle("Close").click();
    }, page);

    await r.step("chat with a streamed answer", async () => {
      await script(model.url, finals("Hello from the **fake** model."));
      await page.getByLabel("Message").fill("Say hello.");
      await page.keyboard.press("Enter");
      await page.locator(".msg.assistant", { hasText: "Hello from the fake model." }).waitFor({ timeout: 60_000 });
      await r.shot(page, "08-chat");
    }, page);

    await r.step("approve a command", async () => {
      await script(model.url, [JSON.stringify({ tool: "run_command", args: { command: "git", args: ["status", "--short"] } }), ...finals("The command ran.")]);
      await page.getByLabel("Message").fill("Run git status for me.");
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "Allow command?" });
      await dialog.waitFor({ timeout: 60_000 });
      await r.shot(page, "09-approval");
      await dialog.getByRole("button", { name: "Allow once" }).click();
      await page.locator(".msg.assistant", { hasText: "The command ran." }).waitFor({ timeout: 60_000 });
    }, page);

    await r.step("keep a proposed change", async () => {
      await script(model.url, [JSON.stringify({ tool: "propose_change", args: { path: "notes.txt", content: "kept by the browser test\n" } }), ...finals("I proposed notes.txt.")]);
      await page.getByLabel("Message").fill("Create notes.txt with one line.");
      await page.keyboard.press("Enter");
      await page.locator(".msg.assistant", { hasText: "I proposed notes.txt." }).waitFor({ timeout: 60_000 });
      const keep = page.getByRole("button", { name: "Keep all" });
      await keep.waitFor({ timeout: 20_000 });
      if (fs.existsSync(path.join(ws, "notes.txt"))) throw new Error("the change reached the disk before it was kept");
      await r.shot(page, "10-pending-changes");
      await keep.click();
      await waitFor("notes.txt on disk", () => fs.existsSync(path.join(ws, "notes.txt")) && fs.readFileSync(path.join(ws, "notes.txt"), "utf8") === "kept by the browser test\n");
    }, page);

    await r.step("commit from Source Control", async () => {
      await page.locator(".dock-tab", { hasText: "Source Control" }).click();
      await page.locator(".list-row", { hasText: "notes.txt" }).first().waitFor({ timeout: 20_000 });
      await r.shot(page, "11-source-control");
      await page.getByLabel(/Commit message for/).fill("Add notes from the browser test");
      await page.getByRole("button", { name: "Commit", exact: true }).click();
      await waitFor("the commit in git log", () => git(ws, "log", "--oneline", "-1").includes("Add notes from the browser test"), 20_000);
    }, page);

    await r.step("terminal session echoes", async () => {
      await page.locator(".dock-tab", { hasText: "Terminal" }).click();
      const term = page.locator('[data-testid="terminal"]:visible');
      await term.waitFor();
      await page.getByText("Zorvak Tidewell shell — workspace:").first().waitFor({ timeout: 15_000 });
      await term.click();
      await page.keyboard.type("echo e2e-$((40+2))\n");
      await page.locator(".xterm-rows", { hasText: "e2e-42" }).first().waitFor({ timeout: 15_000 });
      await r.shot(page, "12-terminal");
    }, page);

    await r.step("run a command from the Commands panel", async () => {
      await page.locator(".dock-tab", { hasText: "Commands" }).click();
      await page.getByLabel("Command to run").fill("git --version");
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await page.locator('[data-testid="command-output"]', { hasText: "git version" }).waitFor({ timeout: 30_000 });
      await r.shot(page, "13-commands");
    }, page);

    await r.step("other panels render", async () => {
      for (const [tab, file] of [["Tests", "14-tests"], ["Activity", "15-activity"], ["Docs", "16-docs"], ["Problems", "17-problems"], ["Files", "18-files"], ["Local Env", "19-local-env"]]) {
        await page.locator(".dock-tab", { hasText: tab }).click();
        await page.waitForTimeout(600);
        if (await page.locator(".crash").count()) throw new Error(`${tab} crashed the page`);
        await r.shot(page, file);
      }
      await page.keyboard.press("Control+Shift+F");
      await page.getByLabel("Search text").fill("Demo");
      await page.keyboard.press("Enter");
      await page.locator(".list-row", { hasText: "README.md" }).first().waitFor({ timeout: 15_000 });
      await r.shot(page, "20-search");
    }, page);
  } finally {
    await browser?.context.close().catch(() => {});
    await server.stop();
    await model.proc.stop();
  }
  return r.summary();
}

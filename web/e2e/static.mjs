// The page against the mock API: a smoke run of the built front-end and of
// the harness itself.
import fs from "node:fs";
import path from "node:path";
import { Runner, freePort, launchBrowser, nextFrames, openPanel, waitFor } from "./harness.mjs";
import { startMock } from "./mock-api.mjs";

export async function runStatic({ webDir, outDir }) {
  const port = await freePort();
  const mock = await startMock(path.join(webDir, "dist"), port);
  const base = `http://127.0.0.1:${port}`;
  const r = new Runner(outDir);
  const { context, page, userDataDir, consoleLog } = await launchBrowser(outDir);
  try {
    await page.goto(base);
    await r.step("static: onboarding, picker and workspace", async () => {
      await page.getByRole("dialog", { name: "Getting started" }).waitFor();
      await r.shot(page, "static-01-onboarding");
      await page.getByRole("button", { name: "Skip" }).click();
      await page.getByLabel("Folder path").fill("/home/me/demo");
      await page.getByRole("button", { name: "Open", exact: true }).click();
      await page.locator(".appbar .ws").getByText("demo", { exact: true }).waitFor();
    }, page, { required: true });
    await r.step("static: edit and save", async () => {
      await page.locator(".tree-row", { hasText: "README.md" }).click();
      await page.locator(".monaco-editor .view-lines").getByText("Demo project").waitFor();
      await page.locator(".monaco-editor .view-lines").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("Saved.");
      await page.keyboard.press("Control+S");
      await waitFor("the saved file", () => mock.files.get("README.md").includes("Saved."));
      await r.shot(page, "static-02-editor");
    }, page);
    await r.step("static: agent profile", async () => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("button", { name: "Add agent" }).click();
      await page.getByLabel("Agent name").fill("Mock");
      await page.getByLabel("Base URL").fill("http://127.0.0.1:1");
      await page.getByRole("button", { name: "Save agent" }).click();
      await page.locator(".card", { hasText: "Mock" }).getByRole("button", { name: "Test" }).click();
      await page.getByText("Connected — the model answered.").waitFor();
      await r.shot(page, "static-03-settings");
      await settings.getByTitle("Close").click();
    }, page);
    await r.step("static: streamed chat", async () => {
      await page.getByLabel("Message").fill("Say hello.");
      await page.keyboard.press("Enter");
      await page.locator(".msg.assistant", { hasText: "Hello from the fake model." }).waitFor();
      await r.shot(page, "static-04-chat");
    }, page);
    await r.step("static: approval", async () => {
      await page.getByLabel("Message").fill("Run git status for me.");
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "Allow command?" });
      await dialog.waitFor();
      await r.shot(page, "static-05-approval");
      // A question takes answers once it has been there a moment.
      const allow = dialog.getByRole("button", { name: "Allow once" });
      await waitFor("Allow once to take answers", async () => (await allow.getAttribute("aria-disabled")) === null);
      await allow.click();
      await page.locator(".msg.assistant", { hasText: "The command ran." }).waitFor();
    }, page);
    await r.step("static: keep a change", async () => {
      await page.getByLabel("Message").fill("Create notes.txt with one line.");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Keep all" }).waitFor();
      await r.shot(page, "static-06-changes");
      await page.getByRole("button", { name: "Keep all" }).click();
      await waitFor("the kept file", () => mock.files.get("notes.txt") === "kept by the browser test\n");
    }, page);
    await r.step("static: panels", async () => {
      for (const tab of ["Source Control", "Commands", "Tests", "Activity", "Docs", "Problems", "Files", "Local Env", "Terminal"]) {
        await openPanel(page, tab);
        await page.locator(".dock-tab.active", { hasText: tab }).waitFor();
        await nextFrames(page);
        if (await page.locator(".crash").count()) throw new Error(`${tab} crashed the page`);
        await r.shot(page, `static-panel-${tab.toLowerCase().replace(/ /g, "-")}`);
      }
      await openPanel(page, "Commands");
      await page.getByLabel("Command to run").fill("git --version");
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await page.locator('[data-testid="command-output"]', { hasText: "git version" }).waitFor();
    }, page);
  } finally {
    await context.close();
    await mock.close();
    consoleLog.end();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  return r.summary();
}

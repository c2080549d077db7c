// The keyboard can always leave the terminal and the code editor: Tab stays
// theirs (the shell completes, the editor indents), F6 moves focus on to the
// next control and Shift+F6 back, and both say so (tooltip, hint, screen
// reader). Tab from the top of the page, with F6 to pass the terminal,
// reaches the chat input. A question or a name field that closes gives
// focus back to the control that had it. Screenshots at every size.
import fs from "node:fs";
import path from "node:path";
import { SIZES, settle } from "./fit.mjs";
import { openPanel, waitFor } from "./harness.mjs";

export async function runFocusExitSteps({ r, page, ws }) {
  const at = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      return {
        term: !!a?.closest(".xterm"),
        editor: !!a?.closest(".monaco-editor"),
        message: a?.getAttribute("aria-label") === "Message",
        name: a?.getAttribute("aria-label") || a?.getAttribute("title") || a?.textContent?.trim().slice(0, 24) || a?.tagName,
      };
    });
  const terminal = page.locator('[data-testid="terminal"]:visible');
  const hint = page.locator(".term-panel .focus-hint");
  const setSize = async (size) => {
    await page.setViewportSize(size);
    await settle(page, size);
  };

  await r.step("keyboard: F6 leaves the terminal; Tab from the top reaches the chat input", async () => {
    await openPanel(page, "Terminal");
    await terminal.waitFor();
    await page.getByText("Zorvak Tidewell shell — workspace:").first().waitFor();
    // From the first control of the page.
    await page.evaluate(() => {
      const first = [...document.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])')].find(
        (e) => e.tabIndex >= 0 && e.getClientRects().length > 0,
      );
      first.focus();
    });
    const log = [];
    let terminalAt = 0;
    let reached = false;
    for (let i = 1; i <= 200 && !reached; i++) {
      await page.keyboard.press("Tab");
      const now = await at();
      log.push(`${i}\t${now.term ? "terminal" : now.editor ? "editor" : ""}\t${now.name}`);
      if (now.term) {
        if (terminalAt) throw new Error(`Tab came back into the terminal at press ${i} (first at ${terminalAt})`);
        terminalAt = i;
        // Tab is the shell's: it stays in the terminal.
        await page.keyboard.press("Tab");
        if (!(await at()).term) throw new Error("Tab left the terminal instead of going to the shell");
        await page.keyboard.press("F6");
        const out = await at();
        log.push(`F6\t${out.term ? "terminal" : ""}\t${out.name}`);
        if (out.term) throw new Error(`F6 did not leave the terminal (reached it at press ${i})`);
        reached = out.message;
        continue;
      }
      reached = now.message;
    }
    fs.writeFileSync(path.join(r.outDir, "tab-order-to-chat.txt"), log.join("\n") + "\n");
    if (!terminalAt) throw new Error("Tab never reached the terminal");
    if (!reached) throw new Error("Tab from the top never reached the chat input");
    // Shift+F6 goes back to the control before the terminal.
    await terminal.click();
    await page.keyboard.press("Shift+F6");
    const back = await at();
    if (back.term) throw new Error("Shift+F6 did not leave the terminal");
    await page.keyboard.press("Tab");
    if (!(await at()).term) throw new Error("Tab from the control before the terminal does not go back into it");

    // The way out is named where the user looks: the tab's tooltip, the
    // hint while the shell has focus, and the shortcuts list.
    const tip = await page.locator('.term-panel [role="tab"]').first().getAttribute("title");
    if (!/F6/.test(tip ?? "")) throw new Error(`the terminal tab's tooltip is ${JSON.stringify(tip)}`);
    try {
      for (const size of SIZES) {
        await setSize(size);
        await terminal.click();
        await hint.waitFor({ state: "visible" });
        await r.shot(page, `60-terminal-focused-${size.width}`);
        await page.keyboard.press("F6");
        const out = await at();
        if (out.term) throw new Error(`at ${size.width} F6 did not leave the terminal`);
        await hint.waitFor({ state: "hidden" });
        await r.shot(page, `60b-terminal-f6-out-${size.width}`);
      }
    } finally {
      await setSize(SIZES[0]);
    }
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await page.locator(".settings nav").getByRole("button", { name: "Keyboard", exact: true }).click();
    await settings.getByRole("table", { name: "Keyboard shortcuts" }).getByRole("row", { name: /F6.*terminal/ }).waitFor();
    await r.shot(page, "61-settings-keyboard");
    await settings.getByTitle("Close").click();
    await settings.waitFor({ state: "hidden" });
  }, page);

  await r.step("keyboard: F6 leaves the code editor once Tab is the editor's", async () => {
    const file = path.join(ws, "src", "main.js");
    const onDisk = fs.readFileSync(file, "utf8");
    await page.keyboard.press("Control+Shift+E");
    const src = page.locator(".tree-row", { hasText: "src" }).first();
    await src.waitFor();
    if ((await src.getAttribute("aria-expanded")) !== "true") await src.click();
    await page.locator(".tree-row", { hasText: "main.js" }).first().click();
    await page.locator(".tab.active", { hasText: "main.js" }).waitFor();
    const text = () => page.evaluate(() => document.querySelector(".monaco-editor .view-lines")?.textContent ?? "");
    const shown = await text();
    // Typing makes Tab the editor's: it indents and stays.
    await page.locator(".monaco-editor .view-lines").click();
    await page.keyboard.press("End");
    await page.keyboard.type("x");
    await page.keyboard.press("Tab");
    if (!(await at()).editor) throw new Error("after typing, Tab left the editor");
    await page.keyboard.press("F6");
    if ((await at()).editor) throw new Error("F6 did not leave the editor");
    await r.shot(page, "62-editor-f6-out");
    await page.locator(".monaco-editor .view-lines").click();
    for (let i = 0; i < 6 && (await text()) !== shown; i++) await page.keyboard.press("Control+z");
    await waitFor("the tab clean again", async () => (await page.locator(".tab.dirty").count()) === 0);
    if (fs.readFileSync(file, "utf8") !== onDisk) throw new Error("the file changed on disk");
  }, page);

  await r.step("keyboard: the code editor names its way out as the terminal does", async () => {
    await page.keyboard.press("Control+Shift+E");
    await page.locator(".tree-row", { hasText: "README.md" }).first().click();
    const tab = page.locator(".tab.active", { hasText: "README.md" });
    await tab.waitFor();
    const tip = await tab.getAttribute("title");
    if (!/F6/.test(tip ?? "")) throw new Error(`the editor tab's tooltip is ${JSON.stringify(tip)}`);
    const hint = page.locator(".tabs-row .focus-hint");
    // What a screen reader hears on coming into the editor.
    const described = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        if (!a?.closest(".monaco-editor")) return null;
        return (a.getAttribute("aria-describedby") ?? "")
          .split(/\s+/)
          .map((id) => (id ? document.getElementById(id)?.textContent ?? "" : ""))
          .join(" ");
      });
    try {
      for (const size of SIZES) {
        await setSize(size);
        await page.locator(".monaco-editor .view-lines").click();
        await hint.waitFor({ state: "visible" });
        const said = await described();
        if (!/F6/.test(said ?? "")) throw new Error(`at ${size.width} the focused editor is described as ${JSON.stringify(said)}`);
        await r.shot(page, `67-editor-focused-${size.width}`);
        await page.keyboard.press("F6");
        if ((await at()).editor) throw new Error(`at ${size.width} F6 did not leave the editor`);
        await hint.waitFor({ state: "hidden" });
      }
    } finally {
      await setSize(SIZES[0]);
    }
  }, page);

  await r.step("focus back: Delete agent? cancelled, and F2 then Escape in the tree", async () => {
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    const del = settings.locator(".card", { hasText: "Fake model" }).getByRole("button", { name: "Delete", exact: true });
    const onDelete = () => del.evaluate((b) => b === document.activeElement);
    const ask = page.getByRole("dialog", { name: "Delete agent?" });
    try {
      for (const key of ["Escape", "Enter"]) {
        await del.click();
        await ask.waitFor();
        await waitFor("the question on Cancel", async () => (await focusedText()) === "Cancel");
        await page.keyboard.press(key);
        await ask.waitFor({ state: "hidden" });
        await waitFor(`focus back on Delete after ${key}`, onDelete).catch(async () => {
          throw new Error(`after ${key} on "Delete agent?" focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
        });
      }
      for (const size of SIZES) {
        await setSize(size);
        await del.scrollIntoViewIfNeeded();
        await r.shot(page, `68-delete-agent-cancelled-${size.width}`);
      }
    } finally {
      await setSize(SIZES[0]);
    }
    await settings.getByTitle("Close").click();
    await settings.waitFor({ state: "hidden" });

    // Rename: Escape gives focus back to the row; a new name to the row of
    // the file under that name.
    fs.writeFileSync(path.join(ws, "rename-me.txt"), "x\n");
    await page.keyboard.press("Control+Shift+E");
    await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
    const row = (name) => page.locator(`.tree-row[data-path="${name}"]`);
    const focusedPath = () => page.evaluate(() => document.activeElement?.getAttribute("data-path"));
    await row("rename-me.txt").waitFor();
    await row("rename-me.txt").focus();
    try {
      for (const size of SIZES) {
        await setSize(size);
        // Narrow windows fold the side bar; the rail brings it back.
        if (!(await page.locator("aside.sidebar").count())) await page.locator('nav[aria-label="Views"]').getByTitle("Explorer (Ctrl+Shift+E)").click();
        await row("rename-me.txt").focus();
        await page.keyboard.press("F2");
        const field = page.getByRole("tree", { name: "Files" }).getByLabel("Name");
        await field.waitFor();
        await page.keyboard.press("Escape");
        await field.waitFor({ state: "detached" });
        await waitFor(`focus back on the row at ${size.width}`, async () => (await focusedPath()) === "rename-me.txt").catch(async () => {
          throw new Error(`after F2 and Escape focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
        });
        await r.shot(page, `69-tree-rename-escaped-${size.width}`);
      }
    } finally {
      await setSize(SIZES[0]);
    }
    await page.keyboard.press("F2");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("renamed-now.txt");
    await page.keyboard.press("Enter");
    await waitFor("the renamed file on disk", () => fs.existsSync(path.join(ws, "renamed-now.txt")));
    await waitFor("focus on the renamed row", async () => (await focusedPath()) === "renamed-now.txt");
    fs.rmSync(path.join(ws, "renamed-now.txt"));
    await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
  }, page);
}

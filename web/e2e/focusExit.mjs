// The keyboard can always leave the terminal and the code editor: Tab stays
// theirs (the shell completes, the editor indents), F6 moves focus on to the
// next control and Shift+F6 back. Tab from the top of the page, with F6 to
// pass the terminal, reaches the chat input. Screenshots at every size.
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
}

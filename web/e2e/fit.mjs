// The page at 1440x900, 1024x700 and 800x600: the chat pane at its
// narrowest keeps its Send row and readable labels, the Models page keeps a
// usable path field, and the keyboard gets through the workspace (the file
// tree is one Tab stop, the "More panels" menu answers arrow keys, Tab
// passes through the editor without writing into the file). Screenshots of
// every size land in the output.
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "./harness.mjs";

export const SIZES = [
  { width: 1440, height: 900 },
  { width: 1024, height: 700 },
  { width: 800, height: 600 },
];

// Waits until the page has laid itself out for the viewport it was given:
// the window reports the width and two frames have been drawn since.
export async function settle(page, size) {
  await page.waitForFunction((w) => window.innerWidth === w, size.width);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// What is cut off or overlapping among the controls inside `selector`: a
// control reaching past the container's sides, two controls of one row on
// top of each other, a button or label whose text is cut, a select too
// narrow for its chosen label.
export function fitProblems(page, selector) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel);
    if (!box) return [`${sel} is not on the page`];
    const out = [];
    const edge = box.getBoundingClientRect();
    const name = (el) => el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent.trim().slice(0, 30) || el.tagName.toLowerCase();
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
    };
    const controls = [...box.querySelectorAll("button, select, input, textarea, label")].filter(shown);
    const canvas = document.createElement("canvas").getContext("2d");
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.left < edge.left - 1 || r.right > edge.right + 1) out.push(`${name(el)} reaches past the side (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(edge.left)}..${Math.round(edge.right)})`);
      if ((el.tagName === "BUTTON" || el.tagName === "LABEL") && el.scrollWidth > el.clientWidth + 1) out.push(`${name(el)} is cut (${el.scrollWidth} > ${el.clientWidth})`);
      // "Special threads" is a menu button showing "…"; its entries are the labels.
      if (el.tagName === "SELECT" && el.selectedOptions[0] && el.getAttribute("aria-label") !== "Special threads") {
        const cs = getComputedStyle(el);
        canvas.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const need = canvas.measureText(el.selectedOptions[0].textContent.trim()).width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + 16;
        if (need > el.clientWidth + 1) out.push(`${name(el)} cuts its label "${el.selectedOptions[0].textContent.trim()}" (${Math.round(need)} > ${el.clientWidth})`);
      }
    }
    for (let i = 0; i < controls.length; i++) {
      for (let j = i + 1; j < controls.length; j++) {
        const a = controls[i];
        const b = controls[j];
        if (a.contains(b) || b.contains(a)) continue;
        const p = a.getBoundingClientRect();
        const q = b.getBoundingClientRect();
        const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (w > 1 && h > 1) out.push(`${name(a)} and ${name(b)} overlap`);
      }
    }
    return out;
  }, selector);
}

export async function runFitSteps({ r, page, base, ws, model, chatMissing, skipReason }) {
  const shot = (name) => r.shot(page, name);
  const setSize = async (size) => {
    await page.setViewportSize(size);
    await settle(page, size);
  };
  const fake = async (route, body) => {
    const res = await fetch(`${model.url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  };
  const rail = (title) => page.locator('nav[aria-label="Views"]').getByTitle(title, { exact: true });

  await r.step("the chat pane fits at its narrowest, at every size", async () => {
    try {
      for (const size of SIZES) {
        await setSize(size);
        await page.locator("aside.chat").waitFor();
        // Dragged as narrow as it goes (it is that already at 800).
        const splitter = page.locator('.splitter-v[role="separator"]').last();
        const box = await splitter.boundingBox();
        await page.mouse.move(box.x + 2, box.y + 200);
        await page.mouse.down();
        await page.mouse.move(box.x + 500, box.y + 200, { steps: 5 });
        await page.mouse.up();
        await settle(page, size);
        const chatW = await page.locator("aside.chat").evaluate((e) => Math.round(e.getBoundingClientRect().width));
        if (chatW > 300) throw new Error(`at ${size.width} the chat did not go narrower than ${chatW}px`);
        // A thread is open, so the thread row shows every button.
        await page.getByLabel("Message", { exact: true }).fill("A message long enough to enable Send");
        const problems = [...(await fitProblems(page, ".composer")), ...(await fitProblems(page, ".thread-bar"))];
        await shot(`50-chat-narrowest-${size.width}`);
        if (problems.length) throw new Error(`at ${size.width} (chat ${chatW}px): ${problems.join("; ")}`);
        const send = page.locator(".composer").getByRole("button", { name: "Send" });
        if (!(await send.isVisible())) throw new Error(`at ${size.width} Send is not shown`);
        await page.getByLabel("Message", { exact: true }).fill("");
      }
    } finally {
      // Back to the usual width for the later steps.
      await setSize(SIZES[0]);
      const splitter = page.locator('.splitter-v[role="separator"]').last();
      const box = await splitter.boundingBox();
      await page.mouse.move(box.x + 2, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x - 100, box.y + 200, { steps: 5 });
      await page.mouse.up();
    }
  }, page);

  await r.step("the Models page keeps a usable path field at every size", async () => {
    try {
      await rail("Models").click();
      await page.getByRole("heading", { name: "Models", exact: true }).waitFor();
      for (const size of SIZES) {
        await setSize(size);
        const field = page.getByLabel("Model file");
        const w = await field.evaluate((e) => e.getBoundingClientRect().width);
        await shot(`51-models-${size.width}`);
        if (w < 200) throw new Error(`at ${size.width} the path field is ${Math.round(w)}px wide`);
        const problems = await fitProblems(page, ".page .card:has([aria-label='Model file'])");
        if (problems.length) throw new Error(`at ${size.width}: ${problems.join("; ")}`);
      }
    } finally {
      await setSize(SIZES[0]);
      await rail("Models").click();
      await page.locator(".dock-tab").first().waitFor();
    }
  }, page);

  await r.step("keyboard: the file tree is one Tab stop, arrows move inside it", async () => {
    await page.keyboard.press("Control+Shift+E");
    const first = page.locator(".tree-row[data-path]").first();
    await first.waitFor();
    const stops = await page.evaluate(() => [...document.querySelectorAll('[role="tree"][aria-label="Files"] :is([tabindex], button, input)')].filter((e) => e.tabIndex >= 0).map((e) => e.getAttribute("data-path") ?? e.getAttribute("title") ?? e.outerHTML.slice(0, 120)));
    if (stops.length !== 1) throw new Error(`the tree has ${stops.length} Tab stops: ${JSON.stringify(stops)}`);
    // From the app bar to the editor: the tree takes one press.
    await page.locator(".tree-row", { hasText: "README.md" }).first().click();
    await page.locator(".tab.active", { hasText: "README.md" }).waitFor();
    await page.locator(".appbar .ws").focus();
    const seen = [];
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press("Tab");
      const at = await page.evaluate(() => {
        const a = document.activeElement;
        return { tree: !!a?.closest('[role="tree"][aria-label="Files"]'), editor: !!a?.closest(".monaco-editor"), name: a?.getAttribute("aria-label") || a?.getAttribute("title") || a?.textContent?.trim().slice(0, 20) || a?.tagName };
      });
      seen.push(at);
      if (at.editor) break;
    }
    fs.writeFileSync(path.join(r.outDir, "tab-order.txt"), seen.map((s, i) => `${i + 1}\t${s.tree ? "tree" : s.editor ? "editor" : ""}\t${s.name}`).join("\n") + "\n");
    if (!seen.length || !seen[seen.length - 1].editor) throw new Error("Tab never reached the editor");
    const inTree = seen.filter((s) => s.tree).length;
    if (inTree !== 1) throw new Error(`Tab stopped ${inTree} times in the tree on the way to the editor (${seen.length} presses)`);
    // Arrow keys inside.
    await page.locator(".tree-row", { hasText: "README.md" }).first().focus();
    const before = await page.evaluate(() => document.activeElement?.getAttribute("data-path"));
    await page.keyboard.press("ArrowUp");
    const after = await page.evaluate(() => document.activeElement?.getAttribute("data-path"));
    if (!after || after === before) throw new Error(`ArrowUp stayed on ${before}`);
    await page.keyboard.press("ArrowDown");
    if ((await page.evaluate(() => document.activeElement?.getAttribute("data-path"))) !== before) throw new Error("ArrowDown did not come back");
    // Home and End go to the first and the last row, as in any tree view.
    const focusedPath = () => page.evaluate(() => document.activeElement?.getAttribute("data-path"));
    const rows = await page.evaluate(() => [...document.querySelectorAll(".tree .tree-row[data-path]")].map((e) => e.getAttribute("data-path")));
    await page.keyboard.press("End");
    if ((await focusedPath()) !== rows[rows.length - 1]) throw new Error(`End focused ${await focusedPath()}, not the last row ${rows[rows.length - 1]}`);
    await page.keyboard.press("Home");
    if ((await focusedPath()) !== rows[0]) throw new Error(`Home focused ${await focusedPath()}, not the first row ${rows[0]}`);
    // ← on a top-level file has nowhere to go: it stays and changes nothing.
    await page.locator(".tree-row", { hasText: "README.md" }).first().focus();
    await page.keyboard.press("ArrowLeft");
    if ((await focusedPath()) !== "README.md") throw new Error(`ArrowLeft on README.md focused ${await focusedPath()}`);
    const after2 = await page.evaluate(() => [...document.querySelectorAll(".tree .tree-row[data-path]")].map((e) => e.getAttribute("data-path")));
    if (JSON.stringify(after2) !== JSON.stringify(rows)) throw new Error("ArrowLeft on a top-level file changed the tree");
    await shot("52-tree-keyboard");
  }, page);

  await r.step("keyboard: the More panels menu answers arrow keys", async () => {
    try {
      await setSize(SIZES[2]);
      const more = page.getByRole("button", { name: "More panels" });
      await more.waitFor();
      await more.focus();
      await page.keyboard.press("Enter");
      const menu = page.getByRole("menu", { name: "More panels" });
      await menu.waitFor();
      const items = await menu.getByRole("menuitem").allInnerTexts();
      if (items.length < 2) throw new Error(`the menu lists ${JSON.stringify(items)}`);
      const focused = () => page.evaluate(() => (document.activeElement?.getAttribute("role") === "menuitem" ? document.activeElement.textContent : null));
      await waitFor("the first entry focused", async () => (await focused()) === items[0]);
      await page.keyboard.press("ArrowDown");
      if ((await focused()) !== items[1]) throw new Error(`ArrowDown focused ${await focused()}`);
      await page.keyboard.press("End");
      if ((await focused()) !== items[items.length - 1]) throw new Error(`End focused ${await focused()}`);
      await page.keyboard.press("ArrowDown");
      if ((await focused()) !== items[0]) throw new Error(`ArrowDown from the end focused ${await focused()}`);
      await page.keyboard.press("ArrowUp");
      if ((await focused()) !== items[items.length - 1]) throw new Error(`ArrowUp from the top focused ${await focused()}`);
      await shot("53-more-panels-keyboard-800");
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "hidden" });
      if (!(await more.evaluate((b) => b === document.activeElement))) throw new Error("Escape did not give focus back to the menu button");
      await page.keyboard.press("Enter");
      await menu.waitFor();
      await page.keyboard.press("Home");
      const pick = await focused();
      await page.keyboard.press("Enter");
      await page.locator(".dock-tab.active", { hasText: new RegExp(`^${pick}$`, "i") }).waitFor();
    } finally {
      await setSize(SIZES[0]);
    }
  }, page);

  await r.step("keyboard: Tab passes through the editor and writes nothing", async () => {
    // Inline suggestions on, and a model that always has one.
    const cfg = await (await fetch(`${base}/api/config`)).json();
    cfg.editor = { ...(cfg.editor ?? {}), inlineCompletions: true };
    const saved = await fetch(`${base}/api/config`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(cfg) });
    if (!saved.ok) throw new Error(`POST /api/config: ${saved.status}`);
    await fake("/_fake/reset");
    await fake("/_fake/replies", Array.from({ length: 8 }, () => ({ content: "Fine." })));
    await page.reload();
    await page.locator(".tree-row", { hasText: "src" }).first().waitFor();
    const file = path.join(ws, "src", "main.js");
    const onDisk = fs.readFileSync(file, "utf8");
    await page.locator(".tree-row", { hasText: "src" }).first().click();
    await page.locator(".tree-row", { hasText: "main.js" }).first().click();
    await page.locator(".tab.active", { hasText: "main.js" }).waitFor();
    const text = () => page.evaluate(() => document.querySelector(".monaco-editor .view-lines")?.textContent ?? "");
    const shown = await text();
    // Come in from the control before the editor, as a keyboard user does.
    await page.locator(".tab.active").click();
    let arrived = false;
    for (let i = 0; i < 20 && !arrived; i++) {
      await page.keyboard.press("Tab");
      arrived = await page.evaluate(() => !!document.activeElement?.closest(".monaco-editor"));
    }
    if (!arrived) throw new Error("Tab never reached the editor");
    await page.keyboard.press("Tab");
    const left = await page.evaluate(() => !document.activeElement?.closest(".monaco-editor"));
    if ((await text()) !== shown) throw new Error(`passing through changed the text to ${JSON.stringify(await text())}`);
    if (!left) throw new Error("Tab stayed in the editor");
    if (await page.locator(".tab.dirty").count()) throw new Error("passing through marked the file unsaved");
    if (fs.readFileSync(file, "utf8") !== onDisk) throw new Error("passing through changed the file");
    await shot("54-tab-through-editor");
    // Typing makes Tab the editor's key again.
    await page.locator(".monaco-editor .view-lines").click();
    await page.keyboard.press("End");
    await page.keyboard.type("x");
    await page.keyboard.press("Tab");
    if (!(await page.evaluate(() => !!document.activeElement?.closest(".monaco-editor")))) throw new Error("after typing, Tab left the editor");
    for (let i = 0; i < 5 && (await text()) !== shown; i++) await page.keyboard.press("Control+z");
    cfg.editor.inlineCompletions = false;
    await fetch(`${base}/api/config`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(cfg) });
  }, page);
}

// What a user meets in a working hour beyond the main road: failed and
// stopped turns that stay with Retry, links and paths in answers, plain
// error sentences, rejected and failed commands, the app's own dialogs,
// diff tabs that follow their change, the layout at 1440x900 and 1024x700,
// and the small things (test hint, durations, documents, activity labels,
// the token line, the chat shortcut in the editor, copy buttons).
import fs from "node:fs";
import path from "node:path";
import { SIZES, settle } from "./fit.mjs";
import { Skip, nextFrames, openPanel, waitFor } from "./harness.mjs";

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 1024, height: 700 };

export async function runUsabilitySteps({ r, page, context, base, ws, model, chatMissing, skipReason }) {
  const fake = async (route, body) => {
    const res = await fetch(`${model.url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  };
  // Replies as the fake model server takes them ({content}, {status, body},
  // {chunks, fault, chunkDelayMs}); the last one repeats as the default.
  const script = async (replies) => {
    await fake("/_fake/reset");
    await fake("/_fake/replies", replies.map((x) => (typeof x === "string" ? { content: x } : x)));
  };
  const finals = (text, n = 8) => Array.from({ length: n }, () => text);
  const toolCall = (tool, args) => JSON.stringify({ tool, args });
  const getJSON = async (route) => {
    const res = await fetch(`${base}${route}`);
    if (!res.ok) throw new Error(`GET ${route}: ${res.status}`);
    return res.json();
  };
  const needChat = () => {
    if (chatMissing) throw new Skip(skipReason);
  };
  const send = async (text) => {
    await page.getByLabel("Message", { exact: true }).fill(text);
    await page.keyboard.press("Enter");
  };
  // Both sizes of one view, kept in the output.
  const shotBoth = async (name) => {
    await r.shot(page, name);
    try {
      await page.setViewportSize(NARROW);
      await nextFrames(page);
      await r.shot(page, `${name}-1024`);
    } finally {
      await page.setViewportSize(WIDE);
      await nextFrames(page);
    }
  };
  // All three sizes of one view, kept in the output.
  const shotSizes = async (name) => {
    try {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await settle(page, size);
        await r.shot(page, `${name}-${size.width}`);
      }
    } finally {
      await page.setViewportSize(WIDE);
      await settle(page, WIDE);
    }
  };
  // The focused element shows a ring.
  const focusRing = () => page.evaluate(() => {
    const cs = getComputedStyle(document.activeElement);
    return cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 1;
  });
  const currentThread = async () => {
    const id = await page.evaluate(() => Object.entries(localStorage).find(([k]) => k.startsWith("quendal.lastSession."))?.[1] ?? "");
    if (!id) throw new Error("no thread is open");
    return (await getJSON(`/api/sessions/${encodeURIComponent(id)}`)).session;
  };
  const newThread = async () => {
    await page.getByTitle("New thread", { exact: true }).click();
    await page.getByText("Start a thread").waitFor();
  };
  const failedTurn = (hasText) => page.locator(".msg.assistant.failed", hasText ? { hasText } : {});

  await r.step("a failed turn stays, says what went wrong, and retries", async () => {
    needChat();
    await newThread();
    // A tool step first, then the model server refuses the key.
    await script([toolCall("read_file", { path: "README.md" }), { status: 401, body: '{"error":{"message":"Incorrect API key provided: sk-e2e"}}' }]);
    await send("Summarize the readme.");
    const failed = failedTurn();
    await failed.waitFor({ timeout: 60_000 });
    await failed.getByText("The model server refused the API key.", { exact: false }).waitFor();
    // The raw text is there, folded under the sentence.
    const details = failed.locator(".turn-error details");
    if ((await details.getAttribute("open")) !== null) throw new Error("the raw error is not folded");
    const raw = await details.locator("pre").textContent();
    if (!raw.includes("401")) throw new Error("the raw error text is missing");
    // It names the agent that failed, not the chat client every agent uses.
    if (!raw.includes('agent "Fake model"') || raw.includes("llama.cpp")) throw new Error(`the details name no agent: ${raw}`);
    await failed.locator(".step", { hasText: "read_file" }).waitFor();
    const stored = await currentThread();
    const last = stored.messages[stored.messages.length - 1];
    if (last.kind !== "error" || !String(last.error).includes("401") || last.toolSteps?.[0]?.tool !== "read_file")
      throw new Error(`the thread keeps ${JSON.stringify(last)}`);
    await shotBoth("30-failed-turn");

    // A reload keeps the user's message, the error and the step's output.
    await page.reload();
    await failed.waitFor();
    await page.locator(".msg.user", { hasText: "Summarize the readme." }).waitFor();
    await failed.locator(".step summary", { hasText: "read_file" }).click();
    await failed.locator(".step pre", { hasText: "Demo project" }).waitFor();

    // Retry sends the same message again.
    await script(finals("The readme greets the reader."));
    await failed.getByRole("button", { name: "Retry" }).click();
    await page.locator(".msg.assistant:not(.failed)", { hasText: "The readme greets the reader." }).waitFor({ timeout: 60_000 });
    const after = await currentThread();
    const asked = after.messages.filter((m) => m.role === "user" && m.content === "Summarize the readme.").length;
    if (asked !== 2) throw new Error(`the prompt is in the thread ${asked} time(s) after Retry`);
    if (!(await failedTurn().count())) throw new Error("the failed turn left the chat after Retry");
  }, page);

  await r.step("the thread list follows threads made, answered, archived and deleted, without listing them all", async () => {
    needChat();
    let lists = 0;
    const count = (req) => {
      if (req.method() === "GET" && new URL(req.url()).pathname === "/api/sessions") lists++;
    };
    page.on("request", count);
    try {
      const select = page.getByLabel("Thread", { exact: true });
      const option = (text) => select.locator("option", { hasText: text });
      await newThread();
      await script(finals("Listed and answered."));
      await send("A thread for the list.");
      await page.locator(".msg.assistant", { hasText: "Listed and answered." }).waitFor({ timeout: 60_000 });
      await waitFor("the new thread in the list", async () => (await option("A thread for the list.").count()) === 1);
      const made = await currentThread();
      // Archived: shown as such once archived threads are shown.
      await page.getByTitle("Archive", { exact: true }).click();
      await page.getByTitle("Unarchive", { exact: true }).waitFor();
      await page.getByTitle("Show archived threads").check();
      await waitFor("the thread listed as archived", async () => (await option("[archived] A thread for the list.").count()) === 1);
      await page.getByTitle("Show archived threads").uncheck();
      // Deleted: gone from the list.
      await page.getByTitle("Delete thread", { exact: true }).click();
      await page.getByRole("dialog", { name: "Delete thread?" }).getByRole("button", { name: "Delete", exact: true }).click();
      await page.getByTitle("Show archived threads").check();
      await waitFor("the deleted thread gone from the list", async () => (await select.locator(`option[value="${made.id}"]`).count()) === 0);
      await page.getByTitle("Show archived threads").uncheck();
      if (lists) throw new Error(`the page listed every thread ${lists} time(s) for one thread's changes`);
    } finally {
      page.off("request", count);
    }
  }, page);

  await r.step("a dropped stream keeps the partial answer", async () => {
    needChat();
    const chunks = ["Partial ", "answer ", "from ", "the ", "model"];
    for (let i = 0; i < 40; i++) chunks.push(" and more");
    await script([{ chunks, fault: "drop" }]);
    await send("Explain the project in detail.");
    const failed = failedTurn("Partial answer");
    await failed.waitFor({ timeout: 60_000 });
    await failed.getByText("The connection dropped before the answer was complete.").waitFor();
    await r.shot(page, "31-dropped-stream");
  }, page);

  await r.step("a stopped turn keeps the partial answer across a reload", async () => {
    needChat();
    const chunks = ["Slow ", "partial ", "story"];
    for (let i = 0; i < 60; i++) chunks.push(" more");
    await script([{ chunks, chunkDelayMs: 300 }]);
    await send("Tell me a long story.");
    await page.locator(".msg.assistant", { hasText: "Slow partial" }).waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Stop" }).click();
    const stopped = failedTurn("Slow partial");
    await stopped.getByText("The turn was stopped before it finished.").waitFor({ timeout: 30_000 });
    await waitFor("the stopped turn in the thread", async () => {
      const t = await currentThread();
      const m = t.messages[t.messages.length - 1];
      return m.kind === "cancelled" && m.content.startsWith("Slow partial");
    });
    await page.reload();
    await stopped.waitFor();
    await page.locator(".msg.user", { hasText: "Tell me a long story." }).waitFor();
    await r.shot(page, "32-stopped-turn");
  }, page);

  await r.step("links and paths in an answer, copy buttons on code", async () => {
    needChat();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    const answer =
      "See [the guide](http://127.0.0.1:9/guide) and open `src/main.js` or [the readme](README.md). Not [run me](javascript:alert(1)) nor [the passwords](file:///etc/passwd).\n\n```js\nconsole.log('copied');\n```";
    await script(finals(answer));
    await send("Where do I start?");
    const msg = page.locator(".msg.assistant", { hasText: "See the guide" }).last();
    await msg.waitFor({ timeout: 60_000 });
    const before = page.url();
    const link = msg.getByRole("link", { name: "the guide" });
    if ((await link.getAttribute("target")) !== "_blank" || !/noopener/.test((await link.getAttribute("rel")) ?? "")) throw new Error("the outside link does not open apart");
    const [tab] = await Promise.all([context.waitForEvent("page"), link.click()]);
    const opener = await tab.evaluate(() => window.opener).catch(() => null);
    await tab.close();
    if (opener !== null) throw new Error("the new tab can reach the app through window.opener");
    if (page.url() !== before) throw new Error(`the app navigated to ${page.url()}`);
    await msg.locator("code", { hasText: "src/main.js" }).click();
    await page.locator(".tab.active", { hasText: "main.js" }).waitFor();
    await msg.getByRole("link", { name: "the readme" }).click();
    await page.locator(".tab.active", { hasText: "README.md" }).waitFor();
    if (page.url() !== before) throw new Error(`the app navigated to ${page.url()}`);
    // Links that lead nowhere are plain text, not blue links that do nothing.
    for (const name of ["run me", "the passwords"]) {
      if (await msg.getByRole("link", { name }).count()) throw new Error(`"${name}" is drawn as a link`);
      await msg.getByText(name, { exact: true }).waitFor();
    }
    await msg.getByRole("button", { name: "Copy code" }).click();
    await waitFor("the copied code", async () => (await page.evaluate(() => navigator.clipboard.readText())) === "console.log('copied');");
    await r.shot(page, "33-links-and-copy");
  }, page);

  await r.step("a rejected command reads rejected; a failed one shows its command and output", async () => {
    needChat();
    await newThread();
    await script([toolCall("run_command", { command: "rm", args: ["-rf", "src"] }), ...finals("I did not delete it.")]);
    await send("Delete the src folder.");
    const dialog = page.getByRole("dialog", { name: "Allow command?" });
    await dialog.waitFor({ timeout: 60_000 });
    // Nothing has run while it waits.
    await page.locator(".msg.assistant .activity-line", { hasText: "Waiting for approval" }).waitFor();
    if (await page.locator(".msg.assistant .activity-line", { hasText: "Ran rm" }).count()) throw new Error("the waiting command reads as run");
    // The composer keeps focus (the user may still be typing); F6 comes
    // into the question, which for a destructive command starts on Reject;
    // there Tab keeps focus in the dialog.
    await page.keyboard.press("F6");
    await waitFor("focus on Reject", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Reject"));
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      if (!(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')))) throw new Error("Tab left the dialog");
    }
    await r.shot(page, "34-approval-focus");
    // Answers count once the question has been there a moment.
    await waitFor("the answers to be taken", async () => (await dialog.getByRole("button", { name: "Reject" }).getAttribute("aria-disabled")) === null);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    const rejected = page.locator(".step.rejected", { hasText: "run_command" });
    await rejected.waitFor({ timeout: 60_000 });
    await rejected.getByText("rejected", { exact: true }).waitFor();
    if (!fs.existsSync(path.join(ws, "src", "main.js"))) throw new Error("the rejected command ran");
    // The thread's activity (and the titles later prompts get) says so too.
    const thread = await currentThread();
    const { events } = await waitFor("the rejected command's activity", async () => {
      const a = await getJSON(`/api/sessions/${encodeURIComponent(thread.id)}/activity`);
      return (a.events ?? []).some((e) => /rm -rf src/.test(e.title)) ? a : null;
    });
    const ev = events.find((e) => /rm -rf src/.test(e.title));
    if (ev.title !== "Rejected rm -rf src" || ev.status !== "rejected") throw new Error(`the activity keeps ${JSON.stringify(ev)}`);
    await openPanel(page, "Activity");
    const row = page.locator(".panel .list-row", { hasText: "Rejected rm -rf src" });
    await row.waitFor();
    const badge = row.locator(".badge");
    if ((await badge.innerText()).trim() !== "⊘ rejected" || !/\bwarn\b/.test((await badge.getAttribute("class")) ?? "")) throw new Error(`the activity badge reads ${await badge.innerText()}`);
    await shotSizes("34b-activity-rejected");

    await script([toolCall("run_command", { command: "git", args: ["rev-parse", "--verify", "no-such-branch"] }), ...finals("The command failed.")]);
    await send("Check the no-such-branch branch.");
    await dialog.waitFor({ timeout: 60_000 });
    await page.keyboard.press("F6");
    await waitFor("focus on Allow once", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Allow once"));
    await waitFor("the answers to be taken", async () => (await dialog.getByRole("button", { name: "Allow once" }).getAttribute("aria-disabled")) === null);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
    const failed = page.locator(".step.fail", { hasText: "run_command" });
    await failed.waitFor({ timeout: 60_000 });
    await failed.getByText("git rev-parse --verify no-such-branch").waitFor();
    await failed.locator("pre.step-output", { hasText: "fatal:" }).waitFor();
    await shotBoth("35-command-steps");
  }, page);

  await r.step("the app's own dialogs, and Replace all keeps tabs saved", async () => {
    // Deleting a thread asks in the page, starting on Cancel: Enter alone
    // keeps the thread, and so does Escape.
    if (!chatMissing) {
      const ask = page.getByRole("dialog", { name: "Delete thread?" });
      for (const key of ["Enter", "Escape"]) {
        await page.getByTitle("Delete thread", { exact: true }).click();
        await ask.waitFor();
        await waitFor("focus on Cancel", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Cancel")).catch(async () => {
          throw new Error(`"Delete thread?" opens with focus on ${await page.evaluate(() => JSON.stringify(document.activeElement?.textContent?.trim()))}`);
        });
        if (key === "Enter") {
          if (!(await focusRing())) throw new Error("the focused Cancel shows no focus ring");
          await shotSizes("36-confirm-dialog");
        }
        await page.keyboard.press(key);
        await ask.waitFor({ state: "hidden" });
        await currentThread();
      }
    }
    // An open, saved tab of a file that Replace all rewrites.
    await page.keyboard.press("Control+Shift+E");
    await page.locator(".tree-row", { hasText: "README.md" }).first().click();
    await page.locator(".tab.active", { hasText: "README.md" }).waitFor();
    if (await page.locator(".tab.dirty").count()) throw new Error("a tab is unsaved before the replace");
    await page.keyboard.press("Control+Shift+F");
    await page.getByLabel("Search text").fill("Edited in the browser.");
    await page.keyboard.press("Enter");
    await page.locator(".list-row", { hasText: "README.md" }).first().waitFor();
    await page.getByTitle("Toggle replace").click();
    await page.getByLabel("Replace with").fill("Edited, then replaced.");
    await page.getByTitle("Replace all").click();
    const ask = page.getByRole("dialog", { name: "Replace all?" });
    await ask.waitFor();
    // It cannot be undone: it starts on Cancel, with a ring that shows it.
    await waitFor("focus on Cancel", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Cancel"));
    if (!(await focusRing())) throw new Error("the focused Cancel shows no focus ring");
    await shotSizes("36b-replace-all-focus");
    await ask.getByRole("button", { name: "Replace all" }).click();
    await waitFor("README.md on disk", () => fs.readFileSync(path.join(ws, "README.md"), "utf8").includes("Edited, then replaced."));
    await page.locator(".monaco-editor .view-lines").getByText("Edited, then replaced.").waitFor();
    await waitFor("the tab no longer marked unsaved after Replace all", async () => (await page.locator(".tab.dirty").count()) === 0);
    await page.keyboard.press("Control+Shift+E");
    // Delete from the tree asks, starting on Cancel: Enter alone keeps the file.
    fs.writeFileSync(path.join(ws, "keep-me.txt"), "still here\n");
    await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
    const keep = page.locator(".tree-row", { hasText: "keep-me.txt" }).first();
    await keep.waitFor();
    await keep.click();
    await keep.press("Delete");
    const del = page.getByRole("dialog", { name: "Delete file?" });
    await del.waitFor();
    await waitFor("focus on Cancel", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Cancel"));
    if (!(await focusRing())) throw new Error("the focused Cancel shows no focus ring");
    await r.shot(page, "36c-delete-file-focus");
    await page.keyboard.press("Enter");
    await del.waitFor({ state: "hidden" });
    if (!fs.existsSync(path.join(ws, "keep-me.txt"))) throw new Error("Enter deleted the file");
    fs.rmSync(path.join(ws, "keep-me.txt"));
  }, page);

  await r.step("a pending-change tab follows the change and offers Keep and Undo", async () => {
    needChat();
    await newThread();
    await script([toolCall("propose_change", { path: "review.txt", content: "reviewed in a tab\n" }), ...finals("I proposed review.txt.")]);
    await send("Create review.txt.");
    await page.locator(".msg.assistant", { hasText: "I proposed review.txt." }).waitFor({ timeout: 60_000 });
    const row = page.locator(".change-file", { hasText: "review.txt" }).first();
    // A new one-line file is one added line, as a reader counts.
    const counts = await row.locator(".head").evaluate((h) => [...h.querySelectorAll(".ok-text, .err-text")].map((e) => e.textContent));
    if (JSON.stringify(counts) !== JSON.stringify(["+1", "-0"])) throw new Error(`review.txt reads ${counts.join(" ")}`);
    await row.locator(".head").click();
    const lines = await row.locator(".diff-row").count();
    if (lines !== 1) throw new Error(`the diff of review.txt draws ${lines} rows`);
    await row.getByTitle("Open side by side").click();
    const status = page.getByTestId("change-status");
    await waitFor("the pending badge", async () => (await status.textContent()) === "pending");
    // Side by side: two columns, also where the editor is narrow.
    const columns = async () =>
      page.evaluate(() =>
        [".monaco-diff-editor .editor.original", ".monaco-diff-editor .editor.modified"].map((s) => Math.round(document.querySelector(s)?.getBoundingClientRect().width ?? 0)),
      );
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await settle(page, size);
      await waitFor(`two columns at ${size.width}`, async () => (await columns()).every((w) => w > 80)).catch(async () => {
        throw new Error(`at ${size.width} the columns are ${JSON.stringify(await columns())} px wide`);
      });
      await r.shot(page, `37a-side-by-side-${size.width}`);
    }
    await page.setViewportSize(WIDE);
    await settle(page, WIDE);
    const bar = page.locator(".panel-toolbar", { has: status });
    await bar.getByRole("button", { name: "Keep" }).click();
    await waitFor("the kept badge", async () => (await status.textContent()) === "kept");
    await waitFor("review.txt on disk", () => fs.existsSync(path.join(ws, "review.txt")));
    await page.getByText("Nothing pending").first().waitFor();
    await r.shot(page, "37-diff-tab-kept");
    await bar.getByRole("button", { name: "Undo" }).click();
    await waitFor("the undone badge", async () => (await status.textContent()) === "undone");
    await waitFor("review.txt gone", () => !fs.existsSync(path.join(ws, "review.txt")));

    // Discarded from the list: the open tab says so.
    await script([toolCall("propose_change", { path: "drop.txt", content: "never kept\n" }), ...finals("I proposed drop.txt.")]);
    await send("Create drop.txt.");
    await page.locator(".msg.assistant", { hasText: "I proposed drop.txt." }).waitFor({ timeout: 60_000 });
    const drop = page.locator(".change-file", { hasText: "drop.txt" }).first();
    await drop.getByTitle("Open side by side").click();
    await waitFor("the pending badge", async () => (await status.textContent()) === "pending");
    await drop.getByTitle("Discard this file").click();
    await waitFor("the discarded badge", async () => (await status.textContent()) === "discarded");
    await shotBoth("38-diff-tab-discarded");
  }, page);

  await r.step("layout at 1440x900 and 1024x700", async () => {
    try {
      await layoutChecks();
    } finally {
      await page.setViewportSize(WIDE);
    }
  }, page);

  async function layoutChecks() {
    // The composer's controls stay on one row, Send inside the chat pane.
    const sameRow = async () => {
      const send = await page.locator(".composer .controls").getByRole("button", { name: /Send|Start loop/ }).boundingBox();
      const mode = await page.getByLabel("Mode").boundingBox();
      const chat = await page.locator("aside.chat").boundingBox();
      return send && mode && chat && Math.abs(send.y - mode.y) < 8 && send.x + send.width <= chat.x + chat.width + 1;
    };
    const tabsFit = () =>
      page.evaluate(() => {
        const list = document.querySelector(".dock-tab-list");
        if (!list) return false;
        const edge = list.getBoundingClientRect().right + 1;
        return [...list.querySelectorAll(".dock-tab")].every((t) => t.getBoundingClientRect().right <= edge);
      });
    // The layout follows a resize on its own time: each check waits for it.
    await page.setViewportSize(WIDE);
    await waitFor("the Send button on the composer's row at 1440", sameRow);
    await waitFor("every dock tab whole at 1440", tabsFit);
    await r.shot(page, "40-layout-1440");

    await page.setViewportSize(NARROW);
    await waitFor("the side bar folded at 1024", async () => (await page.locator("aside.sidebar").count()) === 0);
    await nextFrames(page);
    const editorW = await page.locator("main.center").evaluate((e) => e.getBoundingClientRect().width);
    const chatW = await page.locator("aside.chat").evaluate((e) => e.getBoundingClientRect().width);
    if (editorW < 560) throw new Error(`the editor keeps ${editorW}px at 1024 (chat ${chatW}px)`);
    await waitFor("the Send button on the composer's row at 1024", sameRow);
    await waitFor("every dock tab whole at 1024", tabsFit);
    // The tabs that do not fit are in the menu.
    await openPanel(page, "Local Env");
    await page.locator(".dock-tab.active", { hasText: /local env/i }).waitFor();
    await r.shot(page, "41-layout-1024");
    // The chat pane can be made narrower by dragging, and folded away.
    const splitter = page.locator('.splitter-v[role="separator"]').last();
    const box = await splitter.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 200, { steps: 5 });
    await page.mouse.up();
    const narrower = await page.locator("aside.chat").evaluate((e) => e.getBoundingClientRect().width);
    if (!(narrower < chatW - 20)) throw new Error(`dragging the splitter left the chat at ${narrower}px (was ${chatW}px)`);
    // And back, so the later views keep the usual width.
    const back = await splitter.boundingBox();
    await page.mouse.move(back.x + 2, back.y + 200);
    await page.mouse.down();
    await page.mouse.move(back.x - 100, back.y + 200, { steps: 5 });
    await page.mouse.up();
    await page.locator(".appbar").getByTitle(/Hide chat/).click();
    // Folded, it stays in the page (its turns go on), out of sight.
    if (await page.locator("aside.chat").isVisible()) throw new Error("the chat does not fold");
    await r.shot(page, "42-layout-1024-chat-folded");
    await page.locator(".appbar").getByTitle(/Show chat/).click();
    await page.locator("aside.chat").waitFor();
    // The commit row and the Models cards fit at 1024.
    await openPanel(page, "Source Control");
    const commit = page.getByRole("button", { name: "Commit", exact: true }).first();
    await commit.waitFor();
    await commit.scrollIntoViewIfNeeded();
    const inView = await commit.evaluate((b) => {
      const r = b.getBoundingClientRect();
      const dock = b.closest(".dock-body").getBoundingClientRect();
      return r.right <= dock.right + 1 && r.left >= dock.left - 1 && r.width > 20;
    });
    if (!inView) throw new Error("the Commit button is clipped at 1024");
    await r.shot(page, "43-source-control-1024");
    await page.locator('nav[aria-label="Views"]').getByTitle("Models", { exact: true }).click();
    await page.getByRole("heading", { name: "Models", exact: true }).waitFor();
    await nextFrames(page);
    const overflowing = await page.evaluate(() =>
      [...document.querySelectorAll(".page .card")].filter((c) => c.scrollWidth > c.clientWidth + 1 || c.getBoundingClientRect().right > window.innerWidth + 1).map((c) => c.textContent.slice(0, 40)),
    );
    if (overflowing.length) throw new Error(`Models cards overflow at 1024: ${JSON.stringify(overflowing)}`);
    await r.shot(page, "44-models-1024");
    await page.locator('nav[aria-label="Views"]').getByTitle("Models", { exact: true }).click();
    await page.setViewportSize(WIDE);
    // Wide again: the side bar that folded by itself comes back.
    await page.locator("aside.sidebar").waitFor();
    await r.shot(page, "45-back-at-1440");
  }

  await r.step("small things: test hint, durations, documents, activity, token line, shortcut, copy", async () => {
    // Ctrl+Shift+L folds the chat while the editor has focus.
    await page.locator(".tree-row", { hasText: "README.md" }).first().click();
    await page.locator(".monaco-editor .view-lines").click();
    await page.keyboard.press("Control+Shift+L");
    await page.locator("aside.chat").waitFor({ state: "hidden" });
    await page.keyboard.press("Control+Shift+L");
    await page.locator("aside.chat").waitFor();

    // The thread's panels: documents without the app's JSON, activity
    // labelled by what each step did.
    if (!chatMissing) {
      await openPanel(page, "Docs");
      await page.locator(".panel .list-row", { hasText: "goal.md" }).first().waitFor();
      const names = await page.locator(".panel .list-row .mono").allInnerTexts();
      if (names.some((n) => n.endsWith(".json"))) throw new Error(`the Docs panel lists ${JSON.stringify(names)}`);
      await r.shot(page, "46-docs");
      await openPanel(page, "Activity");
      await page.locator(".panel .list-row .badge").first().waitFor();
      const labels = await page.locator(".panel .list-row .badge").allInnerTexts();
      if (labels.includes("file") || !labels.some((l) => ["edit", "run", "read"].includes(l))) throw new Error(`the activity labels are ${JSON.stringify(labels)}`);
      await r.shot(page, "47-activity");
    }

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    const nav = page.locator(".settings nav");
    // The test command hint is the one detected here (a Node app), not Go's.
    await nav.getByRole("button", { name: "Tests", exact: true }).click();
    const field = settings.getByLabel("Test command");
    await waitFor("the detected hint", async () => /npm/.test((await field.getAttribute("placeholder")) ?? ""));
    if (/go test/.test((await field.getAttribute("placeholder")) ?? "")) throw new Error("the hint names go test");
    await settings.getByText("Detected in this workspace:").waitFor();
    await r.shot(page, "48-settings-tests-hint");
    // Time limits in seconds and minutes.
    await nav.getByRole("button", { name: "Interface", exact: true }).click();
    if ((await settings.getByLabel("Longest turn (minutes)").inputValue()) !== "20") throw new Error("the longest turn is not shown as 20 minutes");
    if ((await settings.getByLabel("Idle limit of a turn (seconds)").inputValue()) !== "120") throw new Error("the idle limit is not shown as 120 seconds");
    await r.shot(page, "49-settings-interface");
    // "token required" follows the save that changed it.
    await nav.getByRole("button", { name: "Manager", exact: true }).click();
    await settings.getByText("token required: no").waitFor();
    await settings.getByRole("button", { name: "Generate" }).click();
    await settings.getByRole("button", { name: "Save settings" }).click();
    await settings.getByText("token required: yes").waitFor();
    await settings.getByLabel("Node token").fill("");
    await settings.getByRole("button", { name: "Save settings" }).click();
    await settings.getByText("token required: no").waitFor();
    await settings.getByTitle("Close").click();
    await settings.waitFor({ state: "hidden" });
  }, page);
}

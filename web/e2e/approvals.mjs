// An agent's "Allow command?" is answered on purpose only: typing in the
// composer while it arrives goes on into the composer and answers nothing.
// A question waits where a page can see it: a page opened while another
// waits shows it, naming its thread; a page closed while its question waits
// stops that turn and leaves the thread free, so the next message runs
// when the page comes back. A half-written message stays with its thread
// across a reload. Screenshots at every size.
import { SIZES, settle } from "./fit.mjs";
import { Skip, getJSONAt, scriptModel, waitFor } from "./harness.mjs";

export async function runApprovalSteps({ r, page, context, base, model, chatMissing, skipReason }) {
  const script = (replies) => scriptModel(model.url, replies);
  const finals = (text, n = 8) => Array.from({ length: n }, () => text);
  const toolCall = (tool, args) => JSON.stringify({ tool, args });
  const askToList = () => script([toolCall("run_command", { command: "ls", args: ["-la"] }), ...finals("Listed the folder.")]);
  const getJSON = (route) => getJSONAt(base, route);
  const needChat = () => {
    if (chatMissing) throw new Skip(skipReason);
  };
  const threadOf = (p) => p.evaluate(() => Object.entries(localStorage).find(([k]) => k.startsWith("quendal.lastSession."))?.[1] ?? "");
  // The thread a page opens with next (pages of one browser share it).
  const openNext = (sid) =>
    page.evaluate((id) => {
      const key = Object.keys(localStorage).find((k) => k.startsWith("quendal.lastSession."));
      localStorage.setItem(key, id);
    }, sid);
  const newThread = async (p) => {
    await p.getByTitle("New thread", { exact: true }).click();
    await p.getByText("Start a thread").waitFor();
  };
  const shotSizes = async (p, name, before) => {
    try {
      for (const size of SIZES) {
        await p.setViewportSize(size);
        await settle(p, size);
        if (before) await before(size);
        await r.shot(p, `${name}-${size.width}`);
      }
    } finally {
      await p.setViewportSize(SIZES[0]);
      await settle(p, SIZES[0]);
    }
  };
  // Every answer any page gives.
  const answers = [];
  context.on("request", (q) => {
    if (new URL(q.url()).pathname === "/api/commands/approve") answers.push(q.postDataJSON());
  });
  const answered = (n) => waitFor(`${n} answer(s) sent`, () => answers.length >= n);
  // Another page of the browser, whose new thread's turn asks to run a
  // command and waits for the answer.
  const openAsking = async (other, text) => {
    await other.goto(base);
    await newThread(other);
    await askToList();
    await other.getByLabel("Message", { exact: true }).fill(text);
    await other.keyboard.press("Enter");
    await other.getByRole("dialog", { name: "Allow command?" }).waitFor({ timeout: 60_000 });
    return threadOf(other);
  };

  await r.step("approval: typing in the composer answers nothing and loses nothing", async () => {
    needChat();
    await newThread(page);
    await askToList();
    const before = answers.length;
    const composer = page.getByLabel("Message", { exact: true });
    const dialog = page.getByRole("dialog", { name: "Allow command?" });
    try {
      await typeThroughTheQuestion(composer, dialog, before);
    } finally {
      // A failed check leaves no turn waiting for the steps after it.
      if (await dialog.isVisible()) await dialog.getByRole("button", { name: "Reject" }).click();
    }
  }, page);

  async function typeThroughTheQuestion(composer, dialog, before) {
    await composer.fill("Please run the tests now.");
    await page.keyboard.press("Enter");
    // The user keeps typing, as people do, while the question arrives.
    let typed = "";
    const words = "ok so next we look at why the build is slow and then the flaky test ";
    for (let i = 0; !(await dialog.isVisible()); i++) {
      if (i > 5000) throw new Error("the question never came");
      const ch = words[i % words.length];
      await page.keyboard.type(ch);
      typed += ch;
    }
    // And on, with the spaces that used to take "Allow once".
    for (const ch of " and more words   ") {
      await page.keyboard.type(ch);
      typed += ch;
    }
    await shotSizes(page, "70-approval-while-typing");
    if (answers.length !== before) throw new Error(`typing answered the question: ${JSON.stringify(answers.slice(before))}`);
    if (!(await dialog.isVisible())) throw new Error("the question closed while the user typed");
    const value = await composer.inputValue();
    if (value !== typed) throw new Error(`the composer holds ${JSON.stringify(value)}, typed ${JSON.stringify(typed)}`);
    if ((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) !== "Message") throw new Error("the question took focus from the composer");
    await dialog.getByText("Press Tab to answer here.").waitFor();
    // Answered on purpose: Tab to it, then Enter once it takes answers.
    await page.keyboard.press("Tab");
    const allow = dialog.getByRole("button", { name: "Allow once" });
    await waitFor("focus on Allow once", () => allow.evaluate((b) => b === document.activeElement));
    await waitFor("Allow once to take answers", async () => (await allow.getAttribute("aria-disabled")) === null);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
    await page.locator(".msg.assistant", { hasText: "Listed the folder." }).waitFor({ timeout: 60_000 });
    if (JSON.stringify(answers.slice(before).map((a) => a.decision)) !== '["allow_once"]') throw new Error(`answers sent: ${JSON.stringify(answers.slice(before))}`);
    if ((await composer.inputValue()) !== typed) throw new Error("answering changed the composer");
    await composer.fill("");
  }

  await r.step("approval: a page that opens shows the question waiting in another thread", async () => {
    needChat();
    const mine = await threadOf(page);
    const other = await context.newPage();
    try {
      const waitsIn = await openAsking(other, "Please list the folder.");
      if (!mine || mine === waitsIn) throw new Error("the two pages are on one thread");
      const { pending } = await getJSON("/api/commands/pending");
      if (pending.length !== 1 || pending[0].sessionId !== waitsIn || pending[0].command !== "ls -la") throw new Error(`GET /api/commands/pending lists ${JSON.stringify(pending)}`);
      // This page opens again, on a thread of its own.
      await openNext(mine);
      await page.reload();
      const dialog = page.getByRole("dialog", { name: "Allow command?" });
      await dialog.waitFor();
      await dialog.getByText("It waits in the thread “Please list the folder.”.").waitFor();
      await dialog.getByText("ls -la").waitFor();
      await shotSizes(page, "71-approval-of-another-thread");
      const before = answers.length;
      const allow = dialog.getByRole("button", { name: "Allow once" });
      await waitFor("Allow once to take answers", async () => (await allow.getAttribute("aria-disabled")) === null);
      await allow.click();
      await answered(before + 1);
      await dialog.waitFor({ state: "hidden" });
      // The turn goes on in the page that runs it, whose question is gone.
      await other.locator(".msg.assistant", { hasText: "Listed the folder." }).waitFor({ timeout: 60_000 });
      await other.getByRole("dialog", { name: "Allow command?" }).waitFor({ state: "hidden" });
    } finally {
      await other.close();
    }
  }, page);

  await r.step("approval: a page closed while its question waits stops that turn, and the thread runs on", async () => {
    needChat();
    const other = await context.newPage();
    let id = "";
    try {
      id = await openAsking(other, "Please run the tests now.");
      // A second message waits behind the turn.
      const queued = await fetch(`${base}/api/sessions/${encodeURIComponent(id)}/jobs`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ kind: "chat", text: "ok so next", mode: "agent", userAt: new Date().toISOString() }),
      });
      if (!queued.ok) throw new Error(`queueing the second message: ${queued.status}`);
    } finally {
      await other.close();
    }
    await script(finals("Next is done."));
    // Nobody can answer now: the turn ends as stopped and frees the thread.
    const jobs = await waitFor("the waiting turn's job to end", async () => {
      const { session } = await getJSON(`/api/sessions/${encodeURIComponent(id)}/jobs`);
      return session.jobs?.[0]?.status === "cancelled" ? session.jobs : null;
    });
    const { pending } = await getJSON("/api/commands/pending");
    if (pending.length) throw new Error(`a question of a closed page still waits: ${JSON.stringify(pending)}`);
    // The page that comes back shows the stopped turn and runs the next message.
    await openNext(id);
    await page.reload();
    await page.locator(".msg.assistant.failed", { hasText: "The turn was stopped before it finished." }).waitFor();
    await page.locator(".msg.assistant", { hasText: "Next is done." }).waitFor({ timeout: 60_000 });
    if (await page.getByRole("dialog", { name: "Allow command?" }).count()) throw new Error("a question of a closed page is shown");
    const after = await waitFor("the second job done", async () => {
      const { session } = await getJSON(`/api/sessions/${encodeURIComponent(id)}/jobs`);
      return session.jobs?.[1]?.status === "done" ? session.jobs : null;
    });
    if (after[0].status !== "cancelled" || jobs[1].text !== "ok so next") throw new Error(`the thread's jobs are ${JSON.stringify(after)}`);
    await shotSizes(page, "72-reopened-after-closed-question");
  }, page);

  await r.step("drafts: a half-written message stays with its thread across a reload", async () => {
    const composer = page.getByLabel("Message", { exact: true });
    const thread = page.getByLabel("Thread", { exact: true });
    const first = await thread.inputValue();
    if (!first) throw new Error("no thread is open");
    await composer.fill("");
    await composer.pressSequentially("half-written thought about the parser");
    await newThread(page);
    if ((await composer.inputValue()) !== "") throw new Error(`a new thread starts with ${JSON.stringify(await composer.inputValue())}`);
    await composer.pressSequentially("an idea for a new thread");
    await thread.selectOption(first);
    await waitFor("the first thread's draft", async () => (await composer.inputValue()) === "half-written thought about the parser");
    await page.reload();
    await waitFor("the draft after a reload", async () => (await composer.inputValue()) === "half-written thought about the parser");
    await shotSizes(page, "73-draft-after-reload");
    await newThread(page);
    await waitFor("the new thread's draft", async () => (await composer.inputValue()) === "an idea for a new thread");
    await composer.fill("");
    // Sent, it is no draft any more.
    await thread.selectOption(first);
    await waitFor("the first thread's draft", async () => (await composer.inputValue()) === "half-written thought about the parser");
    if (!chatMissing) {
      await script(finals("Noted."));
      await composer.press("Enter");
      await page.locator(".msg.assistant", { hasText: "Noted." }).waitFor({ timeout: 60_000 });
      await page.reload();
      await page.locator(".msg.assistant", { hasText: "Noted." }).waitFor();
      if ((await composer.inputValue()) !== "") throw new Error(`a sent message came back as a draft: ${JSON.stringify(await composer.inputValue())}`);
    }
  }, page);

  // The page's own turn asks a moment after the message is sent, so the
  // user can be elsewhere (a button, a form) when the question comes.
  const askSoon = () => script([{ content: toolCall("run_command", { command: "ls", args: ["-la"] }), delayMs: 1500 }, ...finals("Listed the folder.")]);
  const sendFromComposer = async (p, text) => {
    await p.getByLabel("Message", { exact: true }).fill(text);
    await p.getByLabel("Message", { exact: true }).press("Enter");
  };
  const takesAnswers = (dialog) => waitFor("the question to take answers", async () => (await dialog.getByRole("button", { name: "Reject" }).getAttribute("aria-disabled")) === null);
  const decisions = (from) => answers.slice(from).map((a) => a.decision);

  await r.step("approval: a key held down when the question comes answers nothing", async () => {
    needChat();
    const dialog = page.getByRole("dialog", { name: "Allow command?" });
    const refresh = page.getByTitle("Refresh", { exact: true }).first();
    for (const [name, key] of [["Enter", "Enter"], ["Space", " "], ["Escape", "Escape"]]) {
      const before = answers.length;
      await askSoon();
      await sendFromComposer(page, `List the folder (${name} held).`);
      // On a button, no field: the question takes focus when it comes.
      await refresh.focus();
      await page.keyboard.down(key);
      try {
        // Held: the key repeats until the question is there and takes
        // answers, and on for a while after.
        await waitFor("the question while the key is held", async () => {
          await page.keyboard.down(key);
          return dialog.isVisible();
        }, 60_000, 30);
        await takesAnswers(dialog);
        for (let i = 0; i < 20; i++) await page.keyboard.down(key);
        if (name === "Enter") await shotSizes(page, "74-approval-key-held");
      } finally {
        await page.keyboard.up(key);
      }
      if (!(await dialog.isVisible())) throw new Error(`${name} held down answered the question: ${JSON.stringify(decisions(before))}`);
      // Answered on purpose after that: the only answer sent.
      await dialog.getByRole("button", { name: "Reject" }).click();
      await answered(before + 1);
      await dialog.waitFor({ state: "hidden" });
      if (JSON.stringify(decisions(before)) !== '["reject"]') throw new Error(`${name} held down: answers sent ${JSON.stringify(decisions(before))}`);
      await page.locator(".msg.assistant", { hasText: "Listed the folder." }).last().waitFor({ timeout: 60_000 });
      await waitFor("the turn to end", async () => !(await page.getByText("1 running").count()));
    }
  }, page);

  await r.step("approval: a question that comes while Settings is open is in sight and takes the keys", async () => {
    needChat();
    const dialog = page.getByRole("dialog", { name: "Allow command?" });
    const settings = page.getByRole("dialog", { name: "Settings" });
    const before = answers.length;
    await askSoon();
    await sendFromComposer(page, "List the folder while I add an agent.");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await settings.getByRole("button", { name: "Add agent" }).click();
    const name = page.getByLabel("Agent name");
    await name.click();
    let typed = "";
    for (let i = 0; !(await dialog.isVisible()); i++) {
      if (i > 5000) throw new Error("the question never came");
      await page.keyboard.type("a");
      typed += "a";
    }
    await page.keyboard.type(" and more");
    typed += " and more";
    try {
      // The question is the dialog in sight, over Settings.
      const onTop = await dialog.evaluate((d) => {
        const r = d.getBoundingClientRect();
        return d.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      if (!onTop) throw new Error("the question is hidden under Settings");
      if ((await name.inputValue()) !== typed) throw new Error(`the name field holds ${JSON.stringify(await name.inputValue())}, typed ${JSON.stringify(typed)}`);
      if (answers.length !== before) throw new Error(`typing answered: ${JSON.stringify(decisions(before))}`);
      await shotSizes(page, "75-approval-over-settings");
      // Tab to it; once it takes answers, Escape rejects it, the one in sight.
      await page.keyboard.press("Tab");
      await waitFor("focus in the question", () => dialog.evaluate((d) => d.contains(document.activeElement)));
      await takesAnswers(dialog);
      await page.keyboard.press("Escape");
      await answered(before + 1);
      await dialog.waitFor({ state: "hidden" });
      if (JSON.stringify(decisions(before)) !== '["reject"]') throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);
      if (!(await settings.isVisible()) || (await name.inputValue()) !== typed) throw new Error("answering the question changed Settings");
    } finally {
      // Pressed where they are, whichever dialog is on top: a failed check
      // leaves neither open.
      if (await dialog.isVisible()) {
        await takesAnswers(dialog);
        await dialog.getByRole("button", { name: "Reject" }).evaluate((b) => b.click());
        await dialog.waitFor({ state: "hidden" });
      }
      if (await settings.isVisible()) {
        await settings.getByRole("button", { name: "Cancel" }).evaluate((b) => b.click());
        await settings.getByTitle("Close").evaluate((b) => b.click());
      }
    }
    await page.locator(".msg.assistant", { hasText: "Listed the folder." }).last().waitFor({ timeout: 60_000 });
  }, page);

  await r.step("approval: answered on one page, the others drop the question at once", async () => {
    needChat();
    const other = await context.newPage();
    try {
      const mineThread = await page.getByLabel("Thread", { exact: true }).inputValue();
      const dialog = page.getByRole("dialog", { name: "Allow command?" });
      const seen = other.getByRole("dialog", { name: "Allow command?" });
      // The other page on the same thread learns of the question by the
      // thread's live events, and answers it; the asking page drops its own.
      await openNext(mineThread);
      await other.goto(base);
      await other.getByLabel("Thread", { exact: true }).waitFor();
      await waitFor("the other page on the thread", async () => (await other.getByLabel("Thread", { exact: true }).inputValue()) === mineThread);
      let before = answers.length;
      await askToList();
      await sendFromComposer(page, "List the folder for both pages.");
      await dialog.waitFor({ timeout: 60_000 });
      await waitFor("the other page on the thread to show the question", () => seen.isVisible());
      await takesAnswers(seen);
      await seen.getByRole("button", { name: "Allow once" }).click();
      await answered(before + 1);
      await seen.waitFor({ state: "hidden" });
      await waitFor("the asking page to drop the question answered on the other", async () => !(await dialog.isVisible()));
      await page.locator(".msg.assistant", { hasText: "Listed the folder." }).last().waitFor({ timeout: 60_000 });
      if (JSON.stringify(decisions(before)) !== '["allow_once"]') throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);

      // The other page on a thread of its own shows the question, naming
      // its thread; answered on the asking page, it goes from the other.
      await newThread(other);
      await script(finals("Noted."));
      await sendFromComposer(other, "A thread of my own.");
      await other.locator(".msg.assistant", { hasText: "Noted." }).waitFor({ timeout: 60_000 });
      const otherThread = await other.getByLabel("Thread", { exact: true }).inputValue();
      before = answers.length;
      await askToList();
      await sendFromComposer(page, "List the folder once more.");
      await dialog.waitFor({ timeout: 60_000 });
      await openNext(otherThread);
      await other.reload();
      await seen.getByText(/^It waits in the thread/).waitFor();
      await takesAnswers(dialog);
      await dialog.getByRole("button", { name: "Allow once" }).click();
      await answered(before + 1);
      await waitFor("the other page to drop the question answered on the asking page", async () => !(await seen.isVisible()));
      await shotSizes(other, "76-answered-on-another-page");
      if (JSON.stringify(decisions(before)) !== '["allow_once"]') throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);
      await page.locator(".msg.assistant", { hasText: "Listed the folder." }).last().waitFor({ timeout: 60_000 });
      await openNext(mineThread);
    } finally {
      await other.close();
    }
  }, page);
}

// An agent's "Allow command?" is answered on purpose only: no key typed in
// the composer, the code editor, the terminal, a name field or Settings
// while it arrives reaches it or moves focus to it; F6 goes to it. It shows
// above any view, and while the chat is hidden it stays in sight and takes
// no key. A question waits where a page can see it: a page opened while
// another waits shows it, naming its thread; a page closed while its
// question waits stops that turn and leaves the thread free, so the next
// message runs when the page comes back; a reload ends the step with a
// sentence. A half-written message stays with its thread across a reload.
// Screenshots at every size.
import fs from "node:fs";
import path from "node:path";
import { SIZES, settle } from "./fit.mjs";
import { Skip, getJSONAt, nextFrames, openPanel, rejectIfWaiting, scriptModel, takesAnswers, waitFor } from "./harness.mjs";

export async function runApprovalSteps({ r, page, context, base, ws, model, chatMissing, skipReason }) {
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
      await rejectIfWaiting(dialog);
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
    await dialog.getByText("Press F6 to answer here.").waitFor();
    // Answered on purpose: F6 to it, then Enter once it takes answers.
    await page.keyboard.press("F6");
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
      // The program's words, then the thread's name whole on a line of its own.
      await dialog.getByText("It waits in another thread:", { exact: true }).waitFor();
      const named = await dialog.locator(".quoted .folder-text").innerText();
      if (named !== "Please list the folder.") throw new Error(`the question names the thread ${JSON.stringify(named)}`);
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
  const decisions = (from) => answers.slice(from).map((a) => a.decision);

  await r.step("approval: a key held down when the question comes answers nothing", async () => {
    needChat();
    const dialog = page.getByRole("dialog", { name: "Allow command?" });
    for (const [name, key] of [["Enter", "Enter"], ["Space", " "], ["Escape", "Escape"]]) {
      const before = answers.length;
      await askSoon();
      await sendFromComposer(page, `List the folder (${name} held).`);
      // Nothing has focus: the question takes it when it comes.
      await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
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

  await r.step("approval: a question that comes while Settings is open is in sight; Tab stays in Settings, F6 goes to it", async () => {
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
      // Tab is the form's: it moves on in Settings, never into the question.
      await page.keyboard.press("Tab");
      await waitFor("focus on in Settings", () => settings.evaluate((d) => d.contains(document.activeElement) && document.activeElement?.getAttribute("aria-label") !== "Agent name"));
      if (answers.length !== before || !(await dialog.isVisible())) throw new Error(`Tab in Settings answered: ${JSON.stringify(decisions(before))}`);
      // F6 goes to it; once it takes answers, Escape rejects it.
      await page.keyboard.press("F6");
      await waitFor("focus on Allow once", () => dialog.getByRole("button", { name: "Allow once" }).evaluate((b) => b === document.activeElement));
      await takesAnswers(dialog);
      await page.keyboard.press("Escape");
      await answered(before + 1);
      await dialog.waitFor({ state: "hidden" });
      if (JSON.stringify(decisions(before)) !== '["reject"]') throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);
      if (!(await settings.isVisible()) || (await name.inputValue()) !== typed) throw new Error("answering the question changed Settings");
    } finally {
      // Pressed where they are, whichever dialog is on top: a failed check
      // leaves neither open.
      await rejectIfWaiting(dialog);
      if (await settings.isVisible()) {
        await settings.getByRole("button", { name: "Cancel" }).evaluate((b) => b.click());
        await settings.getByTitle("Close").evaluate((b) => b.click());
      }
    }
    await page.locator(".msg.assistant", { hasText: "Listed the folder." }).last().waitFor({ timeout: 60_000 });
  }, page);

  // Another page on this page's thread runs the turn that asks: this page's
  // focus is where the step put it before the question can come, and the
  // question reaches it by the thread's live events.
  const beside = async () => {
    if (!(await page.getByLabel("Thread", { exact: true }).inputValue())) {
      await script(finals("Noted."));
      await sendFromComposer(page, "A thread to work in.");
      await page.locator(".msg.assistant", { hasText: "Noted." }).waitFor({ timeout: 60_000 });
    }
    const thread = await page.getByLabel("Thread", { exact: true }).inputValue();
    await openNext(thread);
    const other = await context.newPage();
    await other.goto(base);
    await waitFor("the other page on the thread", async () => (await other.getByLabel("Thread", { exact: true }).inputValue()) === thread);
    const listed = () => other.locator(".msg.assistant", { hasText: "Listed the folder." }).count();
    const running = () => other.getByText("1 running").count();
    return {
      other,
      // Closed once its turn has ended (a failed check may leave one
      // going): a page closed mid-turn stops it.
      close: async () => {
        await rejectIfWaiting(question);
        await waitFor("the other page's turn to end", async () => !(await running())).catch(() => {});
        await other.close();
      },
      // Sends a message whose turn asks; `finished` waits for its answer.
      ask: async (text) => {
        // No question of an earlier turn is still on screen.
        await question.waitFor({ state: "hidden" });
        const n = await listed();
        // Enough answers for the turn also when the code editor's inline
        // completions take some of them.
        await script([toolCall("run_command", { command: "ls", args: ["-la"] }), ...finals("Listed the folder.", 40)]);
        await sendFromComposer(other, text);
        return () => waitFor("the asking turn to end", async () => (await listed()) > n && !(await running()));
      },
    };
  };
  const question = page.getByRole("dialog", { name: "Allow command?" });
  const focusIn = (selector) => page.evaluate((sel) => !!document.activeElement?.closest(sel), selector);
  // True once focus is on Allow once; else says where it is.
  const onAllowOnce = async () => {
    if (await question.getByRole("button", { name: "Allow once" }).evaluate((b) => b === document.activeElement)) return true;
    throw new Error(`focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
  };
  // Types `text` over and over (a key at a time) until the question shows.
  const typeUntilAsked = async (text) => {
    let typed = "";
    for (let i = 0; !(await question.isVisible()); i++) {
      if (i > 5000) throw new Error("the question never came");
      await page.keyboard.type(text[i % text.length]);
      typed += text[i % text.length];
    }
    return typed;
  };
  // Keys of typing and editing, pressed where focus is: none of them may
  // reach the question.
  const pressAll = async (keys, where) => {
    const before = answers.length;
    for (const key of keys) {
      await page.keyboard.press(key);
      if (!(await focusIn(where))) throw new Error(`${key} moved focus out of ${where} to ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    }
    if (answers.length !== before) throw new Error(`typing answered the question: ${JSON.stringify(decisions(before))}`);
    if (!(await question.isVisible())) throw new Error("the question closed while the user typed");
  };
  // F6 to the question: focus lands on Allow once. The question reaches
  // this page by its thread's live events and its list of waiting
  // questions, which may cross and take it off screen for a moment: F6 is
  // pressed again only while the question is there and focus is not in it.
  const toQuestion = () =>
    waitFor(
      "focus on Allow once",
      async () => {
        if (await onAllowOnce().catch(() => false)) return true;
        if ((await question.isVisible()) && !(await question.evaluate((d) => d.contains(document.activeElement)))) await page.keyboard.press("F6");
        return onAllowOnce();
      },
      60_000,
      500,
    );
  // F6 to the question, then `key` once it takes answers: `want` is then
  // the one answer sent.
  const answerWith = async (key, want, before) => {
    await toQuestion();
    await takesAnswers(question);
    await page.keyboard.press(key);
    await answered(before + 1);
    await question.waitFor({ state: "hidden" });
    if (JSON.stringify(decisions(before)) !== JSON.stringify([want])) throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);
  };
  // Ctrl+S until the tab of the step's own file is saved (a key the
  // editor's input missed on a busy machine is pressed again). What the
  // step checks is that file; another tab found unsaved is told in the
  // run's output, with the active tab, for whoever reads it.
  const saveEditor = async (name) => {
    const own = page.locator(".tab", { hasText: name });
    await waitFor(
      `the editor's save of ${name}`,
      async () => {
        if (await own.evaluate((t) => t.classList.contains("dirty"))) await page.keyboard.press("Control+s");
        return !(await own.evaluate((t) => t.classList.contains("dirty")));
      },
      60_000,
      1000,
    );
    const others = (await page.locator(".tab.dirty").allInnerTexts()).filter((t) => t.trim() !== name);
    if (others.length) console.log(`note: after saving ${name}, also unsaved: ${others.join(", ")}; active: ${await page.locator(".tab.active").innerText().catch(() => "none")}`);
  };
  const shotsWhileAsked = (name) =>
    shotSizes(page, name, async () => {
      if (!(await question.isVisible())) throw new Error("the question is gone");
    });

  await r.step("approval: keys typed in the code editor and the terminal answer nothing; F6 goes to Allow once and back", async () => {
    needChat();
    const name = "typed-while-asked.js";
    const file = path.join(ws, name);
    const original = "// typed while asked\n";
    fs.writeFileSync(file, original);
    // Inline suggestions on (an earlier step may have turned them off).
    const cfg = await getJSON("/api/config");
    const suggestions = cfg.editor?.inlineCompletions;
    const setSuggestions = (on) =>
      fetch(`${base}/api/config`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ...cfg, editor: { ...(cfg.editor ?? {}), inlineCompletions: on } }) });
    if (!(await setSuggestions(true)).ok) throw new Error("POST /api/config failed");
    await page.reload();
    await page.getByLabel("Thread", { exact: true }).waitFor();
    const { ask, close } = await beside();
    try {
      // The code editor, a file open and focus in it before the question.
      await page.keyboard.press("Control+Shift+E");
      await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
      await page.locator(`.tree-row[data-path="${name}"]`).click();
      await page.locator(".tab.active", { hasText: name }).waitFor();
      await page.locator(".monaco-editor .view-lines").click();
      await waitFor("focus in the editor", () => focusIn(".monaco-editor"));
      await page.keyboard.press("Control+End");
      let before = answers.length;
      let finished = await ask("List the folder while I edit.");
      // Typed once it is there: typing before would ask the model for
      // inline completions, which could take the reply that asks.
      await question.waitFor({ timeout: 60_000 });
      await page.keyboard.type("let x = 1; ");
      await pressAll(["Tab", "Shift+Tab", "Enter", "ArrowUp", "ArrowDown", "ArrowLeft", "End", "Escape", "Space", "a", "Tab", "Enter", "Control+s"], ".monaco-editor");
      // Ctrl+S saved in the editor (judged by the tab and the file).
      await saveEditor(name);
      if (fs.readFileSync(file, "utf8") === original) throw new Error("the editor saved nothing");
      await shotsWhileAsked("77-approval-while-editing");
      if (answers.length !== before) throw new Error(`the editor's keys answered: ${JSON.stringify(decisions(before))}`);
      // After the save, and with an inline suggestion shown (whose hiding
      // took focus back into the editor), F6 lands on Allow once (never on
      // ×) and back.
      await waitFor("focus in the editor", () => focusIn(".monaco-editor"));
      await page.keyboard.type("// ");
      await page.locator(".monaco-editor .ghost-text-decoration").first().waitFor({ timeout: 60_000 });
      await toQuestion();
      await page.keyboard.press("F6");
      await waitFor("focus back in the editor", () => focusIn(".monaco-editor"));
      await answerWith("Enter", "allow_once", before);
      await waitFor("focus back in the editor once answered", () => focusIn(".monaco-editor"));
      await finished();
      await saveEditor(name);
      await page.keyboard.press("Control+w");
      await page.locator(".tab", { hasText: name }).waitFor({ state: "detached" });

      // The terminal: its Tab completes, Enter runs, Escape and Ctrl+C are
      // the shell's.
      await openPanel(page, "Terminal");
      const terminal = page.locator('[data-testid="terminal"]:visible');
      await terminal.waitFor();
      await terminal.click();
      await waitFor("focus in the terminal", () => focusIn(".xterm"));
      before = answers.length;
      finished = await ask("List the folder while I use the shell.");
      await typeUntilAsked("echo typed ");
      await pressAll(["Tab", "Shift+Tab", "ArrowUp", "ArrowDown", "Enter", "Escape", "Space", "Control+c", "Enter"], ".xterm");
      await shotsWhileAsked("78-approval-while-in-terminal");
      // In the question Escape is its own: it rejects.
      await answerWith("Escape", "reject", before);
      await waitFor("focus back in the terminal once answered", () => focusIn(".xterm"));
      await finished();
    } finally {
      await close();
      await setSuggestions(suggestions ?? true);
      fs.rmSync(file, { force: true });
    }
  }, page);

  await r.step("approval: a name typed in the tree is kept while the question is answered; after the rename F6 lands on Allow once", async () => {
    needChat();
    fs.writeFileSync(path.join(ws, "name-while-asked.txt"), "x\n");
    const row = (name) => page.locator(`.tree-row[data-path="${name}"]`);
    const field = page.getByRole("tree", { name: "Files" }).getByLabel("Name");
    const onField = () => field.evaluate((f) => f === document.activeElement);
    const { ask, close } = await beside();
    let renamed = "";
    try {
      await page.keyboard.press("Control+Shift+E");
      await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
      await row("name-while-asked.txt").focus();
      await page.keyboard.press("F2");
      await field.waitFor();
      await waitFor("focus in the name field", onField);
      await page.keyboard.press("Control+a");
      let typed = "kept-";
      await page.keyboard.type(typed);
      let before = answers.length;
      let finished = await ask("List the folder while I rename.");
      typed += await typeUntilAsked("x");
      await pressAll(["ArrowLeft", "ArrowRight", "Home", "End", "Shift+Home", "End", "y"], '[aria-label="Name"]');
      typed += "y";
      // F6 goes to the question; the name is not saved by focus leaving it.
      await toQuestion();
      if (!(await field.count()) || !fs.existsSync(path.join(ws, "name-while-asked.txt"))) throw new Error("the half-typed name was saved when focus went to the question");
      // One size only: a narrow window folds the side bar, field and all.
      await r.shot(page, "79-approval-while-renaming");
      // F6 goes back to the field, and once more to the question.
      await page.keyboard.press("F6");
      await waitFor("focus back in the name field", onField);
      await answerWith("Enter", "allow_once", before);
      // Back in the field, the name as typed; finished, it is saved.
      await waitFor("focus back in the name field", onField);
      if ((await field.inputValue()) !== typed) throw new Error(`the name field holds ${JSON.stringify(await field.inputValue())}, typed ${JSON.stringify(typed)}`);
      await finished();
      await page.keyboard.type(".txt");
      await page.keyboard.press("Enter");
      renamed = `${typed}.txt`;
      await waitFor("the renamed file on disk", () => fs.existsSync(path.join(ws, renamed)));

      // The rename ends with focus on its row: it stays there when the next
      // question comes, and F6 lands on Allow once, not on ×.
      await waitFor("focus on the renamed row", () => row(renamed).evaluate((x) => x === document.activeElement));
      before = answers.length;
      finished = await ask("List the folder after the rename.");
      await question.waitFor({ timeout: 60_000 });
      if (!(await row(renamed).evaluate((x) => x === document.activeElement))) throw new Error("the question took focus from the row");
      await toQuestion();
      await takesAnswers(question);
      await question.getByRole("button", { name: "Reject" }).click();
      await answered(before + 1);
      await question.waitFor({ state: "hidden" });
      await finished();
    } finally {
      await close();
      if (await field.count()) await field.press("Escape");
      fs.rmSync(path.join(ws, "name-while-asked.txt"), { force: true });
      if (renamed) fs.rmSync(path.join(ws, renamed), { force: true });
      await page.locator(".section-title").getByTitle("Refresh", { exact: true }).click();
    }
  }, page);

  await r.step("approval: a question that comes while the Models view is shown is in sight over it; with the chat hidden it stays in sight and takes no key", async () => {
    needChat();
    const rail = (title) => page.locator('nav[aria-label="Views"]').getByTitle(title, { exact: true });
    const models = page.getByRole("heading", { name: "Models", exact: true });
    const chatHidden = async () => !(await page.locator("aside.chat").isVisible());
    const { ask, close } = await beside();
    try {
      await rail("Models").click();
      await models.waitFor();
      let before = answers.length;
      let finished = await ask("List the folder while I look at models.");
      await question.waitFor({ timeout: 60_000 });
      await shotSizes(page, "80-approval-over-models", async (size) => {
        const onTop = await question.evaluate((d) => {
          const r = d.getBoundingClientRect();
          return r.width > 0 && d.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        });
        if (!onTop) throw new Error(`at ${size.width} the question is not in sight over the Models view`);
      });
      // Focus stays on the rail where the user is; its keys answer nothing.
      if (await question.evaluate((d) => d.contains(document.activeElement))) throw new Error("the question took focus");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Tab");
      if (answers.length !== before || !(await question.isVisible())) throw new Error(`a key on the Models view answered: ${JSON.stringify(decisions(before))}`);
      await answerWith("Enter", "allow_once", before);
      await finished();
      await rail("Models").click();
      await models.waitFor({ state: "detached" });

      // The chat hidden: the question stays in sight (nothing waits
      // unseen), and no key pressed outside it reaches it; the chat shown
      // again, it is there still.
      before = answers.length;
      finished = await ask("List the folder while the chat is hidden.");
      await question.waitFor({ timeout: 60_000 });
      await page.keyboard.press("Control+Shift+L");
      await waitFor("the chat hidden", chatHidden);
      await nextFrames(page);
      if (!(await question.isVisible())) throw new Error("hiding the chat hid the waiting question");
      for (const key of ["Escape", "Tab", "Escape"]) await page.keyboard.press(key);
      const { pending } = await getJSON("/api/commands/pending");
      if (answers.length !== before || pending.length !== 1) throw new Error(`with the chat hidden: answers ${JSON.stringify(decisions(before))}, waiting ${JSON.stringify(pending)}`);
      await r.shot(page, "81-approval-chat-hidden");
      await page.keyboard.press("Control+Shift+L");
      await page.locator("aside.chat").waitFor();
      await question.waitFor({ timeout: 60_000 });
      await takesAnswers(question);
      await question.getByRole("button", { name: "Reject" }).click();
      await answered(before + 1);
      await question.waitFor({ state: "hidden" });
      if (JSON.stringify(decisions(before)) !== '["reject"]') throw new Error(`answers sent: ${JSON.stringify(decisions(before))}`);
      await finished();
    } finally {
      if (await chatHidden()) await page.keyboard.press("Control+Shift+L");
      if (await models.count()) await rail("Models").click();
      await close();
    }
  }, page);

  await r.step("approval: a reload while a question waits ends its step with a sentence, never a raw error", async () => {
    needChat();
    await askToList();
    await sendFromComposer(page, "List the folder, then I reload.");
    await question.waitFor({ timeout: 60_000 });
    await page.reload();
    const turn = page.locator(".msg.assistant.failed").last();
    await turn.getByText("The turn was stopped before it finished.").waitFor({ timeout: 60_000 });
    const step = turn.locator(".step", { hasText: "run_command" });
    await step.getByText("not answered", { exact: true }).waitFor();
    await step.getByText(/the question to run ls -la was not answered in [\dhms.]+; nothing ran/).waitFor();
    if (/context cancel+ed/i.test((await turn.textContent()) ?? "")) throw new Error(`the turn shows the raw "context canceled": ${await turn.innerText()}`);
    // Nothing waits any more, on this page or the backend.
    await question.waitFor({ state: "hidden" });
    const { pending } = await getJSON("/api/commands/pending");
    if (pending.length) throw new Error(`a question still waits after the reload: ${JSON.stringify(pending)}`);
    await shotSizes(page, "82-reloaded-while-asked", async () => {
      await step.scrollIntoViewIfNeeded();
    });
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
      await seen.getByText("It waits in another thread:", { exact: true }).waitFor();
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

// The keyboard reaches what it should and nothing else, and the page says
// what is true: behind a waiting "Allow command?" the page takes no focus
// and Tab moves nowhere (also after a click on the dim), F6 goes in and
// Always allow is never where Tab lands first; Settings closed with Escape
// under a waiting question gives focus back to its button; Source
// Control's section headers work from the keyboard, and it says when git
// is not found; a pull that git
// refused for divergent branches says so and what to do, with Dismiss in
// reach; long names wrap in the chat's step list and the undo note, and the
// Undo all question says that files changed since are left.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { SIZES, settle } from "./fit.mjs";
import { Skip, git, openPanel, rejectIfWaiting, scriptModel, takesAnswers as questionTakesAnswers, tmpDir, waitFor } from "./harness.mjs";

export async function runKeysAndWordsSteps({ r, page, context, base, ws, model, chatMissing, skipReason }) {
  const script = (replies) => scriptModel(model.url, replies);
  const finals = (text, n = 8) => Array.from({ length: n }, () => text);
  const toolCall = (tool, args) => JSON.stringify({ tool, args });
  const needChat = () => {
    if (chatMissing) throw new Skip(skipReason);
  };
  const setSize = async (size) => {
    await page.setViewportSize(size);
    await settle(page, size);
  };
  const newThread = async () => {
    await page.getByTitle("New thread", { exact: true }).click();
    await page.getByText("Start a thread").waitFor();
  };
  const send = async (text) => {
    await page.getByLabel("Message", { exact: true }).fill(text);
    await page.getByLabel("Message", { exact: true }).press("Enter");
  };
  const answers = [];
  context.on("request", (q) => {
    if (new URL(q.url()).pathname === "/api/commands/approve") answers.push(q.postDataJSON());
  });
  const question = page.getByRole("dialog", { name: "Allow command?" });
  const takesAnswers = () => questionTakesAnswers(question);
  // Where focus is: the control's name, and whether it is in the question.
  const focus = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      return {
        name: a === document.body ? "(body)" : a?.getAttribute("aria-label") || a?.getAttribute("title") || a?.textContent?.trim().slice(0, 30) || a?.tagName,
        inQuestion: !!a?.closest('[role="dialog"][aria-label="Allow command?"]'),
      };
    });
  const listed = () => page.locator(".msg.assistant", { hasText: "Listed the folder." }).count();
  // Answers a waiting question with Reject (unless the step's answer is on
  // its way) and waits for its turn to end (`shown`: the turn's answers on
  // screen before it).
  const rejectAndFinish = async (before, shown) => {
    await rejectIfWaiting(question);
    await waitFor("the answer", () => answers.length > before);
    await question.waitFor({ state: "hidden" });
    await waitFor("the turn to end", async () => (await listed()) > shown && !(await page.getByText("1 running").count()), 90_000);
  };

  await r.step("a waiting question: the page behind its dim takes no focus, Tab moves nowhere, F6 goes in and Tab never lands first on Always allow", async () => {
    needChat();
    await newThread();
    await script([toolCall("run_command", { command: "ls", args: ["-la"] }), ...finals("Listed the folder.")]);
    const shown = await listed();
    const before = answers.length;
    await send("List the folder, please.");
    await question.waitFor({ timeout: 60_000 });
    try {
      await waitFor("focus in the composer", async () => (await focus()).name === "Message");
      // Behind the dim every control is inert but the composer; the page
      // cannot even put focus on one.
      const reach = await page.evaluate(() => {
        const inert = (el) => !!el?.closest("[inert]");
        const behind = [...document.querySelectorAll('[aria-label="Mode"], [aria-label="Agent"], nav[aria-label="Views"] button, footer.statusbar button, .appbar button')];
        const mode = document.querySelector('[aria-label="Mode"]');
        mode.focus();
        return {
          composer: inert(document.querySelector('[aria-label="Message"]')),
          question: inert(document.querySelector('[role="dialog"][aria-label="Allow command?"]')),
          reachable: behind.filter((el) => !inert(el)).map((el) => el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent.trim()),
          count: behind.length,
          focused: document.activeElement?.getAttribute("aria-label"),
        };
      });
      if (reach.composer || reach.question) throw new Error(`inert: composer ${reach.composer}, question ${reach.question}`);
      if (reach.count < 4 || reach.reachable.length) throw new Error(`behind the dim these take focus: ${JSON.stringify(reach.reachable)} (of ${reach.count})`);
      if (reach.focused !== "Message") throw new Error(`the page put focus on ${reach.focused} behind the question`);
      // Tab and Shift+Tab from the composer move nowhere.
      for (const key of [...Array(12).fill("Tab"), ...Array(4).fill("Shift+Tab")]) {
        await page.keyboard.press(key);
        const at = await focus();
        if (at.name !== "Message") throw new Error(`${key} from the composer moved focus to ${at.name}${at.inQuestion ? " in the question" : ""}`);
      }
      // A click on the dim beside the question, then Tab: still nowhere.
      await page.mouse.click(4, 4);
      for (let i = 1; i <= 12; i++) {
        await page.keyboard.press("Tab");
        const at = await focus();
        if (at.inQuestion || at.name === "Always allow") throw new Error(`Tab ×${i} after a click on the dim went into the question, to ${at.name}`);
        if (at.name !== "Message" && at.name !== "(body)") throw new Error(`Tab ×${i} after a click on the dim went to ${at.name} behind the question`);
      }
      await r.shot(page, "90-question-dim-tab");
      if (answers.length !== before) throw new Error(`keys answered the question: ${JSON.stringify(answers.slice(before))}`);
      // F6 goes in, to Allow once; Tab from there goes round to ×, and
      // Shift+Tab to Reject: never first to Always allow.
      await page.keyboard.press("F6");
      await waitFor("focus on Allow once", async () => (await focus()).name === "Allow once");
      await page.keyboard.press("Tab");
      if ((await focus()).name !== "Close") throw new Error(`Tab from Allow once went to ${(await focus()).name}`);
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      if ((await focus()).name !== "Reject") throw new Error(`Shift+Tab from Allow once went to ${(await focus()).name}`);
      // A click on its text, then Tab: its ×.
      await question.locator(".approval-command").click();
      await page.keyboard.press("Tab");
      const first = await focus();
      if (!first.inQuestion || first.name === "Always allow") throw new Error(`Tab after a click on the question went to ${first.name}`);
      if (answers.length !== before) throw new Error(`keys answered the question: ${JSON.stringify(answers.slice(before))}`);
    } finally {
      await rejectAndFinish(before, shown);
    }
    if (answers[answers.length - 1]?.decision !== "reject") throw new Error(`answers sent: ${JSON.stringify(answers.slice(before))}`);
    const left = await page.evaluate(() => document.querySelectorAll("[inert]").length);
    if (left) throw new Error(`${left} element(s) stay inert once the question is answered`);
  }, page);

  await r.step("Settings closed with Escape while a question waits gives focus back to its button", async () => {
    needChat();
    const before = answers.length;
    const shown = await listed();
    await script([{ content: toolCall("run_command", { command: "ls", args: ["-la"] }), delayMs: 1500 }, ...finals("Listed the folder.")]);
    await send("List the folder while I look at Settings.");
    const opener = page.getByRole("button", { name: "Settings", exact: true });
    await opener.click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    try {
      await settings.waitFor();
      await question.waitFor({ timeout: 60_000 });
      await waitFor("focus in Settings", () => settings.evaluate((d) => d.contains(document.activeElement)));
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "hidden" });
      const at = await page.evaluate(() => ({ body: document.activeElement === document.body, title: document.activeElement?.getAttribute("title") }));
      if (at.body || at.title !== "Settings") throw new Error(`focus went to ${at.body ? "the page's body" : at.title}`);
      if (answers.length !== before || !(await question.isVisible())) throw new Error("closing Settings answered the question");
      await r.shot(page, "91-settings-closed-under-question");
      // From there F6 goes to the question, and Escape in it rejects.
      await page.keyboard.press("F6");
      await waitFor("focus on Allow once", async () => (await focus()).name === "Allow once");
      await takesAnswers();
      await page.keyboard.press("Escape");
    } finally {
      if (await settings.isVisible()) await settings.getByTitle("Close").evaluate((b) => b.click());
      await rejectAndFinish(before, shown);
    }
  }, page);

  await r.step("Source Control: a section header is reached by Tab and folds with Enter and Space", async () => {
    const files = ["scm-keys-a.txt", "scm-keys-b.txt"];
    for (const f of files) fs.writeFileSync(path.join(ws, f), "x\n");
    try {
      await openPanel(page, "Source Control");
      const panel = page.locator(".dock-body");
      await panel.getByTitle("Refresh", { exact: true }).first().click();
      const row = panel.locator(".list-row", { hasText: files[0] });
      await row.waitFor();
      const header = panel.getByRole("button", { name: /^untracked\s*\d+$/i });
      await header.waitFor();
      // Tab from the toolbar reaches it.
      await panel.getByTitle("Refresh", { exact: true }).first().focus();
      let reached = false;
      for (let i = 0; i < 20 && !reached; i++) {
        await page.keyboard.press("Tab");
        reached = await header.evaluate((h) => h === document.activeElement);
      }
      if (!reached) throw new Error(`Tab does not reach the header; focus is on ${(await focus()).name}`);
      if ((await header.getAttribute("aria-expanded")) !== "true") throw new Error("the open section does not say it is open");
      await page.keyboard.press("Enter");
      await row.waitFor({ state: "detached" });
      if ((await header.getAttribute("aria-expanded")) !== "false") throw new Error("the folded section does not say so");
      await r.shot(page, "92-scm-section-folded");
      await page.keyboard.press("Space");
      await row.waitFor();
    } finally {
      for (const f of files) fs.rmSync(path.join(ws, f), { force: true });
    }
  }, page);

  await r.step("Source Control says git is not found where the backend finds none, not that the folder holds no repository", async () => {
    // The backend's answer where git is not on its PATH, read as the panel
    // is shown.
    const route = "**/api/workspace/git/status";
    await openPanel(page, "Files");
    await page.route(route, (q) =>
      q.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ entries: [], gitAvailable: false, gitFound: false, repos: [] }) }),
    );
    try {
      await openPanel(page, "Source Control");
      const panel = page.locator(".dock-body");
      await waitFor("the panel to say git is not found", async () => /Git not found/.test(await panel.first().innerText()), 30_000).catch(async (e) => {
        throw new Error(`${e.message}; the panel says: ${await panel.first().innerText()}`);
      });
      await panel.getByText(/No git program was found on this machine's PATH/).waitFor();
      if (await panel.getByText("This folder holds no git repository.").count()) throw new Error("the panel says the folder holds no repository");
      await r.shot(page, "92b-scm-git-not-found");
    } finally {
      await page.unroute(route);
      // The next showing of the panel reads the backend's own answer.
      await openPanel(page, "Files");
    }
  }, page);

  await r.step("Pull latest with a local and a remote commit says what happened and what to do; Dismiss stays in reach", async () => {
    // git's own answer to such a pull, made here with two repositories.
    const dir = tmpDir("pull");
    try {
      const origin = path.join(dir, "origin");
      const local = path.join(dir, "local");
      fs.mkdirSync(origin);
      git(origin, "init", "-q", "-b", "main");
      fs.writeFileSync(path.join(origin, "a.txt"), "a\n");
      git(origin, "add", "a.txt");
      git(origin, "commit", "-q", "-m", "first");
      git(dir, "clone", "-q", origin, local);
      fs.writeFileSync(path.join(origin, "remote.txt"), "remote\n");
      git(origin, "add", "remote.txt");
      git(origin, "commit", "-q", "-m", "remote");
      fs.writeFileSync(path.join(local, "local.txt"), "local\n");
      git(local, "add", "local.txt");
      git(local, "commit", "-q", "-m", "local");
      const env = { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1", LC_ALL: "C", GIT_TERMINAL_PROMPT: "0" };
      const pulled = spawnSync("git", ["pull"], { cwd: local, env, encoding: "utf8" });
      const reply = { exitCode: pulled.status, output: `${pulled.stdout}${pulled.stderr}`.trim(), mergeInProgress: false, unmerged: null, mergeMessage: "", canCompleteMerge: false };
      if (reply.exitCode === 0 || !/divergent/.test(reply.output)) throw new Error(`git pulled: ${JSON.stringify(reply)}`);
      // The backend's pull route answers with it (a pull of the workspace
      // itself would need a remote the folder does not have).
      await page.route("**/api/workspace/git/pull", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) }));
      try {
        await openPanel(page, "Source Control");
        const panel = page.locator(".dock-body");
        await panel.getByRole("button", { name: /Pull latest/ }).click();
        const result = panel.getByTestId("pull-result");
        await result.waitFor();
        const text = await result.innerText();
        if (!/each have commits the other lacks/.test(text) || !/git pull --no-rebase/.test(text) || !/git pull --rebase/.test(text)) throw new Error(`the pull says: ${text}`);
        if (/Pull failed \(exit/.test(text)) throw new Error(`the pull result is git's code only: ${text}`);
        await result.getByRole("button", { name: /Open a terminal/ }).waitFor();
        // git's words, unfolded.
        await result.getByText("git's output").click();
        await result.locator("pre").waitFor();
        // Dismiss in reach and the output's end in reach, at each size.
        const reachable = () =>
          result.evaluate((box) => {
            const out = [];
            const dismiss = [...box.querySelectorAll("button")].find((b) => b.textContent.trim() === "Dismiss");
            const d = dismiss.getBoundingClientRect();
            const hit = document.elementFromPoint(d.left + d.width / 2, d.top + d.height / 2);
            if (!hit || !dismiss.contains(hit)) out.push(`Dismiss at ${Math.round(d.top)}..${Math.round(d.bottom)} is covered by ${hit?.className || hit?.tagName} (window ${window.innerHeight})`);
            // Scrolled to its end, the output's last line shows.
            const pre = box.querySelector("pre");
            for (let el = pre; el && el !== document.body; el = el.parentElement) el.scrollTop = el.scrollHeight;
            const range = document.createRange();
            range.selectNodeContents(pre);
            const rects = [...range.getClientRects()];
            const last = rects[rects.length - 1];
            const end = last && document.elementFromPoint(last.left + 2, last.top + last.height / 2);
            if (!end || !pre.contains(end)) out.push(`the end of git's output at ${last ? Math.round(last.top) : "?"} is out of reach (under ${end?.className || end?.tagName})`);
            const again = document.elementFromPoint(d.left + d.width / 2, dismiss.getBoundingClientRect().top + d.height / 2);
            if (!again || !dismiss.contains(again)) out.push("Dismiss went out of reach once the output was scrolled");
            return out;
          });
        for (const size of SIZES.slice(0, 2)) {
          await setSize(size);
          await result.waitFor();
          const problems = await reachable();
          await r.shot(page, `93-pull-diverged-${size.width}`);
          if (problems.length) throw new Error(`at ${size.width}x${size.height}: ${problems.join("; ")}`);
        }
        await result.getByRole("button", { name: "Dismiss" }).click();
        await result.waitFor({ state: "detached" });
      } finally {
        await page.unroute("**/api/workspace/git/pull");
        await setSize(SIZES[0]);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }, page);

  await r.step("long names wrap in the chat's step list and the undo note; Undo all says files changed since are left", async () => {
    needChat();
    // One name of 176 letters, with nowhere to break.
    const name = `${"longname".repeat(22)}.txt`;
    const file = path.join(ws, name);
    // Text of these parts of the chat that reaches past its sides.
    const past = (selector) =>
      page.evaluate((sel) => {
        const chat = document.querySelector("aside.chat").getBoundingClientRect();
        const out = [];
        for (const box of document.querySelectorAll(`aside.chat ${sel}`)) {
          const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            if (!n.textContent.trim()) continue;
            const range = document.createRange();
            range.selectNodeContents(n);
            for (const r of range.getClientRects()) {
              if (r.width && (r.right > chat.right + 1 || r.left < chat.left - 1)) out.push(`"${n.textContent.trim().slice(0, 24)}…" spans ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(chat.left)}..${Math.round(chat.right)}`);
            }
          }
        }
        return out;
      }, selector);
    const wide = (what, selector, shot) => async () => {
      for (const size of [SIZES[0], SIZES[2]]) {
        await setSize(size);
        // The turn's live answer gives way to the stored one when it ends:
        // what was scrolled to may be drawn anew, and is looked up again.
        await waitFor(`${what} in sight`, async () => {
          await page.locator(`aside.chat ${selector}`).first().scrollIntoViewIfNeeded({ timeout: 5000 });
          return true;
        });
        const out = await past(selector);
        await r.shot(page, `${shot}-${size.width}`);
        if (out.length) throw new Error(`at ${size.width} ${what} reaches past the chat: ${out.join("; ")}`);
      }
      await setSize(SIZES[0]);
    };
    try {
      await newThread();
      await script([toolCall("propose_change", { path: name, content: "proposed\n" }), ...finals("Proposed the long file.")]);
      await send("Add the long file.");
      await page.locator(".msg.assistant", { hasText: "Proposed the long file." }).waitFor({ timeout: 60_000 });
      await page.locator(".msg.assistant .step", { hasText: "propose_change" }).last().waitFor();
      await wide("the step list", ".msg.assistant .steps", "94-long-name-steps")();
      // Kept, then changed by the user, then undone: the note names it.
      await page.locator("aside.chat").getByRole("button", { name: "Keep all" }).click();
      await waitFor("the file on disk", () => fs.existsSync(file));
      fs.writeFileSync(file, "the user's own words\n");
      await page.locator("aside.chat").getByRole("button", { name: "Undo all" }).click();
      const ask = page.getByRole("dialog", { name: "Undo all kept changes?" });
      await ask.waitFor();
      const said = await ask.innerText();
      if (!/changed since it was kept/.test(said) || !/left as it is/.test(said) || /Every kept change of this thread is put back/.test(said)) throw new Error(`the Undo all question says: ${said}`);
      await ask.getByRole("button", { name: "Undo all" }).click();
      const note = page.locator("aside.chat [data-testid=undo-left]");
      await note.waitFor();
      await note.getByText(name, { exact: false }).waitFor();
      await wide("the undo note", "[data-testid=undo-left]", "95-long-name-undo-note")();
      if (fs.readFileSync(file, "utf8") !== "the user's own words\n") throw new Error("undo wrote over the user's file");
    } finally {
      await setSize(SIZES[0]);
      fs.rmSync(file, { force: true });
    }
  }, page);
}

// The pending-changes list at its narrowest cuts the folder first, so each
// file's own name stays readable, and its buttons stay inside the window;
// destructive questions start on Cancel (Enter alone performs nothing):
// Discard all, Undo all, Delete agent. Screenshots at every size. A keep cut
// short holds its set until the user has the originals put back.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { SIZES, fitProblems, settle } from "./fit.mjs";
import { Skip, waitFor } from "./harness.mjs";

// Files of one folder, named alike up to their last part.
const FILES = ["src/graphics/shader-cache.js", "src/graphics/texture-atlas.js", "src/graphics/sprite-batch.js"];

export async function runPendingChangesSteps({ r, page, base, ws, model, chatMissing, skipReason }) {
  const fake = async (route, body) => {
    const res = await fetch(`${model.url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  };
  const script = async (replies) => {
    await fake("/_fake/reset");
    await fake("/_fake/replies", replies.map((content) => ({ content })));
  };
  const toolCall = (tool, args) => JSON.stringify({ tool, args });
  const getJSON = async (route) => {
    const res = await fetch(`${base}${route}`);
    if (!res.ok) throw new Error(`GET ${route}: ${res.status}`);
    return res.json();
  };
  const setSize = async (size) => {
    await page.setViewportSize(size);
    await settle(page, size);
  };
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
  const focusRing = () =>
    page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 1;
    });
  const threadId = () => page.evaluate(() => Object.entries(localStorage).find(([k]) => k.startsWith("quendal.lastSession."))?.[1] ?? "");
  const changeStates = async () => {
    const { changes } = await getJSON(`/api/sessions/${encodeURIComponent(await threadId())}/changes`);
    return (changes ?? []).map((c) => c.status);
  };
  // Opens the question, checks that it starts on Cancel with a ring, and
  // answers it with Enter: nothing happens.
  const enterOnQuestion = async (open, title, shotName) => {
    await open();
    const dialog = page.getByRole("dialog", { name: title });
    await dialog.waitFor();
    await waitFor(`"${title}" to start on Cancel`, async () => (await focused()) === "Cancel").catch(async () => {
      throw new Error(`"${title}" opens with focus on ${JSON.stringify(await focused())}`);
    });
    if (!(await focusRing())) throw new Error(`the focused Cancel of "${title}" shows no focus ring`);
    if (shotName) await shotName();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
  };

  // A new thread with the files pending.
  const proposeFiles = async () => {
    await page.getByTitle("New thread", { exact: true }).click();
    await page.getByText("Start a thread").waitFor();
    await script([...FILES.map((p) => toolCall("propose_change", { path: p, content: `// ${p}\n` })), ...Array.from({ length: 8 }, () => "I proposed three graphics files.")]);
    await page.getByLabel("Message", { exact: true }).fill("Add the graphics files.");
    await page.keyboard.press("Enter");
    await page.locator(".msg.assistant", { hasText: "I proposed three graphics files." }).waitFor({ timeout: 60_000 });
    for (const p of FILES) await page.locator(".change-file", { hasText: path.basename(p) }).first().waitFor();
  };

  await r.step("the narrow pending-changes list keeps file names readable", async () => {
    if (chatMissing) throw new Skip(skipReason);
    await proposeFiles();
    // The list at every size: each file's own name is whole on screen.
    // A name is cut when its text, as wide as it is drawn in its font, does
    // not fit between where it starts and the nearest edge that clips it.
    const cutNames = () =>
      page.evaluate(() =>
        [...document.querySelectorAll("aside.chat .change-file > .head")].flatMap((head) => {
          const label = head.querySelector("[title]");
          const full = label.getAttribute("title");
          const name = full.slice(full.lastIndexOf("/") + 1);
          const texts = [];
          const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n);
          const holder = texts[texts.length - 1].parentElement;
          const text = holder.textContent;
          const natural = (t) => {
            const probe = document.createElement("span");
            probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
            probe.style.font = getComputedStyle(holder).font;
            probe.textContent = t;
            document.body.appendChild(probe);
            const w = probe.getBoundingClientRect().width;
            probe.remove();
            return w;
          };
          let clip = Infinity;
          for (let el = holder; el; el = el.parentElement) {
            if (getComputedStyle(el).overflowX !== "visible") clip = Math.min(clip, el.getBoundingClientRect().right);
            if (el === label) break;
          }
          const start = holder.getBoundingClientRect().left + parseFloat(getComputedStyle(holder).paddingLeft) + natural(text.slice(0, text.length - name.length));
          const need = natural(name);
          return start + need > clip + 0.5 ? [`${full} (${name} needs ${need.toFixed(1)}px, has ${(clip - start).toFixed(1)}px)`] : [];
        }),
      );
    try {
      for (const size of SIZES) {
        await setSize(size);
        await page.locator("aside.chat .change-file").first().waitFor();
        const cut = await cutNames();
        await r.shot(page, `64-pending-list-${size.width}`);
        if (cut.length) throw new Error(`at ${size.width} the file names are cut: ${cut.join("; ")}`);
      }
    } finally {
      await setSize(SIZES[0]);
    }

  }, page);

  await r.step("destructive questions start on Cancel: Discard all, Undo all, Delete agent", async () => {
    if (chatMissing) throw new Skip(skipReason);
    await proposeFiles();
    // Discard all: Enter keeps every change pending. The dialog at every size.
    const discard = page.locator("aside.chat").getByRole("button", { name: "Discard all" });
    await enterOnQuestion(() => discard.click(), "Discard all pending changes?", async () => {
      try {
        for (const size of SIZES) {
          await setSize(size);
          await r.shot(page, `63-discard-all-question-${size.width}`);
        }
      } finally {
        await setSize(SIZES[0]);
      }
    });
    if (!(await changeStates()).every((s) => s === "pending")) throw new Error(`Enter on the question changed the thread's changes: ${await changeStates()}`);


    // Keep them; Undo all: Enter keeps them kept.
    await page.locator("aside.chat").getByRole("button", { name: "Keep all" }).click();
    await waitFor("the files on disk", () => FILES.every((p) => fs.existsSync(path.join(ws, p))));
    const undoAll = page.locator("aside.chat").getByRole("button", { name: "Undo all" });
    await undoAll.waitFor();
    await enterOnQuestion(() => undoAll.click(), "Undo all kept changes?");
    if (!FILES.every((p) => fs.existsSync(path.join(ws, p)))) throw new Error("Enter on the question undid the kept files");
    // Undone on purpose, so the workspace is as before.
    await undoAll.click();
    const ask = page.getByRole("dialog", { name: "Undo all kept changes?" });
    await ask.getByRole("button", { name: "Undo all" }).click();
    await waitFor("the files gone", () => FILES.every((p) => !fs.existsSync(path.join(ws, p))));
    fs.rmSync(path.join(ws, "src", "graphics"), { recursive: true, force: true });

    // Delete agent: Enter keeps the agent.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    const card = settings.locator(".card", { hasText: "Fake model" });
    await enterOnQuestion(() => card.getByRole("button", { name: "Delete", exact: true }).click(), "Delete agent?");
    const { agents } = await getJSON("/api/agents");
    if (!(agents ?? []).some((a) => a.name === "Fake model")) throw new Error("Enter on the question deleted the agent");
    await card.waitFor();
    await settings.getByTitle("Close").click();
    await settings.waitFor({ state: "hidden" });
  }, page);

  await r.step("undo leaves a file the user changed after the keep, and says which and why", async () => {
    if (chatMissing) throw new Skip(skipReason);
    await proposeFiles();
    await page.locator("aside.chat").getByRole("button", { name: "Keep all" }).click();
    await waitFor("the files on disk", () => FILES.every((p) => fs.existsSync(path.join(ws, p))));
    // The user writes in one of the kept files.
    const mine = `// ${FILES[0]}\n// and two hours of the user's own work\n`;
    fs.writeFileSync(path.join(ws, FILES[0]), mine);
    await page.locator("aside.chat").getByRole("button", { name: "Undo all" }).click();
    await page.getByRole("dialog", { name: "Undo all kept changes?" }).getByRole("button", { name: "Undo all" }).click();
    const note = page.locator("aside.chat [data-testid=undo-left]");
    await note.waitFor();
    const text = await note.textContent();
    if (!text.includes("Undo left 1 file as it is") || !text.includes(FILES[0]) || !text.includes("written in after the change created it")) throw new Error(`the note says: ${text}`);
    await r.shot(page, "65b-undo-left-note");
    if (fs.readFileSync(path.join(ws, FILES[0]), "utf8") !== mine) throw new Error("undo wrote over the user's file");
    if (!FILES.slice(1).every((p) => !fs.existsSync(path.join(ws, p)))) throw new Error("undo left files nobody touched");
    fs.rmSync(path.join(ws, "src", "graphics"), { recursive: true, force: true });
  }, page);

  await r.step("the pending-changes buttons stay inside the window with changes pending and kept", async () => {
    if (chatMissing) throw new Skip(skipReason);
    await proposeFiles();
    await page.locator("aside.chat").getByRole("button", { name: "Keep all" }).click();
    await waitFor("the files on disk", () => FILES.every((p) => fs.existsSync(path.join(ws, p))));
    // One more change, pending beside the kept ones: every button shows.
    await script([toolCall("propose_change", { path: "src/graphics/extra.js", content: "// extra\n" }), ...Array.from({ length: 8 }, () => "I proposed one more.")]);
    await page.getByLabel("Message", { exact: true }).fill("One more file.");
    await page.keyboard.press("Enter");
    await page.locator(".msg.assistant", { hasText: "I proposed one more." }).waitFor({ timeout: 60_000 });
    // The row of the list's own buttons.
    const bar = page.locator("aside.chat .row", { has: page.getByRole("button", { name: "Undo all" }) });
    await bar.getByRole("button", { name: "Discard all" }).waitFor();
    try {
      for (const size of SIZES) {
        await setSize(size);
        // Marked where it is now: the row is drawn anew when the turn's
        // live answer gives way to the stored one, and a mark on the row
        // drawn before is gone with it.
        let problems;
        for (let i = 0; ; i++) {
          await bar.evaluate((b) => b.setAttribute("data-fit-check", ""));
          problems = await fitProblems(page, "[data-fit-check]");
          if (i >= 5 || !(problems.length === 1 && problems[0].endsWith("is not on the page"))) break;
        }
        const past = await bar.evaluate((b) =>
          [...b.querySelectorAll("button")].filter((x) => x.getBoundingClientRect().right > Math.min(window.innerWidth, b.closest("aside.chat").getBoundingClientRect().right) + 0.5).map((x) => `${x.textContent.trim()} ends at ${Math.round(x.getBoundingClientRect().right)} of ${window.innerWidth}`),
        );
        await bar.scrollIntoViewIfNeeded();
        await r.shot(page, `66-changes-buttons-${size.width}`);
        if (problems.length || past.length) throw new Error(`at ${size.width}: ${[...problems, ...past].join("; ")}`);
      }
    } finally {
      await setSize(SIZES[0]);
    }
    // The workspace as it was.
    await bar.getByRole("button", { name: "Discard all" }).click();
    await page.getByRole("dialog", { name: "Discard all pending changes?" }).getByRole("button", { name: "Discard all" }).click();
    await bar.getByRole("button", { name: "Undo all" }).click();
    await page.getByRole("dialog", { name: "Undo all kept changes?" }).getByRole("button", { name: "Undo all" }).click();
    await waitFor("the files gone", () => FILES.every((p) => !fs.existsSync(path.join(ws, p))));
    fs.rmSync(path.join(ws, "src", "graphics"), { recursive: true, force: true });
  }, page);

  await r.step("a keep cut short reads interrupted, and its originals come back only after a question that lists every file", async () => {
    if (chatMissing) throw new Skip(skipReason);
    await proposeFiles();
    // An earlier version killed in the middle of keeping them: every file
    // written, its journal in the thread's folder.
    const thread = await threadId();
    const journal = path.join(ws, ".quendal", "sessions", thread, "changes-journal.json");
    const sha = (t) => crypto.createHash("sha256").update(t).digest("hex");
    const files = FILES.map((p) => ({ path: p, was: "missing", mode: 420, removes: false, wrote: sha(`// ${p}\n`) }));
    fs.writeFileSync(journal, JSON.stringify({ changes: "not saved yet", folders: [], files }, null, 2) + "\n");
    for (const p of FILES) {
      fs.mkdirSync(path.dirname(path.join(ws, p)), { recursive: true });
      fs.writeFileSync(path.join(ws, p), `// ${p}\n`);
    }
    try {
      await page.reload();
      const note = page.locator("aside.chat [data-testid=interrupted]");
      await note.waitFor();
      const text = await note.textContent();
      if (!text.includes(journal)) throw new Error(`the note does not name the journal: ${text}`);
      if (await page.locator("aside.chat").getByRole("button", { name: "Keep all" }).isVisible()) throw new Error("Keep all is offered while the set is interrupted");
      await r.shot(page, "67-interrupted-keep");
      // The question lists every file, starts on Cancel, and Enter puts
      // nothing back.
      const restore = note.getByRole("button", { name: "Put the originals back…" });
      await enterOnQuestion(() => restore.click(), "Put the originals back?");
      if (!FILES.every((p) => fs.existsSync(path.join(ws, p)))) throw new Error("Enter on the question put files back");
      await restore.click();
      const ask = page.getByRole("dialog", { name: "Put the originals back?" });
      const listed = await ask.locator("[data-testid=restore-files] li").allTextContents();
      if (listed.length !== FILES.length || !FILES.every((p, i) => listed[i].startsWith(`${p}: removed`))) throw new Error(`the question lists: ${listed.join("; ")}`);
      await r.shot(page, "67b-interrupted-question");
      await ask.getByRole("button", { name: "Put them back" }).click();
      await waitFor("the files put back as they were (absent)", () => FILES.every((p) => !fs.existsSync(path.join(ws, p))));
      await note.waitFor({ state: "hidden" });
      if (!(await changeStates()).every((s) => s === "pending")) throw new Error(`after putting back the thread's changes read: ${await changeStates()}`);
      // The set is the user's again: discarded, as the workspace was.
      await page.locator("aside.chat").getByRole("button", { name: "Discard all" }).click();
      await page.getByRole("dialog", { name: "Discard all pending changes?" }).getByRole("button", { name: "Discard all" }).click();
      await waitFor("nothing pending", async () => (await changeStates()).every((s) => s !== "pending"));
    } finally {
      fs.rmSync(journal, { force: true });
      fs.rmSync(path.join(ws, "src", "graphics"), { recursive: true, force: true });
    }
  }, page);
}

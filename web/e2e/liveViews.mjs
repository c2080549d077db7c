// What the page keeps stays true without a reload: an autonomous run's
// proposed edits show in its thread's pending changes as the run makes
// them; and a long thread draws only a window of its messages (scrolling
// back reaches the first), so typing in the composer redraws none of them.
import { Skip, waitFor } from "./harness.mjs";

const toolCall = (tool, args) => JSON.stringify({ tool, args });

export async function runLiveViewSteps({ r, page, base, ws, model, chatMissing, skipReason }) {
  const fake = async (route, body) => {
    const res = await fetch(`${model.url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  };
  const script = async (replies) => {
    await fake("/_fake/reset");
    await fake("/_fake/replies", replies.map((content) => ({ content })));
  };
  const call = async (method, route, body) => {
    const res = await fetch(`${base}${route}`, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  const threadId = () => page.evaluate(() => Object.entries(localStorage).find(([k]) => k.startsWith("quendal.lastSession."))?.[1] ?? "");
  const changes = page.locator("aside.chat .change-file");

  await r.step("an autonomous run's proposed edits show in its pending changes without a reload", async () => {
    if (chatMissing) throw new Skip(skipReason);
    const file = "run-greeting.txt";
    await page.getByTitle("New thread", { exact: true }).click();
    await page.getByText("Start a thread").waitFor();
    // The plan, the round's edit and its end; the same end for whatever
    // more the run asks.
    await script([
      "1. Add the file run-greeting.txt with a greeting",
      toolCall("propose_change", { path: file, content: "hello from the run\n" }),
      ...Array.from({ length: 8 }, () => `DONE: Added ${file} with a greeting.`),
    ]);
    const mode = page.getByLabel("Mode", { exact: true });
    await mode.selectOption("loop");
    try {
      await page.getByLabel("Message", { exact: true }).fill("Add a greeting file for the run.");
      await page.keyboard.press("Enter");
      const id = await waitFor("the run's thread", async () => {
        const t = await threadId();
        if (!t) return "";
        const { session } = await call("GET", `/api/sessions/${encodeURIComponent(t)}`);
        return session.goal.startsWith("Add a greeting file") ? t : "";
      });
      const ended = await waitFor(
        "the run to end",
        async () => {
          const { session } = await call("GET", `/api/sessions/${encodeURIComponent(id)}`);
          return ["complete", "failed", "blocked"].includes(session.status) ? session : null;
        },
        180_000,
      );
      const listed = (await call("GET", `/api/sessions/${encodeURIComponent(id)}/changes`)).changes ?? [];
      const pending = listed.filter((c) => c.status === "pending").flatMap((c) => c.files.map((f) => f.path));
      if (!pending.includes(file)) throw new Error(`the run (${ended.status}) left no pending change of ${file}: ${JSON.stringify(listed)}`);
      // The page shows them, as it was: no reload.
      await changes.filter({ hasText: file }).first().waitFor({ timeout: 30_000 }).catch(async () => {
        const text = await page.locator("aside.chat").innerText();
        throw new Error(`the page's pending changes do not list ${file}:\n${text.slice(-600)}`);
      });
      await r.shot(page, "67-run-pending-changes");
      // The workspace as it was.
      await call("POST", `/api/sessions/${encodeURIComponent(id)}/changes/discard-all`, {});
      await changes.filter({ hasText: file }).first().waitFor({ state: "detached", timeout: 30_000 });
    } finally {
      await mode.selectOption("agent");
    }
  }, page);

  await r.step("a thread of 2,000 messages draws a window of them, and typing redraws none", async () => {
    const count = 2000;
    const made = await call("POST", "/api/sessions", { goal: "A long conversation about the settings page" });
    const messages = Array.from({ length: count - 1 }, (_, i) => ({
      role: i % 2 ? "user" : "assistant",
      content: `Message ${i + 1} of the long thread, about **the settings page** and its tabs.`,
    }));
    await call("POST", `/api/sessions/${encodeURIComponent(made.id)}/messages`, { messages });
    // Made elsewhere: the page lists it when it opens.
    await page.reload();
    await page.getByLabel("Thread", { exact: true }).selectOption(made.id);
    const list = page.locator("aside.chat .messages");
    const drawn = () => list.locator(".msg").count();
    await list.locator(".msg", { hasText: `Message ${count - 1} of the long thread` }).waitFor();
    const atOpen = await drawn();
    if (atOpen > 150) throw new Error(`the thread draws ${atOpen} of its ${count} messages`);
    // Typing draws no message again.
    await list.evaluate((el) => {
      window.__qdDrawn = 0;
      new MutationObserver((m) => (window.__qdDrawn += m.length)).observe(el, { childList: true, subtree: true, characterData: true });
    });
    const composer = page.getByLabel("Message", { exact: true });
    await composer.click();
    await page.keyboard.type("typing beside a long thread");
    if ((await composer.inputValue()) !== "typing beside a long thread") throw new Error(`the composer holds ${JSON.stringify(await composer.inputValue())}`);
    const redrawn = await page.evaluate(() => window.__qdDrawn);
    if (redrawn) throw new Error(`typing changed the message list ${redrawn} times`);
    await composer.fill("");
    await r.shot(page, "68-long-thread");
    // Scrolling back reaches the first message, never drawing many more.
    let most = atOpen;
    await waitFor(
      "the first message after scrolling back",
      async () => {
        await list.evaluate((el) => (el.scrollTop = 0));
        most = Math.max(most, await drawn());
        return (await list.locator(".msg", { hasText: /^\s*A long conversation about the settings page/ }).count()) > 0;
      },
      60_000,
      100,
    );
    if (most > 150) throw new Error(`scrolling back drew ${most} messages at once`);
    await r.shot(page, "69-long-thread-start");
    await call("DELETE", `/api/sessions/${encodeURIComponent(made.id)}`);
    await page.getByTitle("New thread", { exact: true }).click();
  }, page);
}

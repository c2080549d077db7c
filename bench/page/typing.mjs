// See run.sh. Each key's time is taken in the page: from the key's event to
// the second animation frame after it, when what it changed is drawn.
import fs from "node:fs";
import path from "node:path";
import { Proc, freePort, launchBrowser, tmpDir, waitFor } from "../../web/e2e/harness.mjs";

const keys = Number(process.env.KEYS || 40);
const turns = Number(process.env.TURNS || 6);
const GOAL = 1.5;

const work = tmpDir("page-bench");
const ws = path.join(work, "ws");
const appDir = path.join(work, "app");
fs.mkdirSync(ws, { recursive: true });
fs.mkdirSync(appDir, { recursive: true });
fs.writeFileSync(path.join(ws, "README.md"), "# Typing bench\n");
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const server = new Proc("backend", path.resolve(process.env.QD_BENCH_PROGRAM), ["--workspace", ws], {
  env: { ...process.env, QUENDAL_DESKTOP_CONFIG_DIR: appDir, QUENDAL_DESKTOP_WEBVIEW: "false", QUENDAL_DESKTOP_PORT: String(port) },
  cwd: work,
});
const call = async (method, route, body) => {
  const res = await fetch(`${base}${route}`, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
  return res.json();
};
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
let browser;
try {
  await waitFor("the backend", async () => (await fetch(`${base}/health`)).ok, 30_000);
  // Two threads as a conversation leaves them: Markdown answers, short questions.
  const thread = async (n) => {
    const s = await call("POST", "/api/sessions", { goal: `A conversation of ${n} messages` });
    const messages = Array.from({ length: n - 1 }, (_, i) => ({
      role: i % 2 ? "user" : "assistant",
      content: i % 2 ? `Question ${i}: and the settings tab?` : `Answer ${i}: the **settings page** keeps\n\n- the last tab\n- the filter\n\n\`code ${i}\``,
    }));
    await call("POST", `/api/sessions/${s.id}/messages`, { messages });
    return s.id;
  };
  const long = await thread(2000);
  const short = await thread(20);
  browser = await launchBrowser(work);
  const page = browser.page;
  await page.goto(base);
  // The first start asks what to do first: skipped.
  const welcome = page.getByRole("dialog", { name: "Getting started" });
  await welcome.waitFor({ timeout: 10_000 }).then(
    () => page.getByRole("button", { name: "Skip" }).click(),
    () => {},
  );
  const composer = page.getByLabel("Message", { exact: true });
  await composer.waitFor();
  await page.evaluate(() => {
    window.__qdKeys = [];
    document.addEventListener(
      "keydown",
      () => {
        const t0 = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => window.__qdKeys.push(performance.now() - t0)));
      },
      true,
    );
  });
  const typeIn = async (id) => {
    await page.getByLabel("Thread", { exact: true }).selectOption(id);
    await page.locator(".messages .msg").last().waitFor();
    await composer.click();
    await page.evaluate(() => (window.__qdKeys = []));
    for (let i = 0; i < keys; i++) {
      await page.keyboard.press(String.fromCharCode(97 + (i % 26)));
      await waitFor("the key drawn", () => page.evaluate((n) => window.__qdKeys.length > n, i), 60_000, 1);
    }
    const times = await page.evaluate(() => window.__qdKeys);
    await composer.fill("");
    return times;
  };
  const took = { [long]: [], [short]: [] };
  for (let t = 0; t < turns; t++) for (const id of [short, long]) took[id].push(...(await typeIn(id)));
  const drawn = await page.locator(".messages .msg").count();
  const a = median(took[long]);
  const b = median(took[short]);
  console.log(`per key, from its event to the frame that shows it (median of ${turns * keys} keys each, in turns):`);
  console.log(`  thread of 2,000 messages: ${a.toFixed(1)} ms (max ${Math.max(...took[long]).toFixed(1)} ms); ${drawn} messages drawn at the end`);
  console.log(`  thread of 20 messages:    ${b.toFixed(1)} ms (max ${Math.max(...took[short]).toFixed(1)} ms)`);
  console.log(`  ${(a / b).toFixed(2)}x  (goal: within ${GOAL}x: ${a <= GOAL * b ? "met" : "missed"}); load average ${fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
} finally {
  await browser?.context.close().catch(() => {});
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

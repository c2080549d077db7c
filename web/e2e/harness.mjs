// Shared pieces of the browser tests: temp folders, free ports, child
// processes, waiting for conditions, and Debian's chromium through
// playwright-core (never a downloaded browser).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.QD_E2E_CHROMIUM || "/usr/bin/chromium";

export function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qd-e2e-${prefix}-`));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls until `fn` gives something true. The limit is one only a hang
// reaches: a busy machine makes the wait longer, never a failure.
export async function waitFor(what, fn, timeoutMs = 60_000, everyMs = 200) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// A command question ("Allow command?") and its answers. A question goes
// when it is answered (its answer may still be on its way) or its turn
// ends: each look at it is short, so a wait for it ends at its own limit
// and never hangs on a question that has gone.
const rejectOf = (dialog) => dialog.getByRole("button", { name: "Reject" });

// Whether the question takes answers now (its answers no longer wait).
export async function takesAnswersNow(dialog) {
  return (await rejectOf(dialog).getAttribute("aria-disabled", { timeout: 1000 })) === null;
}

// Waits until the question takes answers.
export function takesAnswers(dialog) {
  return waitFor("the question to take answers", () => takesAnswersNow(dialog));
}

// Ends a question a step leaves waiting (a failed check, an answer the
// step gave still on its way): Reject, pressed where it is whichever
// dialog is on top, once it takes answers; done when it is gone.
export async function rejectIfWaiting(dialog) {
  await waitFor("the question answered or gone", async () => {
    if (!(await dialog.isVisible())) return true;
    if (await takesAnswersNow(dialog).catch(() => false)) await rejectOf(dialog).evaluate((b) => b.click(), undefined, { timeout: 1000 }).catch(() => {});
    return !(await dialog.isVisible());
  });
}

// Resolves once the page has drawn two more frames: what the last input or
// resize changed has been rendered and laid out by then.
export async function nextFrames(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Every child the suite started: a failed step names those that ended
// without being asked to, with how and the last lines of their logs.
const started = [];

// The signal names node gives, and what each does to a process.
const SIGNAL_WORDS = { SIGKILL: "killed", SIGTERM: "asked to end", SIGSEGV: "a crash", SIGABRT: "an abort", SIGBUS: "a crash", SIGPIPE: "a write to a closed pipe", SIGHUP: "its terminal closing" };

export class Proc {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.out = "";
    this.logFile = opts.logFile ?? null;
    // Set once it has ended: { code, sig }.
    this.ended = null;
    // The suite ended it (stop, kill): no fault of the step.
    this.asked = false;
    // Its end was told once in full; later steps only name it.
    this.told = false;
    this.child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    this.pid = this.child.pid;
    started.push(this);
    const log = opts.logFile ? fs.createWriteStream(opts.logFile) : null;
    const take = (chunk) => {
      const s = chunk.toString();
      this.out += s;
      log?.write(s);
    };
    this.child.stdout.on("data", take);
    this.child.stderr.on("data", take);
    // Its output is all read once both streams have closed (a child of
    // its own may keep them open: then what has come is what there is).
    this.drained = Promise.all([this.child.stdout, this.child.stderr].map((s) => new Promise((r) => s.once("close", r))));
    this.exited = new Promise((r) => {
      this.child.on("exit", (code, sig) => r((this.ended = { code, sig })));
      this.child.on("error", (err) => {
        this.out += `\n${name}: ${err.message}\n`;
        r((this.ended = { code: -1, sig: null, error: err.message }));
      });
    });
  }
  // Whether it answers its `health` URL (set where it serves one) within
  // `limitMs`: "" when it does, else why not, with what the system says of
  // the process (its state and threads: running, sleeping, stopped).
  async notAnswering(limitMs = 30_000) {
    if (!this.health || this.ended) return "";
    let why;
    try {
      const res = await fetch(this.health, { signal: AbortSignal.timeout(limitMs) });
      await res.body?.cancel().catch(() => {});
      if (res.ok) return "";
      why = `status ${res.status}`;
    } catch (e) {
      why = e?.name === "TimeoutError" ? `no answer in ${limitMs / 1000} s` : String(e?.cause?.code ?? e?.cause?.message ?? e?.message ?? e);
    }
    let proc = "";
    try {
      const status = fs.readFileSync(`/proc/${this.pid}/status`, "utf8");
      const field = (k) => new RegExp(`^${k}:\\s*(.*)$`, "m").exec(status)?.[1];
      proc = `; state ${field("State")}, ${field("Threads")} threads`;
    } catch {}
    return `${this.health}: ${why}${proc}`;
  }
  // Ended, and not because the suite asked.
  get endedUnasked() {
    return !!this.ended && !this.asked;
  }
  // How it ended, in a sentence's words.
  endText() {
    const e = this.ended;
    if (!e) return `${this.name} (pid ${this.pid}) is running`;
    if (e.error) return `${this.name} could not start: ${e.error}`;
    if (e.sig) return `${this.name} (pid ${this.pid}) ended by signal ${e.sig}${SIGNAL_WORDS[e.sig] ? ` (${SIGNAL_WORDS[e.sig]})` : ""}`;
    return `${this.name} (pid ${this.pid}) ended with exit status ${e.code}`;
  }
  // The last `n` lines it wrote.
  lastLines(n = 15) {
    const lines = this.out.split("\n");
    if (lines.at(-1) === "") lines.pop();
    return lines.slice(-n);
  }
  // Its end and the last lines of its log, once its output is all in (or
  // two seconds on, for a child of its own that holds its streams).
  async report(n = 15) {
    await Promise.race([this.drained, new Promise((r) => setTimeout(r, 2000))]);
    const lines = this.lastLines(n);
    const where = this.logFile ? ` (${this.logFile})` : "";
    const tail = lines.length ? lines.map((l) => `    | ${l}`).join("\n") : "    | (nothing)";
    return `${this.endText()}; the last ${lines.length} line(s) of its log${where}:\n${tail}`;
  }
  // Rejects with its end as soon as it ends unasked: raced against a wait
  // on it, the wait ends with the reason instead of at its own limit.
  get endedWhy() {
    this._endedWhy ??= this.exited.then(() => (this.asked ? new Promise(() => {}) : Promise.reject(new BackendEnded(this))));
    this._endedWhy.catch(() => {});
    return this._endedWhy;
  }
  // Resolves as `promise` does, unless it ends first.
  guard(promise) {
    promise.catch?.(() => {});
    return Promise.race([promise, this.endedWhy]);
  }
  // Ends it on purpose (a step that kills its server).
  kill(sig = "SIGKILL") {
    this.asked = true;
    this.child.kill(sig);
  }
  async stop() {
    this.asked = true;
    if (this.child.exitCode !== null || this.child.signalCode) return;
    this.child.kill("SIGTERM");
    const t = setTimeout(() => this.child.kill("SIGKILL"), 6000);
    await this.exited;
    clearTimeout(t);
  }
}

// A child the step needed has ended.
export class BackendEnded extends Error {
  constructor(proc) {
    super(proc.endText());
    this.proc = proc;
  }
}

// The children that ended without the suite asking and whose end was not
// told yet.
export function untoldEnds() {
  return started.filter((p) => p.endedUnasked && !p.told);
}

export function git(cwd, ...args) {
  return execFileSync("git", args, {
    cwd,
    env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "E2E", GIT_AUTHOR_EMAIL: "e2e@example.test", GIT_COMMITTER_NAME: "E2E", GIT_COMMITTER_EMAIL: "e2e@example.test" },
    encoding: "utf8",
  });
}

export async function launchBrowser(outDir) {
  const userDataDir = tmpDir("chromium-profile");
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    // Test runs only: CI runs as root, where chromium will not start with
    // its sandbox, and containers often have a tiny /dev/shm.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
    viewport: { width: 1440, height: 900 },
  });
  // Waits for the page's elements end at a limit only a hang reaches.
  context.setDefaultTimeout(60_000);
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLog = fs.createWriteStream(path.join(outDir, "browser-console.log"));
  page.on("console", (m) => consoleLog.write(`[${m.type()}] ${m.text()}\n`));
  page.on("pageerror", (e) => consoleLog.write(`[pageerror] ${e.message}\n`));
  page.on("response", (r) => {
    if (r.status() >= 400) consoleLog.write(`[http ${r.status()}] ${r.request().method()} ${r.url()}\n`);
  });
  // The page asks with its own dialogs; a native one (alert, confirm) is a
  // fault: it is noted, dismissed, and reported by the "no native dialogs"
  // step.
  const nativeDialogs = [];
  context.on("page", (p) => p.on("dialog", (d) => (nativeDialogs.push(`${d.type()}: ${d.message()}`), void d.dismiss().catch(() => {}))));
  page.on("dialog", (d) => (nativeDialogs.push(`${d.type()}: ${d.message()}`), void d.dismiss().catch(() => {})));
  return { context, page, userDataDir, consoleLog, nativeDialogs };
}

// Thrown by a step that cannot run here; the runner counts it as skipped.
export class Skip extends Error {}

export class Runner {
  // `only` (QD_E2E_ONLY, a pattern) runs the required steps and those whose
  // names match, for working on a few; the full run leaves it unset.
  // `log` takes each line of the report.
  constructor(outDir, only = process.env.QD_E2E_ONLY, log = (line) => console.log(line)) {
    this.outDir = outDir;
    this.only = only ? new RegExp(only, "i") : null;
    this.log = log;
    this.passed = 0;
    this.failed = 0;
    this.skipped = 0;
    // Steps left out because a child they need had ended, by its end.
    this.notRun = 0;
    this.notRunWhy = new Set();
    // The children every step needs unless it names its own (`needs`).
    this.needed = [];
  }
  // Every step from now on needs these (the backend, the fake model): once
  // one has ended, the step it ended in says so at once, and the steps
  // after it are not run.
  watch(...procs) {
    this.needed.push(...procs);
  }
  // A failed `required` step skips the rest: they all build on it.
  // `needs` names the children the step needs (default: the watched ones).
  async step(name, fn, page, { required = false, needs = this.needed } = {}) {
    if (this.only && !required && !this.only.test(name)) {
      this.skipped++;
      return;
    }
    const gone = needs.find((p) => p.endedUnasked);
    if (gone) {
      this.notRun++;
      this.notRunWhy.add(gone.endText());
      this.log(`NOT RUN ${name}: ${gone.endText()}`);
      return;
    }
    // One that did not answer after an earlier step failed is asked again.
    for (const p of needs.filter((p) => p.deaf)) {
      const why = await p.notAnswering();
      if (why && !p.ended) {
        const said = `${p.name} (pid ${p.pid}) runs but does not answer`;
        this.notRun++;
        this.notRunWhy.add(said);
        this.log(`NOT RUN ${name}: ${said}: ${why}`);
        return;
      }
      p.deaf = "";
    }
    if (this.stopped) {
      this.skipped++;
      this.log(`skip ${name} (an earlier required step failed)`);
      return;
    }
    const started = Date.now();
    try {
      // A child the step needs that ends ends the step, with the reason,
      // rather than each wait of it at its own limit. What the step still
      // waits on then is left to fail unheard.
      const run = Promise.resolve().then(fn);
      run.catch(() => {});
      await Promise.race([run, ...needs.map((p) => p.endedWhy)]);
      this.passed++;
      this.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      if (e instanceof Skip) {
        this.skipped++;
        this.log(`skip ${name}: skipped: ${e.message}`);
        for (let i = 0; i < 3 && page; i++) await page.keyboard.press("Escape").catch(() => {});
        return;
      }
      this.failed++;
      if (required) this.stopped = true;
      let said = e instanceof BackendEnded ? `FAIL ${name}: ${e.proc.name} ended during this step` : `FAIL ${name}: ${String(e?.message ?? e).split("\n")[0]}`;
      // Whatever the step saw, a child that ended meanwhile is why; or one
      // it needs that runs but no longer answers.
      for (const p of needs.filter((p) => !p.ended && p.health)) {
        const why = await p.notAnswering();
        if (!why || p.ended) continue;
        p.deaf = why;
        const lines = p.lastLines().map((l) => `    | ${l}`).join("\n");
        said += `\n     ${p.name} (pid ${p.pid}) runs but does not answer ${why}; the last lines of its log${p.logFile ? ` (${p.logFile})` : ""}:\n${lines}`;
      }
      for (const p of untoldEnds()) {
        p.told = true;
        said += `\n     ${await p.report()}`;
      }
      this.log(said);
      if (page) {
        await page.screenshot({ path: path.join(this.outDir, `FAILED-${name.replace(/[^a-z0-9]+/gi, "-")}.png`) }).catch(() => {});
        // Close whatever dialog the failed step left open.
        for (let i = 0; i < 3; i++) await page.keyboard.press("Escape").catch(() => {});
      }
    }
  }
  async shot(page, name) {
    await page.screenshot({ path: path.join(this.outDir, `${name}.png`) });
  }
  // The counts; false when a step failed or was not run.
  summary() {
    // A child that ended unasked while its steps passed is still news.
    for (const p of untoldEnds()) {
      p.told = true;
      this.log(`note: ${p.endText()}; the last lines of its log:\n${p.lastLines().map((l) => `    | ${l}`).join("\n")}`);
    }
    const parts = [`${this.passed} passed`, `${this.failed} failed`];
    if (this.notRun) parts.push(`${this.notRun} not run (${[...this.notRunWhy].join("; ")})`);
    if (this.skipped) parts.push(`${this.skipped} skipped`);
    this.log(parts.join(", "));
    return this.failed === 0 && this.notRun === 0;
  }
}

// A proxy that refuses every request and notes where it was headed. The
// backends get it as their proxy, so nothing they try reaches past
// 127.0.0.1 (the catalog, sign-in and telemetry hosts all answer 403 here).
export async function startRefusingProxy(logFile) {
  const log = fs.createWriteStream(logFile);
  const srv = net.createServer((sock) => {
    sock.once("data", (chunk) => {
      log.write(`${chunk.toString("latin1").split("\r\n")[0]}\n`);
      sock.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    sock.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", resolve);
  });
  const url = `http://127.0.0.1:${srv.address().port}`;
  return {
    url,
    env: { http_proxy: url, https_proxy: url, HTTPS_PROXY: url, all_proxy: url, ALL_PROXY: url, no_proxy: "127.0.0.1,localhost,::1", NO_PROXY: "127.0.0.1,localhost,::1" },
    close: () => new Promise((r) => srv.close(() => (log.end(), r()))),
  };
}

// Opens a dock panel by its label: its tab, or the "More panels" menu when
// the tab does not fit the dock.
export async function openPanel(page, label) {
  const tab = page.locator(".dock-tab-list .dock-tab", { hasText: new RegExp(`^${label}$`, "i") });
  if (await tab.count()) return tab.first().click();
  await page.getByRole("button", { name: "More panels" }).click();
  await page.getByRole("menu", { name: "More panels" }).getByRole("menuitem", { name: label, exact: true }).click();
}

// Scripts the fake model server: its replies in order ({content} from a
// text), the last one repeating.
export async function scriptModel(url, replies) {
  for (const [route, body] of [
    ["/_fake/reset", {}],
    ["/_fake/replies", replies.map((x) => (typeof x === "string" ? { content: x } : x))],
  ]) {
    const res = await fetch(`${url}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  }
}

// A JSON reply of the backend; a failed status throws.
export async function getJSONAt(base, route) {
  const res = await fetch(`${base}${route}`);
  if (!res.ok) throw new Error(`GET ${route}: ${res.status}`);
  return res.json();
}

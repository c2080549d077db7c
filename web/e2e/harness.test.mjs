// @vitest-environment node
// The browser suite's runner, driven with a stand-in backend that ends in
// the middle of a step: the step says how it ended and what its log said
// last, and the steps that need it are reported as not run.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { Proc, Runner, waitFor } from "./harness.mjs";

// Listens on a free port and says where; GET /die ends it with SIGKILL and
// GET /exit/N with status N, each after a last line on stderr; GET /deaf
// closes its port and runs on.
const STAND_IN = `
const http = require("node:http");
console.log("stand-in: starting");
const srv = http.createServer((q, s) => {
  if (q.url === "/health") return s.end("ok");
  if (q.url === "/deaf") {
    // Alive, but no longer listening.
    s.end("bye");
    srv.close();
    srv.closeAllConnections();
    return;
  }
  const m = /^\\/exit\\/(\\d+)$/.exec(q.url);
  if (q.url === "/die" || m) {
    process.stderr.write("stand-in: last words before " + q.url + "\\n", () => {
      if (m) process.exit(Number(m[1]));
      process.kill(process.pid, "SIGKILL");
    });
    return;
  }
  s.statusCode = 404;
  s.end();
});
srv.listen(0, "127.0.0.1", () => console.log("listening on http://127.0.0.1:" + srv.address().port));
`;

const dirs = [];
const procs = [];

function standIn(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qd-e2e-harness-"));
  dirs.push(dir);
  const p = new Proc(name, process.execPath, ["-e", STAND_IN], { logFile: path.join(dir, `${name}.log`) });
  procs.push(p);
  return { p, dir };
}

async function urlOf(p) {
  return p.guard(waitFor(`${p.name} to listen`, () => /listening on (\S+)/.exec(p.out)?.[1], 600_000));
}

// A wait that only the end of the stand-in ends.
const forever = () => waitFor("an answer that never comes", () => false, 3_600_000, 50);

afterEach(async () => {
  for (const p of procs.splice(0)) await p.stop();
  for (const d of dirs.splice(0)) fs.rmSync(d, { recursive: true, force: true });
});

describe("a backend that ends during the suite", () => {
  it.each([
    ["killed", "/die", /ended by signal SIGKILL/],
    ["exiting with a status", "/exit/3", /ended with exit status 3/],
  ])(
    "%s: the step says how and what the log said last; the steps after it are not run",
    async (_, route, how) => {
      const { p, dir } = standIn("backend");
      const lines = [];
      const r = new Runner(dir, undefined, (l) => lines.push(l));
      r.watch(p);
      const url = await urlOf(p);
      const ran = [];
      await r.step("answers", async () => {
        ran.push("answers");
        if ((await (await fetch(`${url}/health`)).text()) !== "ok") throw new Error("no answer");
      });
      await r.step("ends midway", async () => {
        ran.push("ends midway");
        await fetch(`${url}${route}`).catch(() => {});
        await forever();
      });
      await r.step("needs it later", async () => ran.push("needs it later"));
      await r.step("needs it too", async () => ran.push("needs it too"));
      await r.step("needs nothing", async () => ran.push("needs nothing"), undefined, { needs: [] });
      const ok = r.summary();

      expect(ok).toBe(false);
      expect(ran).toEqual(["answers", "ends midway", "needs nothing"]);
      const report = lines.join("\n");
      const failed = lines.find((l) => l.startsWith("FAIL ends midway"));
      expect(failed, report).toBeDefined();
      expect(failed).toMatch(/backend ended during this step/);
      expect(failed).toMatch(how);
      expect(failed).toContain(`backend (pid ${p.pid})`);
      expect(failed).toContain(path.join(dir, "backend.log"));
      expect(failed).toContain(`| stand-in: last words before ${route}`);
      for (const name of ["needs it later", "needs it too"]) {
        const said = lines.find((l) => l.startsWith(`NOT RUN ${name}:`));
        expect(said, report).toBeDefined();
        expect(said).toMatch(how);
      }
      expect(lines.at(-1)).toMatch(/^2 passed, 1 failed, 2 not run \(backend .*\)$/);
      expect(lines.at(-1)).toMatch(how);
    },
    600_000,
  );

  it("a backend a step started and waits on: the step names it; the watched one's steps go on", async () => {
    const { p: main, dir } = standIn("backend");
    const { p: own } = standIn("backend-own");
    const lines = [];
    const r = new Runner(dir, undefined, (l) => lines.push(l));
    r.watch(main);
    await urlOf(main);
    const ownURL = await urlOf(own);
    await r.step("with a backend of its own", async () => {
      await fetch(`${ownURL}/die`).catch(() => {});
      await own.guard(forever());
    });
    let later = false;
    await r.step("later", async () => (later = true));
    expect(r.summary()).toBe(false);
    const failed = lines.find((l) => l.startsWith("FAIL with a backend of its own"));
    expect(failed, lines.join("\n")).toMatch(/backend-own \(pid \d+\) ended by signal SIGKILL/);
    expect(failed).toContain("| stand-in: last words before /die");
    expect(later).toBe(true);
  }, 600_000);

  it("a backend that runs on but no longer answers: the step says so, and the steps after it are not run", async () => {
    const { p, dir } = standIn("backend");
    const lines = [];
    const r = new Runner(dir, undefined, (l) => lines.push(l));
    const url = await urlOf(p);
    p.health = `${url}/health`;
    r.watch(p);
    await r.step("answers", async () => {
      if (!(await fetch(p.health)).ok) throw new Error("no answer");
    });
    await r.step("stops listening", async () => {
      await fetch(`${url}/deaf`);
      await fetch(p.health);
    });
    let later = false;
    await r.step("needs it later", async () => (later = true));
    expect(r.summary()).toBe(false);
    const report = lines.join("\n");
    const failed = lines.find((l) => l.startsWith("FAIL stops listening"));
    expect(failed, report).toMatch(new RegExp(`backend \\(pid ${p.pid}\\) runs but does not answer ${p.health}: ECONNREFUSED; state \\w`));
    expect(failed).toContain("| listening on http://127.0.0.1:");
    expect(later).toBe(false);
    expect(lines.find((l) => l.startsWith("NOT RUN needs it later:")), report).toMatch(/runs but does not answer/);
    expect(lines.at(-1)).toMatch(/^1 passed, 1 failed, 1 not run \(backend \(pid \d+\) runs but does not answer\)$/);
  }, 600_000);

  it("a backend the suite ends on purpose is no fault", async () => {
    const { p, dir } = standIn("backend");
    const lines = [];
    const r = new Runner(dir, undefined, (l) => lines.push(l));
    r.watch(p);
    await urlOf(p);
    await r.step("kills it", async () => {
      p.kill("SIGKILL");
      await p.exited;
    });
    await r.step("after", async () => {});
    expect(r.summary(), lines.join("\n")).toBe(true);
    expect(lines.at(-1)).toBe("2 passed, 0 failed");
  }, 600_000);
});

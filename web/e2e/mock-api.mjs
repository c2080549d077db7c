// A small stand-in for the backend, for trying the built page without it:
// serves web/dist with the index page for every other GET, and answers the
// routes the page needs with in-memory data. Not the backend's behaviour in
// detail; the real scenarios run against the real binary.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".ttf": "font/ttf" };

export function startMock(distDir, port) {
  const files = new Map([
    ["README.md", "# Demo project\n\nHello.\n"],
    ["src/main.js", "import { x } from './util';\nconsole.log(x);\n"],
    ["src/util.js", "export const x = 1;\n"],
  ]);
  const agents = [];
  const sessions = new Map();
  const changes = new Map();
  let config = {
    docs: { autoCommit: false },
    editor: { inlineCompletions: false, formatOnSave: true },
    tests: {},
    commands: {},
    ui: { explorer: { backgroundPollEnabled: true, skipGitOnList: true, idlePrefetchTopLevel: false }, chat: {}, composer: { showPermissionsButton: true, showCoachButton: true }, featureFlags: {}, trackTokenUsage: true },
    manager: {},
    threads: {},
  };
  let workspace = { path: "", name: "", isSelected: false, isBroad: false, requiresConfirmation: false, confirmedBroadAccess: false };
  const approvals = new Map();
  let seq = 0;
  const id = () => `00000000-0000-4000-8000-${String(++seq).padStart(12, "0")}`;
  const now = () => new Date().toISOString();

  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body) + "\n");
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let b = "";
      req.on("data", (c) => (b += c));
      req.on("end", () => {
        try {
          resolve(b.trim() ? JSON.parse(b) : {});
        } catch {
          resolve(null);
        }
      });
    });
  const list = (dir) => {
    const items = new Map();
    for (const p of files.keys()) {
      if (dir && !p.startsWith(dir + "/")) continue;
      const rest = dir ? p.slice(dir.length + 1) : p;
      const [head, ...more] = rest.split("/");
      const full = dir ? `${dir}/${head}` : head;
      items.set(full, { path: full, name: head, kind: more.length ? "directory" : "file" });
    }
    return [...items.values()].sort((a, b) => (a.kind === b.kind ? (a.name < b.name ? -1 : 1) : a.kind === "directory" ? -1 : 1));
  };
  const activeJobs = (s) => (s.jobs ?? []).filter((j) => j.status === "queued" || j.status === "running");

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const p = url.pathname;
    const q = url.searchParams;
    const m = req.method;
    const body = m === "POST" || m === "PUT" ? await readBody(req) : {};
    const sm = /^\/api\/sessions\/([^/]+)(\/.*)?$/.exec(p);
    try {
      if (p === "/health") return json(res, 200, { status: "ok" });
      if (p === "/api/config" && m === "GET") return json(res, 200, config);
      if (p === "/api/config" && m === "POST") return json(res, 200, (config = body));
      if (p === "/api/workspace" && m === "GET") return json(res, 200, { workspace, recent: workspace.path ? [workspace.path] : null });
      if (p === "/api/workspace" && m === "POST") {
        const wsPath = String(body.path || "").trim();
        if (!wsPath) return json(res, 400, { error: "Choose a folder." });
        if (wsPath === "/" && !body.allowBroadWorkspace)
          return json(res, 400, { error: "This folder needs confirmation before use.", code: "requires_confirmation", validation: { ok: true, path: "/", name: "", isBroad: true, requiresConfirmation: true, warning: "Root folder selected. This scopes file browsing and commands to the entire disk. Use a project folder instead." } });
        workspace = { path: wsPath, name: path.basename(wsPath), isSelected: true, isBroad: false, requiresConfirmation: false, confirmedBroadAccess: false };
        return json(res, 200, { workspace });
      }
      if (p === "/api/workspace/recent") return json(res, 200, { recent: ["/home/me/demo"] });
      if (p === "/api/workspace/validate") return json(res, 200, { ok: true, path: q.get("path"), name: path.basename(q.get("path") || ""), isBroad: false, requiresConfirmation: false });
      if (p === "/api/workspace/dialog") return json(res, 200, { supported: false });
      if (p === "/api/workspace/ui-state") return json(res, 200, { state: m === "POST" ? body : {} });
      if (p === "/api/workspace/recent-file") return json(res, 200, { state: { recentFiles: [body.path] } });
      if (p === "/api/workspace/list") return json(res, 200, { items: list(q.get("path") || ""), path: q.get("path") || "" });
      if (p === "/api/workspace/file" && m === "GET") {
        const f = q.get("path");
        if (!files.has(f)) return json(res, 200, { path: f, name: path.basename(f), kind: "missing", reason: "file not found" });
        return json(res, 200, { path: f, name: path.basename(f), kind: "text", content: files.get(f), language: f.endsWith(".md") ? "markdown" : "javascript" });
      }
      if (p === "/api/workspace/file" && m === "PUT") {
        files.set(body.path, body.content);
        return json(res, 200, { ok: true, path: body.path });
      }
      if (p === "/api/workspace/file/info") return files.has(q.get("path")) ? json(res, 200, { path: q.get("path"), name: "", kind: "file" }) : json(res, 400, { error: "no such file" });
      if (p === "/api/workspace/find-files") return json(res, 200, { results: [...files.keys()].filter((f) => f.includes(q.get("q") || "")).map((f) => ({ path: f, name: path.basename(f) })) });
      if (p === "/api/workspace/search") {
        const results = [];
        for (const [f, c] of files) c.split("\n").forEach((line, i) => line.includes(body.query) && results.push({ path: f, line: i + 1, column: line.indexOf(body.query) + 1, preview: line, matchText: body.query }));
        return json(res, 200, { results, filesScanned: files.size });
      }
      if (p === "/api/workspace/git/status") return json(res, 200, { gitAvailable: true, entries: [], repos: [{ path: "", name: workspace.name, branch: "main", head: "abc1234", gitAvailable: true, entries: [...changes.values()].some((c) => c.kept) ? [{ path: "notes.txt", x: "?", y: "?", category: "untracked" }] : [{ path: "README.md", x: " ", y: "M", category: "unstaged" }] }], head: "abc1234", reviewFingerprint: "f00d", mergeInProgress: false, unmerged: null });
      if (p === "/api/workspace/git/sides") return json(res, 200, { path: q.get("path"), category: q.get("category"), repo: "", before: "# Demo project\n", after: files.get(q.get("path")) ?? "", language: "markdown" });
      if (p === "/api/workspace/git/commit") return json(res, 200, { commit: "def5678", output: "[main def5678] " + body.message, tag: "" });
      if (p === "/api/workspace/git/suggest-commit") return json(res, 200, { message: "docs: update readme", paths: ["README.md"], stat: "", tags: { patch: "v0.0.1", minor: "v0.1.0", major: "v1.0.0" } });
      if (p === "/api/workspace/git/release-info") return json(res, 200, { hasTags: false, latest: "", recommendedBump: "minor", tags: { patch: "v0.0.1.2601010000", minor: "v0.1.0.2601010000", major: "v1.0.0.2601010000" } });
      if (p === "/api/workspace/source-tree") return json(res, 200, { session: {}, kind: "git", lastReviewHead: "", lastReviewFingerprint: "" });
      if (p === "/api/agents" && m === "GET") return json(res, 200, { agents });
      if (p === "/api/agents" && m === "POST") {
        if (!String(body.name || "").trim()) return json(res, 400, { error: "agent name is required" });
        const a = { id: body.id || id(), name: body.name, kind: body.kind || "api", baseUrl: body.baseUrl, model: body.model, hasKey: !!body.apiKey, hasAPIKey: !!body.apiKey, maskedAPIKey: body.apiKey ? "sk-••••abcd" : undefined, isDefault: agents.length === 0, createdAt: now() };
        agents.push(a);
        return json(res, 200, a);
      }
      if (/^\/api\/agents\/[^/]+\/test$/.test(p)) return json(res, 200, { ok: true });
      if (p === "/api/sessions" && m === "GET") return json(res, 200, { sessions: [...sessions.values()] });
      if (p === "/api/sessions" && m === "POST") {
        const s = { id: id(), createdAt: now(), updatedAt: now(), goal: body.goal, status: "created", messages: [], steps: [], artifacts: [], testResults: [], jobs: [] };
        sessions.set(s.id, s);
        return json(res, 201, s);
      }
      if (sm) {
        const s = sessions.get(decodeURIComponent(sm[1]));
        const rest = sm[2] || "";
        if (!s) return json(res, 404, { error: "thread not found" });
        if (rest === "" && m === "GET") return json(res, 200, { session: s, docs: { "goal.md": `# Goal\n\n${s.goal}\n` }, loopRunning: false, loopStale: false });
        if (rest === "/jobs" && m === "POST") {
          const j = { id: id(), kind: body.kind || "chat", status: "queued", text: body.text, mode: body.mode, createdAt: now() };
          s.jobs.push(j);
          return json(res, 200, { job: j, jobs: s.jobs, activeJobs: activeJobs(s) });
        }
        if (rest === "/jobs" && m === "GET") return json(res, 200, { jobs: s.jobs, activeJobs: activeJobs(s), session: s });
        if (rest === "/jobs/claim") {
          if (s.jobs.some((j) => j.status === "running")) return json(res, 409, { code: "job_running", error: "a job is already running for this session" });
          const j = s.jobs.find((x) => x.status === "queued");
          if (j) j.status = "running";
          return json(res, 200, { job: j ?? null });
        }
        const cm = /^\/jobs\/([^/]+)\/complete$/.exec(rest);
        if (cm) {
          const j = s.jobs.find((x) => x.id === cm[1]);
          if (!j || j.status !== "running") return json(res, 400, { error: "job is not running" });
          j.status = body.status || "done";
          return json(res, 200, { job: j, activeJobs: activeJobs(s) });
        }
        if (rest === "/jobs/recover" || rest === "/jobs/cancel-queued" || rest === "/jobs/drain") return json(res, 200, { activeJobs: activeJobs(s) });
        if (rest === "/events") {
          res.writeHead(200, { "Content-Type": "text/event-stream" });
          res.write(`event: snapshot\ndata: ${JSON.stringify({ session: s, loopRunning: false, loopStale: false, agentLabel: "", agentRunning: false, events: [], at: now() })}\n\n`);
          const t = setInterval(() => res.write(`event: heartbeat\ndata: {"at":"${now()}"}\n\n`), 12000);
          req.on("close", () => clearInterval(t));
          return;
        }
        if (rest === "/changes") return json(res, 200, { changes: changes.get(s.id) ? [changes.get(s.id)] : [] });
        if (rest === "/changes/keep-all") {
          const c = changes.get(s.id);
          if (c) {
            c.status = "kept";
            c.kept = true;
            for (const f of c.files) files.set(f.path, f.after);
          }
          return json(res, 200, { changes: c ? [c] : [] });
        }
        if (rest === "/activity") return json(res, 200, { events: [{ id: "e1", sessionId: s.id, timestamp: now(), kind: "file", title: "Read README.md", status: "success", files: ["README.md"] }], markdown: "" });
        if (rest === "/docs") return json(res, 200, { docs: [{ name: "goal.md", content: `# Goal\n\n${s.goal}\n` }] });
        if (rest === "/files") return json(res, 200, { files: [{ name: "goal.md", size: 40 }, { name: "session.json", size: 900 }] });
        if (rest === "/docs/status") return json(res, 200, { gitAvailable: true, status: "?? .quendal/sessions/" });
        return json(res, 404, { error: "not in the mock" });
      }
      if (p === "/api/chat/stream") {
        const last = body.messages?.[body.messages.length - 1]?.content ?? "";
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        const send = (ev, data) => res.write(`event: ${ev}\ndata: ${JSON.stringify(data)}\n\n`);
        send("status", { phase: "thinking", verb: "Thought", detail: "", label: "Thinking…" });
        const sess = sessions.get(body.sessionId);
        const finish = (text, steps = []) => {
          sess?.messages.push({ role: "user", content: last, at: now() }, { role: "assistant", content: text, at: now(), toolSteps: steps });
          send("done", { message: text, toolSteps: steps, sessionId: body.sessionId, agent: "Mock", model: "mock" });
          res.end();
        };
        if (/git status/i.test(last)) {
          const aid = id();
          approvals.set(aid, (decision) => {
            const step = { tool: "run_command", ok: decision !== "reject", path: "", preview: "exit code: 0" };
            send("tool", step);
            finish(decision === "reject" ? "You rejected it." : "The command ran.", [step]);
          });
          send("status", { phase: "working", verb: "Ran", detail: "git status", label: "Ran git status" });
          send("command_approval", { id: aid, command: "git status --short", destructive: false });
          return;
        }
        if (/notes\.txt/i.test(last)) {
          changes.set(body.sessionId, { id: id(), sessionId: body.sessionId, createdAt: now(), status: "pending", files: [{ path: "notes.txt", changeType: "created", after: "kept by the browser test\n", diff: "+ kept by the browser test\n+ \n" }] });
          const step = { tool: "propose_change", ok: true, path: "notes.txt", preview: "notes.txt (created)" };
          send("tool", step);
          return finish("I proposed notes.txt.", [step]);
        }
        const words = "Hello from the **fake** model.".split(" ");
        let i = 0;
        const t = setInterval(() => {
          if (i < words.length) send("delta", { text: (i ? " " : "") + words[i++] });
          else {
            clearInterval(t);
            finish(words.join(" "));
          }
        }, 40);
        return;
      }
      if (p === "/api/commands/approve") {
        const fn = approvals.get(body.id);
        if (!fn) return json(res, 404, { error: "approval request not found or already resolved" });
        approvals.delete(body.id);
        fn(body.decision);
        return json(res, 200, { status: "ok" });
      }
      // Only this page's own streams ask here.
      if (p === "/api/commands/pending") return json(res, 200, { pending: [] });
      if (p === "/api/commands/quick") return json(res, 200, { commands: [{ id: "git-status", label: "git status", command: "git", args: ["status"] }] });
      if (p === "/api/commands/allowed") return json(res, 200, { commands: ["go", "npm", "pnpm", "yarn", "make", "git", "python3", "cargo"] });
      if (p === "/api/commands/run")
        return json(res, 200, { id: id(), command: body.command, args: body.args, cwd: workspace.path, exitCode: 0, stdout: body.command === "git" ? "git version 2.39.5\n" : "", stderr: "", startedAt: now(), finishedAt: now(), timedOut: false });
      if (p === "/api/tests/discover") return json(res, 200, { commands: [], testFileCount: 0, hasTests: false });
      if (p === "/api/localenv") return json(res, 200, { vars: [{ key: "API_URL", value: "http://localhost:3000", secret: false, enabled: true, hasValue: true }, { key: "API_TOKEN", value: "••••", secret: true, enabled: true, hasValue: true }] });
      if (p === "/api/power") return json(res, 200, { platform: "linux", pluggedIn: true, source: "AC Power" });
      if (p === "/api/awake") return json(res, 200, { supported: false, enabled: false, reason: "keep-awake is not supported on this platform" });
      if (p === "/api/resources")
        return json(res, 200, { snapshot: { os: "linux", arch: "amd64", logicalCpus: 8, cpuPercent: 12, memoryTotalBytes: 16e9, memoryUsedBytes: 6e9, memoryAvailableBytes: 10e9, diskTotalBytes: 5e11, diskUsedBytes: 2e11, diskAvailableBytes: 3e11, modelsBytes: 0, workspaceBytes: 2e5, appDataBytes: 1e4 }, limits: { profile: "balanced", maxParallelLoops: 1, maxCpuPercent: 85, maxMemoryPercent: 85, llamaThreads: 0, maxContextSize: 8192, maxModelStorageGb: 50, maxCommandConcurrent: 1, blockLoopsOnBattery: true }, pressure: [], recommendedProfile: "balanced", llamaRunning: false, llamaModelPath: "" });
      if (p === "/api/token-usage") return json(res, 200, { group: q.get("group") || "day", totalTokens: 120, promptTokens: 100, completionTokens: 20, requests: 1, rows: [{ period: "2026-12-14", requests: 1, promptTokens: 100, completionTokens: 20, totalTokens: 120 }] });
      if (p.startsWith("/api/") && m !== "GET") return json(res, 404, { error: "not in the mock" });
      // Static files, else the index page.
      const rel = p.replace(/^\/+/, "");
      const file = path.join(distDir, rel);
      if (rel && !rel.split("/").some((s) => s === ".." || s === ".") && fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
        return fs.createReadStream(file).pipe(res);
      }
      res.writeHead(200, { "Content-Type": TYPES[".html"] });
      fs.createReadStream(path.join(distDir, "index.html")).pipe(res);
    } catch (e) {
      json(res, 500, { error: String(e) });
    }
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve({ server, files, close: () => new Promise((r) => server.close(r)) })));
}

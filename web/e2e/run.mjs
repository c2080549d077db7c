#!/usr/bin/env node
// Browser tests of the front-end against the real backend.
//
//   QD_E2E_BACKEND=/path/to/quendal-desktop \
//   QD_E2E_FAKE_MODEL=/path/to/fake-model-server \
//   node web/e2e/run.mjs            (or: cd web && npm run e2e)
//
// Optional: QD_E2E_CHROMIUM (default /usr/bin/chromium), QD_E2E_OUT (default
// web/e2e-out), QD_E2E_ONLY (a pattern: only the steps it names, besides the
// required ones; the later of them may need what earlier steps set up). Without chromium it says why and exits 0. Without the
// binaries or the built page it does the same, unless `--strict` is given
// (scripts/test.sh): then that is a failure, as is any failed scenario.
// `node e2e/run.mjs --static` drives the built page against a small mock API
// instead (a smoke test of the harness and the build).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { CHROMIUM } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, "..");
const outDir = path.resolve(process.env.QD_E2E_OUT || path.join(webDir, "e2e-out"));
const isStatic = process.argv.includes("--static");
const strict = process.argv.includes("--strict");

function skip(why) {
  console.log(`e2e: skipped — ${why}`);
  process.exit(0);
}

// Something the run needs is missing: a skip, or a failure when strict.
function missing(why) {
  if (!strict) skip(why);
  console.log(`e2e: FAILED — ${why}`);
  process.exit(1);
}

if (!fs.existsSync(CHROMIUM)) skip(`no browser at ${CHROMIUM} (apt-get install chromium)`);
if (!fs.existsSync(path.join(webDir, "dist", "index.html"))) missing("web/dist is not built (scripts/build-web.sh)");
fs.mkdirSync(outDir, { recursive: true });
// Screenshots of an earlier run would pass for this one's.
for (const f of fs.readdirSync(outDir)) if (f.endsWith(".png")) fs.rmSync(path.join(outDir, f));

let ok;
if (isStatic) {
  const { runStatic } = await import("./static.mjs");
  ok = await runStatic({ webDir, outDir });
} else {
  const backend = process.env.QD_E2E_BACKEND && path.resolve(process.env.QD_E2E_BACKEND);
  const fakeModel = process.env.QD_E2E_FAKE_MODEL && path.resolve(process.env.QD_E2E_FAKE_MODEL);
  if (!backend || !fs.existsSync(backend)) missing("QD_E2E_BACKEND does not name the quendal-desktop binary");
  if (!fakeModel || !fs.existsSync(fakeModel)) missing("QD_E2E_FAKE_MODEL does not name the fake-model-server binary");
  const { runScenarios } = await import("./scenarios.mjs");
  ok = await runScenarios({ backend, fakeModel, outDir });
}
console.log(`e2e: screenshots and logs in ${outDir}`);
process.exit(ok ? 0 : 1);

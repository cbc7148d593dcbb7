// The desktop route in Chromium for the front-end tests: the built front end
// served from its build folder under a name of its own (nothing else is
// reachable), with stand-ins of the shell's bridge injected before the page
// runs, numbered steps that report and go on, screenshots in both themes, and
// a last step that fails on any script error. Each test passes its stand-ins
// and its steps; the command line is --dist, --out and --modules.
import assert from "node:assert/strict";
import { readFileSync, mkdirSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
const types = { html: "text/html", js: "text/javascript", css: "text/css", svg: "image/svg+xml" };

// Runs `body({ page, step, shots, outDir })` and exits with the outcome;
// `browserArgs` are further Chromium switches.
export async function runDesktopRoute({ profilePrefix, scripts, body, browserArgs = [] }) {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
  );
  const require = createRequire(path.join(path.resolve(args.modules), "noop.js"));
  const { chromium } = require("playwright-core");
  const dist = path.resolve(args.dist);
  const outDir = path.resolve(args.out);
  mkdirSync(outDir, { recursive: true });
  let passed = 0;
  let failed = 0;
  const step = async (name, run) => {
    try {
      await run();
      passed++;
      console.log(`[ OK ] ${name}`);
    } catch (e) {
      failed++;
      console.log(`[FAIL] ${name}: ${e?.stack ?? e}`);
    }
  };
  const profile = mkdtempSync(path.join(os.tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...browserArgs],
    viewport: { width: 1280, height: 800 },
  });
  try {
    // The page's files come from the build folder; nothing else is reachable.
    await context.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.host !== "quaverlin.test") return route.abort();
      const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
      const file = path.join(dist, rel);
      if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, contentType: types[rel.split(".").pop()] ?? "application/octet-stream", body: readFileSync(file) });
    });
    for (const script of scripts) await context.addInitScript({ path: path.join(here, script) });
    // A failing step gives up soon enough for the run to clean up within its time limit.
    context.setDefaultTimeout(10000);
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const setTheme = async (theme) => {
      const current = await page.evaluate(() => document.documentElement.dataset.theme);
      if (current !== theme) await page.getByRole("button", { name: `Switch to ${theme} theme` }).dispatchEvent("click");
    };
    const shots = async (name) => {
      for (const theme of ["dark", "light"]) {
        await setTheme(theme);
        await page.waitForTimeout(100);
        await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`) });
      }
      await setTheme("dark");
    };
    await body({ page, step, shots, outDir });
    await step("no script error", async () => assert.deepEqual(errors, []));
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// The core's state events for the agent of the session titled `title`, in order.
export function tellAgentStates(page, title, ...states) {
  return page.evaluate(
    ({ title, states }) => {
      const s = window.__fakeCore.sessions.find((x) => x.title === title);
      for (const state of states) window.__fakeCore.emit("session:state_changed", { sessionId: s.id, state });
    },
    { title, states },
  );
}

// Changes sections of the stand-in core's settings and tells the window, then
// waits until it has read them again: `fake` names the test's stand-in
// (`window[fake].configReads` counts the reads).
export async function changeSettingsOf(page, fake, change) {
  const before = await page.evaluate((fake) => window[fake].configReads, fake);
  await page.evaluate((change) => {
    const state = window.__fakeCore;
    for (const [section, values] of Object.entries(change)) state.config = { ...state.config, [section]: { ...state.config[section], ...values } };
    state.emit("settings:portable_config_updated", null);
  }, change);
  await page.waitForFunction(({ fake, n }) => window[fake].configReads > n, { fake, n: before });
}

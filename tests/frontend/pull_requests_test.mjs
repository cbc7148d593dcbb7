// The pull-request views through the desktop route: the built front end in
// Chromium with a stand-in of the shell's bridge (fake_forge_core.js) that
// answers the forge commands from memory. It lists a project's pull requests
// with their checks, filters them by state, opens one's review view and goes
// through its conversation, files and checks (a log's tail on demand), and
// shows a failed load in the core's words. Screenshots go to the output folder.
//   node pull_requests_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { readFileSync, mkdirSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const require = createRequire(path.join(path.resolve(args.modules), "noop.js"));
const { chromium } = require("playwright-core");
const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(args.dist);
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });

const types = { html: "text/html", js: "text/javascript", css: "text/css", svg: "image/svg+xml" };
let passed = 0;
let failed = 0;
async function step(name, body) {
  try {
    await body();
    passed++;
    console.log(`[ OK ] ${name}`);
  } catch (e) {
    failed++;
    console.log(`[FAIL] ${name}: ${e?.stack ?? e}`);
  }
}

const profile = mkdtempSync(path.join(os.tmpdir(), "quaverlin-pull-requests-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  viewport: { width: 1280, height: 800 },
});
try {
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.host !== "quaverlin.test") return route.abort();
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.join(dist, rel);
    if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: types[rel.split(".").pop()] ?? "application/octet-stream", body: readFileSync(file) });
  });
  await context.addInitScript({ path: path.join(here, "fake_forge_core.js") });
  context.setDefaultTimeout(10000);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const shots = async (name) => {
    for (const theme of ["dark", "light"]) {
      const current = await page.evaluate(() => document.documentElement.dataset.theme);
      if (current !== theme) await page.getByRole("button", { name: `Switch to ${theme} theme` }).dispatchEvent("click");
      await page.waitForTimeout(100);
      await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`) });
    }
  };
  await page.goto("http://quaverlin.test/", { waitUntil: "load" });

  await step("the project's open pull requests are listed with their checks", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    const rows = page.getByTestId("pr-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    await rows.filter({ hasText: "#12" }).getByRole("img", { name: "Checks failing" }).waitFor();
    await rows.filter({ hasText: "#11" }).getByRole("img", { name: "Checks running" }).waitFor();
    assert.match(await rows.filter({ hasText: "#11" }).innerText(), /draft/);
    await shots("pull-requests");
  });

  await step("the state filter lists the closed ones", async () => {
    await page.getByLabel("Pull request state").selectOption("closed");
    await page.getByTestId("pr-row").filter({ hasText: "Old work" }).waitFor();
    assert.equal(await page.getByTestId("pr-row").count(), 1);
    assert.match(await page.getByTestId("pr-row").innerText(), /merged/);
    await page.getByLabel("Pull request state").selectOption("open");
    await page.getByTestId("pr-row").filter({ hasText: "#12" }).waitFor();
  });

  await step("the review view shows the conversation with each thread's state", async () => {
    await page.getByTestId("pr-row").filter({ hasText: "#12" }).click();
    const review = page.getByTestId("pr-review");
    await review.waitFor();
    assert.match(await review.innerText(), /alice wants to merge topic-12 into main/);
    const threads = review.getByTestId("review-thread");
    assert.equal(await threads.count(), 2);
    assert.match(await threads.nth(0).innerText(), /Ready for review[\s\S]*src\/app.js:2[\s\S]*Say hello/);
    assert.match(await threads.nth(1).innerText(), /Completed[\s\S]*outdated/);
    await shots("pull-request-conversation");
  });

  await step("the files tab shows each diff with its threads at their lines", async () => {
    await page.getByRole("tab", { name: /Files/ }).click();
    const file = page.getByTestId("pr-file").first();
    await file.waitFor();
    assert.match(await file.innerText(), /src\/app.js/);
    await file.locator(".diff-line.add").first().waitFor();
    assert.equal(await file.locator(".diff-line.add").count(), 3);
    assert.match(await file.innerText(), /line 2[\s\S]*Say hello to the world too/);
    await shots("pull-request-files");
  });

  await step("the checks tab shows each check and a log's tail on demand", async () => {
    await page.getByRole("tab", { name: /Checks/ }).click();
    const failing = page.getByTestId("check-row").filter({ hasText: "test" });
    await failing.waitFor();
    await failing.getByRole("button", { name: "Show log" }).click();
    const tail = failing.getByTestId("log-tail");
    await tail.waitFor();
    const text = await tail.innerText();
    assert.ok(text.startsWith("[... truncated, showing last 200 of 250 lines ...]"), text.slice(0, 80));
    assert.ok(text.trim().endsWith("step 250"));
    await shots("pull-request-checks");
    await page.keyboard.press("Escape");
    await page.getByTestId("pr-review").waitFor({ state: "detached" });
  });

  await step("a review view that cannot load says why in the core's words", async () => {
    await page.getByTestId("pr-row").filter({ hasText: "#11" }).click();
    await page.getByRole("alert").filter({ hasText: "GitHub error: Resource not accessible by integration (403)" }).waitFor();
    await page.keyboard.press("Escape");
  });

  await step("on a phone the list still reads", async () => {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.getByTestId("pull-requests").waitFor();
    await page.screenshot({ path: path.join(outDir, "pull-requests-phone.png") });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step("a session's head shows its pull request and state", async () => {
    await page.getByTestId("session-row").filter({ hasText: "Greeting work" }).click();
    const chip = page.getByTestId("session-pr");
    await chip.waitFor();
    assert.equal((await chip.innerText()).trim(), "#9 merged");
    assert.equal(await chip.getAttribute("href"), "https://github.com/team/demo/pull/9");
  });

  await step("no script error", async () => assert.deepEqual(errors, []));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

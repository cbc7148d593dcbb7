// The sharing views through the desktop route, with the stand-in bridge
// (fake_core.js) and its sharing commands (fake_sharing.js): the host shares
// a session, sees the guest join, lets it write and kicks it; a guest joins
// with the share link, sees the host's terminal read-only until allowed,
// then types into it; the screenshots go to the output folder.
//   node sharing_test.mjs --dist <folder> --out <folder> --modules <node_modules>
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

const profile = mkdtempSync(path.join(os.tmpdir(), "quaverlin-sharing-"));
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
  await context.addInitScript({ path: path.join(here, "fake_sharing.js") });
  await context.addInitScript({ path: path.join(here, "fake_core.js") });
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
  const calls = (name) => page.evaluate((n) => window.__fakeSharing.calls.filter((c) => c.name === n), name);

  await page.goto("http://quaverlin.test/", { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();
  await page.getByTestId("project-row").first().click();
  await page.getByTestId("new-session").click();
  await page.getByTestId("create-session").click();
  await page.locator(".session-view").waitFor();

  await step("sharing without a sign-in says so and shares nothing", async () => {
    await page.getByTestId("share-open").click();
    await page.getByTestId("share-start").click();
    await page.locator(".error-line", { hasText: "Sign in to share sessions" }).waitFor();
    assert.deepEqual(await calls("share_session"), []);
    await page.keyboard.press("Escape");
  });

  await step("the host shares: code, token and link once, then the guest with its switch", async () => {
    await page.evaluate(() => {
      window.__QUAVERLIN_AUTH__ = { token: async () => "host-jwt" };
    });
    const shown = await page.evaluate(() => window.__fakeSharing.visible.at(-1));
    assert.equal(shown.visible, true, "the shown session takes guests' input");
    await page.getByTestId("share-open").click();
    await page.getByTestId("share-start").click();
    await page.getByTestId("share-code").filter({ hasText: "K7QM-2XPH" }).waitFor();
    await page.getByTestId("share-token").filter({ hasText: "ab".repeat(32) }).waitFor();
    const [shared] = await calls("share_session");
    assert.equal(shared.jwt, "host-jwt");
    const row = page.getByTestId("guest-g1");
    await row.filter({ hasText: "Ada" }).waitFor();
    await row.locator(".chip", { hasText: "asks to write" }).waitFor();
    await row.getByText("Read only").waitFor();
    await shots("40-share-dialog");
    await page.getByTestId("guest-write-g1").check();
    await row.getByText("Can write").waitFor();
    assert.deepEqual((await calls("set_guest_permission")).at(-1), { name: "set_guest_permission", sessionId: shared.sessionId, guestId: "g1", canWrite: true });
    await page.getByTestId("guest-kick-g1").click();
    await page.getByTestId("guest-list").getByText("No guest has joined yet.").waitFor();
    await page.getByTestId("share-stop").click();
    await page.getByTestId("share-start").waitFor();
    assert.equal((await calls("revoke_share")).length, 1);
    await page.keyboard.press("Escape");
  });

  await step("a guest joins with the link and sees the host's terminal, read-only", async () => {
    await page.getByTestId("join-open").click();
    await page.getByTestId("join-link").fill(`quaverlin://share?code=K7QM-2XPH&token=${"ab".repeat(32)}`);
    await page.getByTestId("join-name").fill("Cy");
    await page.getByTestId("join-submit").click();
    await page.getByTestId("guest-view").waitFor();
    const [joined] = await calls("join_shared_session");
    assert.deepEqual(joined, { name: "join_shared_session", inviteCode: "K7QM-2XPH", token: "ab".repeat(32), displayName: "Cy", jwt: "host-jwt" });
    await page.locator(".xterm-rows", { hasText: "hello" }).waitFor();
    await page.getByTestId("guest-mode").filter({ hasText: "Read only" }).waitFor();
    await page.locator(".xterm").click();
    await page.keyboard.type("ls");
    await page.getByTestId("guest-read-only").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__fakeSharing.writes), []);
    await shots("41-guest-view");
  });

  await step("once the host allows it the guest types into the host's terminal", async () => {
    await page.evaluate(() => window.__fakeSharing.allow());
    await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
    await page.locator(".xterm").click();
    await page.keyboard.type("pwd");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__fakeSharing.writes.map((w) => w.text).join("") === "pwd\r");
    const writes = await page.evaluate(() => window.__fakeSharing.writes);
    assert.equal(writes.at(-1).submitted, true);
  });

  await step("the end of the share shows, and leaving returns to the workspace", async () => {
    await page.evaluate(() => window.__fakeSharing.end());
    await page.getByTestId("guest-ended").waitFor();
    await page.getByTestId("guest-leave").click();
    await page.getByTestId("guest-view").waitFor({ state: "detached" });
    assert.equal((await calls("leave_shared_session")).length, 1);
  });

  await step("on a phone the guest view keeps its terminal and its actions", async () => {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.getByTestId("join-open").click();
    await page.getByTestId("join-link").fill(`K7QM-2XPH ${"ab".repeat(32)}`);
    await page.getByTestId("join-submit").click();
    await page.getByTestId("guest-leave").waitFor();
    await page.locator(".xterm-rows", { hasText: "hello" }).waitFor();
    await page.screenshot({ path: path.join(outDir, "42-guest-view-phone-dark.png") });
  });

  await step("no script error", async () => assert.deepEqual(errors, []));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

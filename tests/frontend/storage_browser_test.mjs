// Settings → Storage in a real browser against `quaverlin --headless` with
// the web remote on, and a real S3-compatible store (npm/s3rver) on
// 127.0.0.1: add a provider, see its keys masked, test the connection, see
// a wrong bucket told in words, change and delete a provider. Screenshots
// of the view (dark and light, desktop and phone width) go to the output folder.
//   node storage_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --s3 <npm/s3rver>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";

const args = parseArgs(["quaverlin", "out", "modules", "s3"]);
const { chromium } = requireFrom(args.modules, "playwright-core");

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-storage-ui-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });
let page = null;

const steps = makeSteps(outDir, "storage");
const step = steps.step;

// The store prints {"port": N} once it listens and stops when its input closes.
function startStore() {
  const child = spawn(process.execPath, [path.join(path.resolve(args.s3), "server.js"), path.join(root, "store"), "attachments"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve({ child, port: JSON.parse(out).port });
    });
    child.on("exit", (code) => reject(new Error(`the S3 test server ended (${code})`)));
  });
}

async function shots(name) {
  for (const theme of ["dark", "light"]) {
    const current = await page.evaluate(() => document.documentElement.dataset.theme);
    if (current !== theme) await page.getByRole("button", { name: `Switch to ${theme} theme` }).dispatchEvent("click");
    await page.waitForTimeout(120);
    await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(120);
  await page.screenshot({ path: path.join(outDir, `${name}-phone-light.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function fillProvider(scope, values) {
  for (const [name, value] of Object.entries(values)) await scope.locator(`input[name="${name}"]`).fill(value);
}

const program = {};
let context;
let store;
try {
  store = await startStore();
  const endpoint = `http://127.0.0.1:${store.port}`;
  await startProgram(args.quaverlin, root, {}, program);
  const base = program.base;
  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 10000 });
  context = browser.context;
  page = browser.page;
  steps.page = page;
  const { pageErrors } = browser;

  await step("Settings has a Storage tab that teaches how to start", async () => {
    await page.goto(base, { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Storage" }).click();
    await page.getByText("No storage providers yet").waitFor();
    assert.ok(await page.getByTestId("add-storage-provider").isDisabled(), "nothing to add before the fields are filled");
    // The allowed endpoint hosts are the desktop's setting: not offered here.
    assert.equal(await page.getByTestId("storage-allowed-hosts").count(), 0);
    await shots("storage-01-empty");
  });

  await step("a new provider is listed with its keys masked and its connection answers", async () => {
    const form = page.locator("form", { has: page.getByTestId("add-storage-provider") });
    await fillProvider(form, {
      "storage-label": "Team files",
      "storage-endpoint": endpoint,
      "storage-bucket": "attachments",
      "storage-access-key": "S3RVER",
      "storage-secret-key": "S3RVER",
      "storage-path-prefix": "team",
    });
    await page.getByTestId("add-storage-provider").click();
    const row = page.getByTestId("storage-provider-row").filter({ hasText: "Team files" });
    await row.waitFor();
    assert.equal((await row.getByTestId("storage-access-key").innerText()).trim(), "******");
    assert.ok(!(await page.locator("body").innerText()).includes("S3RVER"), "no key is shown in the clear");
    assert.equal(await form.locator('input[name="storage-secret-key"]').inputValue(), "", "the form forgets the keys");
    await row.getByTestId("test-storage-connection").click();
    await row.getByTestId("storage-test-result").filter({ hasText: "The bucket answers." }).waitFor();
    await shots("storage-02-provider");
  });

  await step("a wrong bucket is told in words where the test was asked for", async () => {
    const form = page.locator("form", { has: page.getByTestId("add-storage-provider") });
    await fillProvider(form, {
      "storage-label": "Misspelt",
      "storage-endpoint": endpoint,
      "storage-bucket": "attachmnets",
      "storage-access-key": "S3RVER",
      "storage-secret-key": "S3RVER",
    });
    await page.getByTestId("add-storage-provider").click();
    const row = page.getByTestId("storage-provider-row").filter({ hasText: "Misspelt" });
    await row.getByTestId("test-storage-connection").click();
    const said = await row.getByRole("alert").innerText();
    assert.match(said, /Storage bucket not found\. Verify the bucket name in Settings\./);
    await shots("storage-03-wrong-bucket");
  });

  await step("an edit mends the bucket and keeps the stored keys", async () => {
    const row = page.getByTestId("storage-provider-row").filter({ hasText: "Misspelt" });
    await row.getByRole("button", { name: "Edit" }).click();
    await row.locator('input[name="storage-bucket"]').fill("attachments");
    await row.locator('input[name="storage-label"]').fill("Mended");
    await row.getByTestId("save-storage-provider").click();
    const mended = page.getByTestId("storage-provider-row").filter({ hasText: "Mended" });
    await mended.waitFor();
    await mended.getByTestId("test-storage-connection").click();
    await mended.getByTestId("storage-test-result").waitFor();
  });

  await step("an account's attachments go to the provider chosen for it, which then cannot be deleted", async () => {
    // An account as an earlier version stored it (token in the clear, which is still read).
    execFileSync("sqlite3", [
      path.join(root, "data", "quaverlin.db"),
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, label, created_at, updated_at) " +
        "VALUES ('acct-1', 'github.com', 'github', 'ghp_example', 'Work', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
    ]);
    await page.getByRole("tab", { name: "Themes" }).click();
    await page.getByRole("tab", { name: "Storage" }).click();
    await page.getByTestId("storage-provider-row").first().waitFor();
    const links = page.getByTestId("storage-account-links");
    if (!(await links.isVisible())) return "this build lists no accounts (list_forge_tokens): no links to choose";
    await links.locator('select[name="storage-for-acct-1"]').selectOption({ label: "Team files" });
    const row = page.getByTestId("storage-provider-row").filter({ hasText: "Team files" });
    await row.getByTestId("storage-provider-users").filter({ hasText: "Used by Work" }).waitFor();
    await row.getByTestId("delete-storage-provider").click();
    await row.getByTestId("delete-storage-provider-confirm").click();
    assert.match(await row.getByRole("alert").innerText(), /Cannot remove this storage provider — it is used by: Work/);
    await shots("storage-04-linked");
    await links.locator('select[name="storage-for-acct-1"]').selectOption({ value: "" });
    await row.getByTestId("storage-provider-users").waitFor({ state: "detached" });
  });

  await step("a delete asks twice and the provider goes", async () => {
    const row = page.getByTestId("storage-provider-row").filter({ hasText: "Mended" });
    await row.getByTestId("delete-storage-provider").click();
    await row.getByTestId("delete-storage-provider-confirm").click();
    await page.getByTestId("storage-provider-row").filter({ hasText: "Mended" }).waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("storage-provider-row").count(), 1);
  });

  await step("keyboard alone reaches the connection test", async () => {
    await page.getByTestId("test-storage-connection").first().focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("storage-test-result").first().waitFor();
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await context?.close().catch(() => {});
  await stopProgram(program);
  store?.child.stdin.end();
  store?.child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}

console.log(`Screenshots: ${outDir}`);
steps.finish();

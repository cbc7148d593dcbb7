// Settings → Accounts in a real browser against `quaverlin --headless` with
// the web remote on, and a GitHub Enterprise host served over HTTPS on
// 127.0.0.1 with a certificate of the test's own (the program trusts it
// through SSL_CERT_FILE). A user connects an account with a token (a bad
// token is refused in the core's words), sees it masked with its scopes,
// picks one of its repositories in the add-project dialog, replaces its
// token, and deletes it.
//   node accounts_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";
import { makeCertificate } from "./local_servers.mjs";

const args = parseArgs(["quaverlin", "out", "modules"]);
const { chromium } = requireFrom(args.modules, "playwright-core");

const GOOD = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
const SECOND = "ghp_replacement000000000000000000000QQzz";

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-accounts-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });

const steps = makeSteps(outDir, "accounts");
const step = steps.step;

// The forge: a user for a known token, one repository, scopes in the header.
function startForge(tls) {
  const seen = [];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization });
    // The account service refuses every refresh token.
    if (req.url.startsWith("/api/oauth/refresh/")) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: "invalid_grant" }));
      return;
    }
    const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    if (token !== GOOD && token !== SECOND) {
      res.writeHead(401, { "content-type": "application/json" });
      res.end(JSON.stringify({ message: "Bad credentials" }));
      return;
    }
    const url = new URL(req.url, "https://127.0.0.1");
    res.setHeader("content-type", "application/json");
    if (url.pathname === "/api/v3/user") {
      res.setHeader("x-oauth-scopes", token === GOOD ? "repo, read:org" : "read:org");
      res.end(JSON.stringify({ login: "octo" }));
    } else if (url.pathname === "/api/v3/user/repos") {
      res.end(JSON.stringify([{ full_name: "octo/widget", name: "widget", clone_url: "https://127.0.0.1/octo/widget.git", description: "A widget", default_branch: "main", private: true, updated_at: "2026-03-01T10:00:00Z", owner: { login: "octo" } }]));
    } else {
      res.writeHead(404);
      res.end("{}");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, seen })));
}

const program = {};
let context;
let forge;
try {
  const tls = makeCertificate(root, "forge", "127.0.0.1");
  forge = await startForge(tls);
  const host = `127.0.0.1:${forge.port}`;
  await startProgram(args.quaverlin, root, { SSL_CERT_FILE: tls.certFile, QUAVERLIN_ACCOUNT_SERVICE_URL: `https://${host}` }, program);
  const base = program.base;

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 10000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  // The commands the page sends to the core, as their frames carry them.
  const sent = [];
  page.on("websocket", (ws) => ws.on("framesent", (frame) => sent.push(String(frame.payload))));
  const deletes = () => sent.filter((text) => text.includes('"command":"delete_forge_token"')).length;
  await page.goto(base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor({ timeout: 10000 });

  await step("Settings show Accounts, empty at first", async () => {
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Accounts" }).click();
    await page.getByText("No accounts yet").waitFor();
    await page.screenshot({ path: path.join(outDir, "accounts-01-empty.png") });
  });

  await step("a token the forge refuses is not saved, and the core says why", async () => {
    await page.locator('input[name="account-host"]').fill(host);
    await page.locator('input[name="account-token"]').fill("ghp_wrong");
    await page.getByTestId("connect-submit").click();
    await page.locator(".accounts-view .error-line", { hasText: "GitHub error: Bad credentials (401)" }).waitFor();
    assert.equal(await page.getByTestId("account-row").count(), 0);
  });

  await step("a good token is checked, saved, shown masked with its scopes", async () => {
    await page.locator('input[name="account-label"]').fill("Work");
    await page.locator('input[name="account-token"]').fill(GOOD);
    await page.getByTestId("connect-submit").click();
    const row = page.getByTestId("account-row");
    await row.waitFor();
    assert.equal((await row.getByTestId("account-token").innerText()).trim(), "ghp_********8B4a");
    assert.match(await row.innerText(), /\bocto\b/, "the User column shows the login the check learned");
    await row.getByTestId("account-scopes").filter({ hasText: "repo, read:org" }).waitFor();
    assert.equal(await row.getByTestId("scope-warning").count(), 0);
    assert.ok(!(await page.content()).includes(GOOD), "the token never reaches the page");
    await page.screenshot({ path: path.join(outDir, "accounts-02-connected.png") });
  });

  await step("the add-project dialog offers the account's repositories", async () => {
    await page.getByTestId("open-settings").click();
    await page.getByTestId("add-project").click();
    await page.getByTestId("repo-picker").waitFor();
    await page.getByTestId("repo-choice").filter({ hasText: "octo/widget" }).click();
    assert.equal(await page.locator('input[name="clone-url"]').inputValue(), "https://127.0.0.1/octo/widget.git");
    await page.getByRole("tab", { name: "Create new" }).click();
    await page.locator(".dialog [data-testid=account-scopes]").filter({ hasText: "repo" }).waitFor();
    await page.locator('select[name="create-workspace"] option', { hasText: "octo (personal)" }).waitFor({ state: "attached" });
    await page.screenshot({ path: path.join(outDir, "accounts-03-add-project.png") });
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("replacing the token keeps the label; a token without repo scope warns", async () => {
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Accounts" }).click();
    await page.getByTestId("replace-account").click();
    await page.locator('input[name="replace-token"]').fill(SECOND);
    await page.getByTestId("replace-submit").click();
    const row = page.getByTestId("account-row");
    // The new account shows as soon as it is saved, the old one goes once the replace is done.
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll("[data-testid=account-row]");
      return rows.length === 1 && rows[0].textContent.includes("ghp_********QQzz");
    });
    assert.match(await row.innerText(), /Work/);
    await row.getByTestId("scope-warning").waitFor();
    await page.screenshot({ path: path.join(outDir, "accounts-04-replaced.png") });
  });

  await step("deleting the account asks first; once confirmed it empties the list", async () => {
    const row = page.getByTestId("account-row");
    await row.getByTestId("delete-account").click();
    await row.getByTestId("delete-account-confirm").filter({ hasText: `Delete Work (${host})` }).waitFor();
    await page.screenshot({ path: path.join(outDir, "accounts-04b-delete-armed.png") });
    assert.equal(deletes(), 0, "one click deletes nothing");
    await row.getByRole("button", { name: "Keep" }).click();
    await row.getByTestId("delete-account").click();
    await row.getByTestId("delete-account-confirm").click();
    await page.getByText("No accounts yet").waitFor();
    assert.equal(deletes(), 1);
    const verified = forge.seen.filter((r) => r.url === "/api/v3/user");
    assert.ok(verified.every((r) => r.authorization?.startsWith("Bearer ")), "tokens only as bearer tokens, to the forge");
  });

  await step("an account whose token cannot be renewed asks, anywhere in the window, to be connected again", async () => {
    // An OAuth account as an earlier version left it (in plain text), its token long due.
    const stamp = "2020-01-01T00:00:00+00:00";
    execFileSync("sqlite3", [path.join(root, "data", "quaverlin.db"),
      `INSERT INTO forge_tokens (id, hostname, forge_type, token, label, refresh_token, created_at, updated_at) ` +
      `VALUES ('stale', '${host}', 'github', 'old-access', 'Stale', 'old-refresh', '${stamp}', '${stamp}')`]);
    await page.getByRole("tab", { name: "Agents" }).click();
    await page.getByRole("tab", { name: "Accounts" }).click();
    const banner = page.getByTestId("reconnect-banner");
    await banner.filter({ hasText: "Stale needs to be connected again" }).waitFor();
    await page.getByTestId("account-scopes").filter({ hasText: "You may need to reconnect your account in Settings" }).waitFor();
    assert.ok(!(await page.content()).includes("old-refresh"), "no refresh token in the page");
    await page.screenshot({ path: path.join(outDir, "accounts-05-reconnect.png") });
    await page.getByTestId("delete-account").click();
    await page.getByTestId("delete-account-confirm").click();
    await page.getByText("No accounts yet").waitFor();
    await banner.waitFor({ state: "detached" });
    assert.ok(forge.seen.some((r) => r.url === "/api/oauth/refresh/github"), "the renewal was asked for");
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await context?.close().catch(() => {});
  await stopProgram(program);
  forge?.server.close();
  rmSync(root, { recursive: true, force: true });
}
steps.finish();

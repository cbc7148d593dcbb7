// An issue's attachments in a real browser against `quaverlin --headless`
// with the web remote on. The project's tracker is a Jira-shaped site over
// HTTPS on loopback (the program trusts the test's certificate through
// SSL_CERT_FILE). A user opens an issue, attaches a file from the disk, which
// reaches the tracker byte for byte, and deletes an attachment after
// confirming; the list follows the tracker's answers, and a refusal is shown.
// The automatic statuses offer the tracker's own statuses and are kept in
// the project's configuration.
//   node issue_attachments_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, prepare, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";
import { makeCertificate } from "./local_servers.mjs";

const args = parseArgs(["quaverlin", "out", "modules", "ws"]);
const { chromium } = requireFrom(args.modules, "playwright-core");
const WebSocket = requireFrom(args.ws, "ws");

const TOKEN = "jira-api-token";
const EMAIL = "ann@example.com";

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-attachments-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });

const steps = makeSteps(outDir, "attachments");
const step = steps.step;

// Jira's REST API for issue PRJ-1 and its attachments, as far as the views use it.
function startTracker(tls) {
  const seen = [];
  const attachments = [
    { id: "500", filename: "old-screenshot.png", content: "https://acme.example/500", mimeType: "image/png", size: 2048, created: "2026-01-01T00:00:00.000+0000" },
    { id: "501", filename: "locked.log", content: "https://acme.example/501", mimeType: "text/plain", size: 10, created: "2026-01-01T00:00:00.000+0000" },
  ];
  const issue = () => ({
    id: "10001", key: "PRJ-1",
    fields: {
      project: { id: "10000", key: "PRJ" },
      summary: "The login page breaks", status: { name: "To Do", statusCategory: { key: "new" } }, labels: [],
      description: null, created: "2026-01-01T00:00:00.000+0000", updated: "2026-01-02T00:00:00.000+0000",
      creator: { displayName: "Bob" }, comment: { comments: [] }, attachment: attachments,
    },
  });
  const auth = "Basic " + Buffer.from(`${EMAIL}:${TOKEN}`).toString("base64");
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, body, headers: req.headers });
      const send = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(value === undefined ? "" : JSON.stringify(value));
      };
      if (req.headers.authorization !== auth) return send(401, { errorMessages: ["Unauthorized"] });
      const url = new URL(req.url, "https://127.0.0.1");
      if (req.method === "GET" && url.pathname === "/rest/api/3/search/jql") return send(200, { issues: [issue()] });
      if (req.method === "GET" && url.pathname === "/rest/api/3/project/PRJ/statuses") return send(200, [{ statuses: [{ name: "To Do" }, { name: "Done" }] }]);
      if (req.method === "GET" && url.pathname === "/rest/api/3/issue/PRJ-1") return send(200, issue());
      if (req.method === "POST" && url.pathname === "/rest/api/3/issue/PRJ-1/attachments") {
        const type = String(req.headers["content-type"] ?? "");
        const boundary = type.split("boundary=")[1];
        const text = body.toString("latin1");
        const name = text.match(/filename="([^"]*)"/)?.[1] ?? "?";
        const start = text.indexOf("\r\n\r\n") + 4;
        const end = text.indexOf(`\r\n--${boundary}--`);
        const stored = { id: String(600 + attachments.length), filename: name, content: `https://acme.example/${name}`, mimeType: "text/plain", size: end - start, created: "2026-01-03T00:00:00.000+0000" };
        attachments.push(stored);
        return send(200, [stored]);
      }
      const deletion = url.pathname.match(/^\/rest\/api\/3\/attachment\/([^/]+)$/);
      if (req.method === "DELETE" && deletion) {
        if (deletion[1] === "501") return send(403, { errorMessages: ["You do not have permission to delete attachments."] });
        const at = attachments.findIndex((a) => a.id === deletion[1]);
        if (at < 0) return send(404, { errorMessages: ["No such attachment"] });
        attachments.splice(at, 1);
        res.writeHead(204);
        return res.end();
      }
      send(404, { errorMessages: [`no route for ${req.method} ${url.pathname}`] });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, seen })));
}

const program = {};
let context;
let tracker;
let origin;
try {
  const tls = makeCertificate(root, "tracker", "127.0.0.1");
  tracker = await startTracker(tls);
  const host = `127.0.0.1:${tracker.port}`;
  origin = await startGitOrigin(makeOrigin(root));
  await startProgram(args.quaverlin, root, { SSL_CERT_FILE: tls.certFile }, program);
  const base = program.base;

  const [project] = await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["update_project_config", (r) => ({ project_id: r[0].id, config: { issue_tracker: { type: "jira", jira_project_key: "PRJ" } } })],
    ["save_forge_token", { hostname: host, forge_type: "jira", token: TOKEN, label: "Jira", username: EMAIL }],
    ["list_forge_tokens", {}],
    ["set_issue_tracker_token", (r) => ({ project_id: r[0].id, token_id: r[3].find((t) => t.forge_type === "jira").id })],
  ]);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 900 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  await page.goto(base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();
  const detail = page.getByTestId("issue-detail");
  const items = detail.getByTestId("issue-attachment");

  await step("the issue shows its attachments", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("issue-open").filter({ hasText: "The login page breaks" }).click();
    await items.filter({ hasText: "old-screenshot.png" }).waitFor();
    assert.equal(await items.count(), 2);
    assert.match(await items.first().innerText(), /2\.0 KB/);
  });

  await step("a file from the disk is attached and reaches the tracker byte for byte", async () => {
    const file = path.join(root, "trace.txt");
    const bytes = Buffer.from([0x6c, 0x6f, 0x67, 0x00, 0xff, 0x0a]);
    writeFileSync(file, bytes);
    // From the keyboard: the button takes the focus and Enter opens the file chooser.
    // (The locator focuses the button once it is enabled and presses in one
    // action, so a render between the two cannot take the focus away.)
    const add = detail.getByTestId("issue-attachment-add");
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), add.press("Enter")]);
    await chooser.setFiles(file);
    await items.filter({ hasText: "trace.txt" }).waitFor();
    const uploads = tracker.seen.filter((r) => r.method === "POST");
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].headers["x-atlassian-token"], "no-check");
    const body = uploads[0].body;
    const at = body.indexOf(Buffer.from('filename="trace.txt"'));
    assert.ok(at > 0, body.toString("latin1"));
    const start = body.indexOf(Buffer.from("\r\n\r\n"), at) + 4;
    assert.deepEqual(body.subarray(start, start + bytes.length), bytes);
    await page.screenshot({ path: path.join(outDir, "issues-06-attachments.png") });

    // A file past the 10 MiB limit is refused before it is sent.
    const big = path.join(root, "big.bin");
    writeFileSync(big, Buffer.alloc(10 * 1024 * 1024 + 1, 1));
    await detail.locator('input[name="issue-attachment-file"]').setInputFiles(big);
    await detail.getByTestId("issue-attachments").locator(".error-text", { hasText: "big.bin is larger than 10.0 MB" }).waitFor();
    assert.equal(tracker.seen.filter((r) => r.method === "POST").length, 1, "the large file never reaches the tracker");
  });

  await step("an attachment is deleted after confirming, and a refused deletion says why", async () => {
    await items.filter({ hasText: "old-screenshot.png" }).getByTestId("issue-attachment-delete").click();
    assert.equal(tracker.seen.filter((r) => r.method === "DELETE").length, 0, "nothing is deleted before the confirmation");
    await items.filter({ hasText: "old-screenshot.png" }).getByTestId("issue-attachment-confirm").click();
    await items.filter({ hasText: "old-screenshot.png" }).waitFor({ state: "detached" });
    assert.deepEqual(tracker.seen.filter((r) => r.method === "DELETE").map((r) => r.url), ["/rest/api/3/attachment/500"]);

    await items.filter({ hasText: "locked.log" }).getByTestId("issue-attachment-delete").click();
    await items.filter({ hasText: "locked.log" }).getByTestId("issue-attachment-confirm").click();
    await detail.getByTestId("issue-attachments").locator(".error-text", { hasText: "You do not have permission to delete attachments." }).waitFor();
    await items.filter({ hasText: "locked.log" }).waitFor();
    await page.screenshot({ path: path.join(outDir, "issues-07-attachment-refused.png") });
  });

  await step("the automatic statuses offer the tracker's statuses and are kept in the configuration", async () => {
    await page.getByTestId("issue-statuses-open").click();
    const start = page.locator('.dialog select[name="on_session_start_status"]');
    await start.locator("option", { hasText: "Done" }).waitFor({ state: "attached" });
    assert.deepEqual(await start.locator("option").allInnerTexts(), ["Leave the status as it is", "To Do", "Done"]);
    await start.selectOption("Done");
    await page.screenshot({ path: path.join(outDir, "issues-08-automatic-statuses.png") });
    await page.getByTestId("issue-statuses-save").click();
    await page.locator(".dialog").waitFor({ state: "detached" });
    // The project's configuration lives on its configuration branch.
    const saved = git(project.path, "show", "quaverlin/config:.zorv/project.yaml");
    assert.match(saved, /on_session_start_status: "?Done"?/, saved);
    assert.match(saved, /jira_project_key: "?PRJ"?/, "the rest of the tracker's section stays");
    assert.doesNotMatch(saved, /on_merge_pr_status/, saved);

    await page.getByTestId("issue-statuses-open").click();
    await start.locator("option", { hasText: "Done" }).waitFor({ state: "attached" });
    assert.equal(await start.inputValue(), "Done", "the stored status is shown as chosen");
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("the automatic statuses offer the pull-request moments, or the merge and push in a project that merges", async () => {
    const shown = async () => {
      await page.getByTestId("issue-statuses-open").click();
      await page.locator('.dialog select[name="on_session_start_status"] option', { hasText: "Done" }).waitFor({ state: "attached" });
      const names = await page.locator(".dialog select").evaluateAll((all) => all.map((s) => s.name));
      const labels = await page.locator(".dialog .field-label").allInnerTexts();
      return { names, labels };
    };
    assert.deepEqual(await shown(), {
      names: ["on_session_start_status", "on_create_pr_status", "on_merge_pr_status"],
      labels: ["When starting a session", "When creating a PR", "When merging a PR"],
    });
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
    await prepare(WebSocket, program, [
      ["update_project_config", { project_id: project.id, config: { git: { integration_mode: "merge" }, issue_tracker: { type: "jira", jira_project_key: "PRJ", on_create_pr_status: "10001" } } }],
    ]);
    // The change went through a client of its own, which took the workspace over.
    await page.getByRole("button", { name: "Take it back" }).click({ timeout: 5000 });
    await page.locator(".conn-open").waitFor({ timeout: 10000 });
    assert.deepEqual(await shown(), { names: ["on_session_start_status", "on_merge_push_status"], labels: ["When starting a session", "When merging & pushing"] });
    await page.locator('.dialog select[name="on_merge_push_status"]').selectOption("Done");
    await page.getByTestId("issue-statuses-save").click();
    await page.locator(".dialog").waitFor({ state: "detached" });
    const saved = git(project.path, "show", "quaverlin/config:.zorv/project.yaml");
    assert.match(saved, /on_merge_push_status: "?\w+"?/, saved);
    assert.match(saved, /on_create_pr_status: ["']?10001["']?/, `a key of the other mode is kept as it is: ${saved}`);
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await context?.close().catch(() => {});
  await stopProgram(program);
  tracker?.server.close();
  origin?.close();
  rmSync(root, { recursive: true, force: true });
}
steps.finish();

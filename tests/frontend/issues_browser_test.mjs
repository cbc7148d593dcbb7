// A project's issues in a real browser against `quaverlin --headless` with
// the web remote on. The project is cloned from a git origin over smart HTTP;
// its tracker is a GitLab-shaped server over HTTPS on loopback (the program
// trusts the test's certificate through SSL_CERT_FILE), reached by a name
// that reads as GitLab's. A user opens the issue list, opens one issue,
// comments on it, and starts a session for it; the tracker sees the issue
// given to the account's user.
//   node issues_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, prepare, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";
import { makeCertificate } from "./local_servers.mjs";

const args = parseArgs(["quaverlin", "out", "modules", "ws"]);
const { chromium } = requireFrom(args.modules, "playwright-core");
const WebSocket = requireFrom(args.ws, "ws");

const TOKEN = "glpat-browser-test";

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-issues-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });

const steps = makeSteps(outDir, "issues");
const step = steps.step;

function makeFakeAgent() {
  const file = path.join(root, "fake-agent");
  writeFileSync(file, '#!/bin/sh\necho "fake agent ready"\nwhile IFS= read -r line; do echo "$line"; done\n');
  chmodSync(file, 0o755);
  return file;
}

// Set when someone else edits issue 1 on the tracker; with `markdown` issue 2
// and its comments are written in Markdown with HTML in them.
const elsewhere = { edited: false, readOnlyToken: false, slowIssue: null, markdown: false };
const markdownBody = [
  "## Steps",
  "- open **the page**",
  "- press `Enter`",
  "",
  "See [the log](https://gitlab.example.com/team/demo/-/jobs/1) and [a trap](javascript:window.__trap=1).",
  "",
  '<script>window.__trap=2</script><img src=x onerror="window.__trap=3">',
  "",
  "![shot](/uploads/abc123/shot.png)",
].join("\n");

function glIssue(iid, state = "opened") {
  const edited = iid === 1 && elsewhere.edited;
  return {
    id: 1000 + iid, iid, title: `Fix the login page ${iid}${edited ? " (edited elsewhere)" : ""}`,
    description: iid === 2 && elsewhere.markdown ? markdownBody : `Steps for ${iid}:\n1. open\n2. look`,
    state, created_at: "2026-01-01T00:00:00Z", updated_at: edited ? "2026-02-01T00:00:00Z" : `2026-01-0${iid}T00:00:00Z`, labels: ["bug"],
    assignees: [], author: { id: 6, username: "bob" }, user_notes_count: 1,
    web_url: `https://gitlab.example.com/team/demo/-/issues/${iid}`,
  };
}

// GitLab's REST API for the issues of team/demo, as far as the views use it.
function startTracker(tls) {
  const seen = [];
  const notes = [{ id: 70, body: "I can see it too", author: { id: 6, username: "bob" }, created_at: "2026-01-03T00:00:00Z", system: false }];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, body, token: req.headers["private-token"] });
      const issues = "/api/v4/projects/team%2Fdemo/issues";
      const send = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.headers["private-token"] !== TOKEN) return send(401, { message: "401 Unauthorized" });
      const url = new URL(req.url, "https://gitlab.localhost");
      if (req.method === "GET" && url.pathname === "/api/v4/user") {
        if (elsewhere.readOnlyToken) return send(403, { message: "403 Forbidden" });
        return send(200, { id: 42, username: "ann" });
      }
      if (req.method === "GET" && url.pathname === issues) return send(200, [glIssue(2), glIssue(1)]);
      if (req.method === "POST" && url.pathname === issues) return send(201, { ...glIssue(3), title: JSON.parse(body).title });
      const one = url.pathname.match(/^\/api\/v4\/projects\/team%2Fdemo\/issues\/(\d+)(\/notes)?$/);
      if (one && req.method === "GET" && !one[2]) {
        if (Number(one[1]) === elsewhere.slowIssue) return setTimeout(() => send(200, glIssue(Number(one[1]))), 1500);
        return send(200, glIssue(Number(one[1])));
      }
      // Comments are kept, so a reload after "issues:changed" still shows them.
      if (one && req.method === "GET" && one[2]) {
        const marked = { id: 99, body: 'Fixed on **main** <img src=x onerror="window.__trap=4">', author: { id: 6, username: "bob" }, created_at: "2026-01-05T00:00:00Z", system: false };
        return send(200, elsewhere.markdown && one[1] === "2" ? [...notes, marked] : notes);
      }
      if (one && req.method === "POST" && one[2]) {
        const note = { id: 70 + notes.length, body: JSON.parse(body).body, author: { id: 42, username: "ann" }, created_at: "2026-01-04T00:00:00Z", system: false };
        notes.push(note);
        return send(201, note);
      }
      // GitLab answers an edit with the issue as it now is.
      if (one && req.method === "PUT") {
        const sent = JSON.parse(body || "{}");
        const issue = glIssue(Number(one[1]));
        const names = (text) => (text ? text.split(",") : []);
        if (typeof sent.title === "string") issue.title = sent.title;
        if (typeof sent.description === "string") issue.description = sent.description;
        if (typeof sent.labels === "string") issue.labels = names(sent.labels);
        if (typeof sent.add_labels === "string") issue.labels = [...new Set([...issue.labels, ...names(sent.add_labels)])];
        if (typeof sent.remove_labels === "string") issue.labels = issue.labels.filter((l) => !names(sent.remove_labels).includes(l));
        if (Array.isArray(sent.assignee_ids)) issue.assignees = sent.assignee_ids.map((id) => ({ id, username: id === 42 ? "ann" : `u${id}` }));
        if (sent.state_event === "close") issue.state = "closed";
        if (sent.state_event === "reopen") issue.state = "opened";
        return send(200, issue);
      }
      if (req.method === "GET" && url.pathname === "/api/v4/projects/team%2Fdemo/labels") return send(200, [{ id: 1, name: "bug", color: "#d9534f" }]);
      if (req.method === "POST" && url.pathname === "/api/v4/projects/team%2Fdemo/uploads") {
        return send(201, { alt: "shot", url: "/uploads/abc123/shot.png", markdown: "![shot](/uploads/abc123/shot.png)" });
      }
      send(404, { message: "404 Not found" });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, seen })));
}

const program = {};
let context;
let tracker;
let origin;
try {
  const tls = makeCertificate(root, "tracker", "gitlab.localhost");
  tracker = await startTracker(tls);
  const host = `gitlab.localhost:${tracker.port}`;
  origin = await startGitOrigin(makeOrigin(root));
  await startProgram(args.quaverlin, root, { SSL_CERT_FILE: tls.certFile }, program);
  const base = program.base;

  const [project] = await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["update_project_config", (r) => ({ project_id: r[0].id, config: { issue_tracker: { type: "gitlab", on_session_start_status: "open" } } })],
    ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: makeFakeAgent() } }],
    ["save_forge_token", { hostname: host, forge_type: "gitlab", token: TOKEN, label: "Tracker" }],
    ["list_forge_tokens", {}],
    ["set_issue_tracker_token", (r) => ({ project_id: r[0].id, token_id: r[4].find((t) => t.forge_type === "gitlab").id })],
  ]);
  // The project's origin now names the tracker's host, as a GitLab project's does.
  git(project.path, "remote", "set-url", "origin", `https://${host}/team/demo.git`);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 900 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  await page.goto(base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();

  await step("the project shows its tracker's open issues", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    const rows = page.getByTestId("issue-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    assert.match(await rows.first().innerText(), /#2 Fix the login page 2/);
    await page.getByTestId("issue-state").locator("option", { hasText: "Open" }).waitFor({ state: "attached" });
    await page.screenshot({ path: path.join(outDir, "issues-01-list.png") });
  });

  await step("one issue opens with its description and comments, and takes a comment", async () => {
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 1" }).click();
    const detail = page.getByTestId("issue-detail");
    await detail.getByTestId("issue-body").filter({ hasText: "Steps for 1:" }).waitFor();
    await detail.getByTestId("issue-comment").filter({ hasText: "I can see it too" }).waitFor();
    await detail.locator('textarea[name="issue-comment"]').fill("  Taking this one  ");
    await detail.getByTestId("issue-comment-send").click();
    await detail.getByTestId("issue-comment").filter({ hasText: "Taking this one" }).waitFor();
    const posted = tracker.seen.filter((r) => r.method === "POST");
    assert.equal(posted.length, 1);
    assert.deepEqual(JSON.parse(posted[0].body), { body: "Taking this one" }, "the comment is sent trimmed");
    await page.screenshot({ path: path.join(outDir, "issues-02-detail.png") });
  });

  await step("an issue's body and comments are shown as Markdown, and HTML in them stays text", async () => {
    elsewhere.markdown = true;
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 2" }).click();
    const body = page.getByTestId("issue-detail").getByTestId("issue-body");
    await body.locator("h2", { hasText: "Steps" }).waitFor();
    assert.deepEqual(await body.locator("li").allInnerTexts(), ["open the page", "press Enter"]);
    assert.equal(await body.locator("li strong").innerText(), "the page");
    assert.equal(await body.locator("li code").innerText(), "Enter");
    const links = body.locator("a");
    assert.equal(await links.count(), 1, "only a web address becomes a link");
    assert.equal(await links.getAttribute("href"), "https://gitlab.example.com/team/demo/-/jobs/1");
    assert.equal(await links.getAttribute("target"), "_blank");
    assert.match(await body.innerText(), /and a trap\./);
    assert.match(await body.innerText(), /<script>window\.__trap=2<\/script><img src=x onerror="window\.__trap=3">/);
    assert.equal(await body.locator("script, img").count(), 0, "no element from the tracker's HTML, and no image from an address that is not a web one");
    const comment = page.getByTestId("issue-comment").filter({ hasText: "Fixed on" });
    await comment.locator("strong", { hasText: "main" }).waitFor();
    assert.match(await comment.innerText(), /<img src=x onerror="window\.__trap=4">/);
    assert.equal(await page.getByTestId("issue-detail").locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__trap), undefined, "nothing of the tracker's HTML ran");
    await page.screenshot({ path: path.join(outDir, "issues-09-markdown.png") });
    elsewhere.markdown = false;
  });

  await step("a late answer for the issue opened before does not replace the one opened since", async () => {
    elsewhere.slowIssue = 2;
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 2" }).click();
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 1" }).click();
    const detail = page.getByTestId("issue-detail");
    await detail.locator("h3", { hasText: "#1 Fix the login page 1" }).waitFor();
    // Issue 2's answer comes after 1.5 s; wait until the tracker has sent it and the page had time to show it.
    await new Promise((r) => setTimeout(r, 2500));
    elsewhere.slowIssue = null;
    assert.match(await detail.locator("h3").first().innerText(), /#1 Fix the login page 1/);
  });

  await step("where GitLab keeps no attachments, a file link goes into the comment", async () => {
    const detail = page.getByTestId("issue-detail");
    assert.equal(await detail.getByTestId("issue-attachments").count(), 0, "no attachment list for a tracker that keeps none");
    const file = path.join(root, "shot.png");
    writeFileSync(file, Buffer.from("89504e470d0a1a0a", "hex"));
    await detail.locator('textarea[name="issue-comment"]').fill("See the screenshot");
    await detail.locator('input[name="comment-file"]').setInputFiles(file);
    const box = detail.locator('textarea[name="issue-comment"]');
    const deadline = Date.now() + 10000;
    while (!(await box.inputValue()).includes("![shot]") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await box.inputValue(), "See the screenshot\n\n![shot](/uploads/abc123/shot.png)");
    const uploads = tracker.seen.filter((r) => r.method === "POST" && r.url.endsWith("/uploads"));
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].token, TOKEN);
    assert.ok(uploads[0].body.includes('filename="shot.png"'), uploads[0].body);
    await box.fill("");
  });

  await step("a new issue is made with the tracker's form", async () => {
    await page.getByTestId("issue-new").click();
    await page.locator('.dialog input[name="issue-title"]').fill("  Broken footer ");
    await page.locator('.dialog textarea[name="issue-description"]').fill("The footer overlaps.");
    await page.getByTestId("issue-form-submit").click();
    await page.locator(".dialog").waitFor({ state: "detached" });
    const created = tracker.seen.filter((r) => r.method === "POST" && r.url.endsWith("/issues"));
    assert.equal(created.length, 1);
    // The form's own default (GitLab's issue type) goes with the trimmed texts.
    assert.deepEqual(JSON.parse(created[0].body), { title: "Broken footer", description: "The footer overlaps.", issue_type: "issue" });
    await page.getByTestId("issue-detail").locator("h3", { hasText: "#3" }).waitFor();
  });

  await step("an edit against an issue changed meanwhile shows both versions and saves nothing", async () => {
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 1" }).click();
    await page.getByTestId("issue-detail").locator("h3", { hasText: "#1 Fix the login page 1" }).waitFor();
    await page.getByTestId("issue-edit").click();
    await page.locator('.dialog input[name="issue-title"]').fill("Fix the login page, properly");
    elsewhere.edited = true;
    const puts = () => tracker.seen.filter((r) => r.method === "PUT").length;
    const before = puts();
    await page.getByTestId("issue-form-submit").click();
    await page.getByTestId("issue-conflict-latest").filter({ hasText: "Fix the login page 1 (edited elsewhere)" }).waitFor();
    assert.equal(puts(), before, "nothing is sent on a conflict");
    await page.screenshot({ path: path.join(outDir, "issues-04-conflict.png") });
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("an edit that empties the description and the labels takes them away on the tracker", async () => {
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 2" }).click();
    await page.getByTestId("issue-detail").locator("h3", { hasText: "#2 Fix the login page 2" }).waitFor();
    await page.getByTestId("issue-edit").click();
    const labels = page.locator('.dialog select[name="issue-field-labels"]');
    await labels.waitFor();
    assert.deepEqual(await labels.evaluate((el) => [...el.selectedOptions].map((o) => o.value)), ["bug"]);
    await labels.selectOption([]);
    await page.locator('.dialog textarea[name="issue-description"]').fill("");
    const puts = () => tracker.seen.filter((r) => r.method === "PUT" && r.url.endsWith("/issues/2"));
    await page.getByTestId("issue-form-submit").click();
    await page.locator(".dialog").waitFor({ state: "detached" });
    const sent = JSON.parse(puts().at(-1).body);
    assert.equal(sent.description, "", JSON.stringify(sent));
    assert.equal(sent.labels, "", JSON.stringify(sent));
    await page.getByTestId("issue-open").filter({ hasText: "Fix the login page 1" }).click();
    await page.getByTestId("issue-detail").locator("h3", { hasText: "#1 Fix the login page 1" }).waitFor();
  });

  await step("an edit of the title alone leaves the tracker's description, labels and other fields as they were", async () => {
    // What the form shows can be a plain reading of a richer description.
    await page.getByTestId("issue-edit").click();
    await page.locator('.dialog input[name="issue-title"]').fill("Fix the login page at last");
    const puts = () => tracker.seen.filter((r) => r.method === "PUT" && r.url.endsWith("/issues/1"));
    const before = puts().length;
    await page.getByTestId("issue-form-submit").click();
    await page.locator(".dialog").waitFor({ state: "detached" });
    assert.equal(puts().length, before + 1);
    // Trackers replace a whole list with the one sent: the labels, untouched, are not sent back.
    assert.deepEqual(JSON.parse(puts().at(-1).body), { title: "Fix the login page at last" });
  });

  await step("a session starts for the issue, which the tracker gives to the account's user", async () => {
    await page.getByTestId("issue-detail-start").click();
    await page.locator(".session-view").waitFor({ timeout: 30000 });
    const deadline = Date.now() + 10000;
    const assigned = () => tracker.seen.some((r) => r.method === "PUT" && r.url.endsWith("/issues/1") && r.body === '{"assignee_ids":[42]}');
    while (!assigned() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(assigned(), `the tracker saw ${JSON.stringify(tracker.seen.map((r) => `${r.method} ${r.url} ${r.body}`))}`);
    assert.ok(tracker.seen.some((r) => r.method === "PUT" && r.body === '{"state_event":"reopen"}'), "the start status is applied");
    // The project's origin is on the same host: git's own requests (fetching the base branch) carry no API token.
    const api = tracker.seen.filter((r) => r.url.startsWith("/api/"));
    assert.ok(api.every((r) => r.token === TOKEN), `the account's token goes with every API request: ${JSON.stringify(api.filter((r) => r.token !== TOKEN))}`);
    await page.screenshot({ path: path.join(outDir, "issues-03-session.png") });
  });

  await step("an issue the tracker will not give to the user says so, wherever the user is", async () => {
    elsewhere.readOnlyToken = true;
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("issue-row").filter({ hasText: "#2" }).getByTestId("issue-start").click();
    await page.locator(".session-view").waitFor({ timeout: 30000 });
    await page.getByTestId("issue-claim-notices").filter({ hasText: "Failed to auto-assign issue 2: GitLab Issues API error (403 Forbidden)" }).waitFor();
    await page.screenshot({ path: path.join(outDir, "issues-05-claim-refused.png") });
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

// Writing on a pull request's review in a real browser against
// `quaverlin --headless` with the web remote on. The project's origin is a
// GitHub Enterprise-shaped host served over HTTPS on loopback (trusted
// through SSL_CERT_FILE), answering from GitHub's published examples and
// keeping the review comments and thread resolutions it is sent. A
// reviewer edits their comment, signs a thread off, comments on a diff line
// as an issue and as a remark, rejects a thread, approves and requests
// changes; the forge sees each request in GitHub's shapes and the view
// shows each change.
//   node review_actions_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules>
//        --ws <ws module folder> --shapes <forge_shapes node_modules>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, prepare, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";
import { makeCertificate } from "./local_servers.mjs";

const args = parseArgs(["quaverlin", "out", "modules", "ws", "shapes"]);
const { chromium } = requireFrom(args.modules, "playwright-core");
const WebSocket = requireFrom(args.ws, "ws");
const api = JSON.parse(
  readFileSync(createRequire(path.join(path.resolve(args.shapes), "noop.js")).resolve("@octokit/openapi/generated/api.github.com.json"), "utf8"),
);

const TOKEN = "ghp_review0000000000000000000000000000zz";
const ME = "ann";
const AUTHOR = "octocat";

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-review-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });

const steps = makeSteps(outDir, "review");
const step = steps.step;

function resolveRef(node) {
  while (node && node.$ref) node = node.$ref.replace(/^#\//, "").split("/").reduce((at, k) => at[k], api);
  return node;
}

// GitHub's first published example answer of an operation.
function example(method, route) {
  const responses = api.paths[route][method].responses;
  const answer = resolveRef(responses["200"] ?? responses["201"]);
  return structuredClone(resolveRef(Object.values(answer.content["application/json"].examples)[0]).value);
}

const HEAD = "6dcb09b5b57875f334f61aebed695e2e4193db5e";
const repo = "/api/v3/repos/team/demo";

// What the forge holds: the review comments, each thread's resolution, and
// every request it was sent.
const forge = { comments: [], resolved: new Map(), seen: [], nextId: 100, refuseReplies: false, refuseResolve: false };

function reviewComment(fields) {
  const c = example("get", "/repos/{owner}/{repo}/pulls/{pull_number}/comments")[0];
  const id = forge.nextId++;
  Object.assign(c, { id, node_id: `RC_${id}`, in_reply_to_id: null, path: "app.js", line: 2, original_line: 2, side: "RIGHT", created_at: `2026-01-01T00:00:${String(id % 60).padStart(2, "0")}Z` }, fields);
  c.user = { ...c.user, login: fields.login ?? c.user.login };
  delete c.login;
  return c;
}

function pullRequest() {
  const pr = example("get", "/repos/{owner}/{repo}/pulls/{pull_number}");
  Object.assign(pr, { number: 7, title: "Rename the greeting", state: "open", draft: false, mergeable: true });
  pr.user.login = AUTHOR;
  pr.head.ref = "rename";
  pr.head.sha = HEAD;
  pr.base.ref = "main";
  pr.requested_reviewers = [];
  return pr;
}

function threadsAnswer() {
  const nodes = forge.comments
    .filter((c) => c.in_reply_to_id == null)
    .map((c) => ({ id: `T_${c.id}`, isResolved: !!forge.resolved.get(c.node_id), comments: { nodes: [{ id: c.node_id }] } }));
  return { pageInfo: { hasNextPage: false, endCursor: null }, nodes };
}

function startForge(tls) {
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      forge.seen.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
      const send = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization !== `Bearer ${TOKEN}`) return send(401, { message: "Bad credentials" });
      const url = new URL(req.url, "https://github.localhost");
      const p = url.pathname;
      const json = body ? JSON.parse(body) : null;
      if (req.method === "GET" && p === "/api/v3/user") return send(200, { ...example("get", "/user"), login: ME });
      if (req.method === "GET" && p === `${repo}/pulls`) return send(200, [pullRequest()]);
      if (req.method === "GET" && p === `${repo}/pulls/7`) return send(200, pullRequest());
      if (req.method === "GET" && p === `${repo}/pulls/7/reviews`) return send(200, []);
      if (req.method === "GET" && p === `${repo}/pulls/7/files`) {
        return send(200, [{ sha: HEAD, filename: "app.js", status: "modified", additions: 2, deletions: 1, changes: 3, patch: "@@ -1,2 +1,3 @@\n const a = 1;\n-old\n+new\n+more" }]);
      }
      if (req.method === "GET" && p === `${repo}/pulls/7/comments`) return send(200, forge.comments);
      if (req.method === "GET" && p === `${repo}/commits/${HEAD}/check-runs`) return send(200, { total_count: 0, check_runs: [] });
      if (req.method === "POST" && p === `${repo}/pulls/7/comments`) {
        const c = reviewComment({ login: ME, body: json.body, path: json.path, line: json.line, side: json.side });
        forge.comments.push(c);
        return send(201, c);
      }
      const reply = p.match(new RegExp(`^${repo}/pulls/7/comments/(\\d+)/replies$`));
      if (req.method === "POST" && reply) {
        if (forge.refuseReplies) return send(422, { message: "Validation Failed" });
        const c = reviewComment({ login: ME, body: json.body, in_reply_to_id: Number(reply[1]) });
        forge.comments.push(c);
        return send(201, c);
      }
      const edit = p.match(new RegExp(`^${repo}/pulls/comments/(\\d+)$`));
      if (req.method === "PATCH" && edit) {
        const c = forge.comments.find((x) => x.id === Number(edit[1]));
        c.body = json.body;
        return send(200, c);
      }
      if (req.method === "POST" && p === `${repo}/pulls/7/reviews`) return send(200, example("post", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews"));
      if (req.method === "POST" && p === "/api/graphql") {
        const q = json.query;
        if (q.startsWith("mutation")) {
          // As GitHub answers an account that may comment but not resolve.
          if (forge.refuseResolve && !q.includes("unresolveReviewThread")) {
            return send(200, { data: null, errors: [{ message: "Resource not accessible by integration" }] });
          }
          const thread = json.variables.threadId;
          const first = forge.comments.find((c) => `T_${c.id}` === thread);
          forge.resolved.set(first.node_id, !q.includes("unresolveReviewThread"));
          return send(200, { data: { x: { thread: { id: thread } } } });
        }
        if (q.includes("node(id: $nodeId)")) return send(200, { data: { node: { pullRequest: { reviewThreads: threadsAnswer() } } } });
        return send(200, { data: { repository: { pullRequest: { reviewThreads: threadsAnswer() } } } });
      }
      send(404, { message: "Not Found" });
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port })));
}

// The forge's writes since `from`, as "METHOD path" with the GraphQL step named.
function writesSince(from) {
  return forge.seen.slice(from).filter((r) => r.method !== "GET").map((r) => {
    const what = `${r.method} ${r.url.replace(repo, "")}`;
    if (r.url !== "/api/graphql") return what;
    const q = JSON.parse(r.body).query;
    return `${what} ${q.startsWith("mutation") ? (q.includes("unresolve") ? "unresolve" : "resolve") : q.includes("$nodeId") ? "lookup" : "threads"}`;
  }).filter((w) => !w.endsWith("threads"));
}

const program = {};
let context;
let server;
let origin;
try {
  const tls = makeCertificate(root, "forge", "github.localhost");
  server = await startForge(tls);
  const host = `github.localhost:${server.port}`;
  // The thread the reviewer opened, answered by the author as ready.
  const opened = reviewComment({ login: ME, body: "Please rename this." });
  forge.comments.push(opened, reviewComment({ login: AUTHOR, body: "Renamed.\n\n(t:ready)", in_reply_to_id: opened.id }));
  // The project's repository, served under a path that names its forge.
  origin = await startGitOrigin(makeOrigin(root, ["github", "team", "demo.git"], { "app.js": "const a = 1;\nold\n" }));
  await startProgram(args.quaverlin, root, { SSL_CERT_FILE: tls.certFile }, program);
  const base = program.base;

  const [project] = await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/github/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["save_forge_token", { hostname: host, forge_type: "github", token: TOKEN, label: "Work" }],
  ]);
  // The project's origin names the forge's host, as a GitHub project's does.
  git(project.path, "remote", "set-url", "origin", `https://${host}/team/demo.git`);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 1000 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  await page.goto(base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();
  const review = page.getByTestId("pr-review");
  const thread = (text) => review.getByTestId("review-thread").filter({ hasText: text });

  await step("the review view shows the thread the author marked ready, with the reviewer's actions", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("pr-row").filter({ hasText: "#7" }).click();
    await thread("Please rename this.").filter({ hasText: "Ready for review" }).waitFor();
    const actions = thread("Please rename this.").getByTestId("thread-actions");
    // The reviewer signs off or rejects; marking ready is the author's.
    for (const name of ["Reply", "Sign off", "Reject"]) await actions.getByRole("button", { name }).waitFor();
    assert.equal(await actions.getByRole("button", { name: "Mark ready" }).count(), 0);
    assert.ok(await actions.getByRole("button", { name: "Sign off" }).isDisabled(), "nothing to send yet");
    await page.screenshot({ path: path.join(outDir, "review-01-thread.png") });
  });

  await step("the reviewer edits their own comment, and only theirs", async () => {
    const t = thread("Please rename this.");
    assert.equal(await t.getByRole("button", { name: "Edit" }).count(), 1, "the author's reply is not editable");
    await t.getByRole("button", { name: "Edit" }).click();
    await t.getByLabel("Edited comment").fill("Please rename this to greet.");
    const from = forge.seen.length;
    await t.getByRole("button", { name: "Save" }).click();
    await thread("Please rename this to greet.").waitFor();
    assert.deepEqual(writesSince(from), [`PATCH /pulls/comments/${opened.id}`]);
    assert.deepEqual(JSON.parse(forge.seen.find((r) => r.method === "PATCH").body), { body: "Please rename this to greet." });
  });

  await step("a sign-off replies with the done mark and resolves the thread", async () => {
    const t = thread("Please rename this to greet.");
    await t.getByLabel("Reply").fill("Looks good ");
    const from = forge.seen.length;
    await t.getByRole("button", { name: "Sign off" }).click();
    await thread("Please rename this to greet.").filter({ hasText: "Completed" }).waitFor();
    assert.deepEqual(writesSince(from), [`POST /pulls/7/comments/${opened.id}/replies`, "POST /api/graphql lookup", "POST /api/graphql resolve"]);
    const replied = forge.seen.slice(from).find((r) => r.url.endsWith("/replies"));
    assert.deepEqual(JSON.parse(replied.body), { body: "Looks good \n\n(t:done)" });
    await page.screenshot({ path: path.join(outDir, "review-02-signed-off.png") });
  });

  await step("a diff line takes an issue and a remark", async () => {
    await page.getByRole("tab", { name: /Files/ }).click();
    const file = review.getByTestId("pr-file").first();
    await file.getByRole("button", { name: "Comment on line 3" }).click();
    const box = file.getByTestId("line-comment");
    await box.getByLabel("Comment on line 3").fill("  Is more needed?  ");
    let from = forge.seen.length;
    // The platform's command key with Enter posts an issue.
    await box.getByLabel("Comment on line 3").press("Control+Enter");
    await file.getByTestId("review-thread").filter({ hasText: "Is more needed?" }).filter({ hasText: "Open" }).waitFor();
    assert.deepEqual(writesSince(from), ["POST /pulls/7/comments"]);
    assert.deepEqual(JSON.parse(forge.seen[from].body), { path: "app.js", line: 3, body: "Is more needed?", commit_id: HEAD, side: "RIGHT" });

    await file.getByRole("button", { name: "Comment on line 2" }).click();
    await file.getByTestId("line-comment").getByLabel("Comment on line 2").fill("Nice name.");
    from = forge.seen.length;
    await file.getByTestId("line-comment").getByRole("button", { name: "Add Comment" }).click();
    await file.getByTestId("review-thread").filter({ hasText: "Nice name." }).filter({ hasText: "Completed" }).waitFor();
    assert.deepEqual(writesSince(from), ["POST /pulls/7/comments", "POST /api/graphql lookup", "POST /api/graphql resolve"]);

    // With Shift as well, the keys post a remark.
    await file.getByRole("button", { name: "Comment on line 1" }).click();
    await file.getByTestId("line-comment").getByLabel("Comment on line 1").fill("Fine as it is.");
    from = forge.seen.length;
    await file.getByTestId("line-comment").getByLabel("Comment on line 1").press("Control+Shift+Enter");
    await file.getByTestId("review-thread").filter({ hasText: "Fine as it is." }).filter({ hasText: "Completed" }).waitFor();
    assert.deepEqual(writesSince(from), ["POST /pulls/7/comments", "POST /api/graphql lookup", "POST /api/graphql resolve"]);
    assert.equal(JSON.parse(forge.seen[from].body).line, 1);
    await page.screenshot({ path: path.join(outDir, "review-03-line-comments.png") });
  });

  await step("a rejection reopens the thread and replies with the text alone", async () => {
    await page.getByRole("tab", { name: /Conversation/ }).click();
    const t = thread("Nice name.");
    await t.getByLabel("Reply").fill("Actually, not yet");
    const from = forge.seen.length;
    await t.getByRole("button", { name: "Reject" }).click();
    await thread("Actually, not yet").filter({ hasText: "Open" }).waitFor();
    const writes = writesSince(from);
    assert.deepEqual(writes.slice(0, 2), ["POST /api/graphql lookup", "POST /api/graphql unresolve"]);
    assert.match(writes[2], /^POST \/pulls\/7\/comments\/\d+\/replies$/);
    assert.deepEqual(JSON.parse(forge.seen.filter((r) => r.url.endsWith("/replies")).at(-1).body), { body: "Actually, not yet" });
  });

  await step("a sign-off whose resolve is refused keeps its reply, clears the text and says only the resolve failed", async () => {
    forge.refuseResolve = true;
    const t = thread("Actually, not yet");
    await t.getByLabel("Reply").fill("Fine after all");
    const from = forge.seen.length;
    await t.getByRole("button", { name: "Sign off" }).click();
    await t.getByText("The reply was posted, but the thread could not be resolved: GitHub GraphQL errors").waitFor();
    // The view read the thread again: the reply is there, and nothing is left to send twice.
    await t.locator(".comment", { hasText: "Fine after all" }).waitFor();
    assert.equal(await t.getByLabel("Reply").inputValue(), "");
    assert.ok(await t.getByRole("button", { name: "Sign off" }).isDisabled());
    const writes = writesSince(from);
    assert.match(writes[0], /^POST \/pulls\/7\/comments\/\d+\/replies$/);
    assert.deepEqual(writes.slice(1), ["POST /api/graphql lookup", "POST /api/graphql resolve"]);
    await page.screenshot({ path: path.join(outDir, "review-03b-resolve-refused.png") });
    forge.refuseResolve = false;
  });

  await step("a refused reply is shown in the forge's words and the text stays", async () => {
    forge.refuseReplies = true;
    const t = thread("Is more needed?");
    await t.getByLabel("Reply").fill("Answering");
    await t.getByRole("button", { name: "Reply" }).click();
    await t.getByText("GitHub error: Validation Failed (422)").waitFor();
    assert.equal(await t.getByLabel("Reply").inputValue(), "Answering");
    forge.refuseReplies = false;
  });

  await step("the verdicts: approve, then request changes with a text", async () => {
    const verdict = review.getByTestId("review-verdict");
    let from = forge.seen.length;
    await verdict.getByRole("button", { name: "Approve" }).click();
    await verdict.getByText("Approved.").waitFor();
    const verdicts = (since) => forge.seen.slice(since).filter((r) => r.url === `${repo}/pulls/7/reviews`);
    assert.deepEqual(writesSince(from), ["POST /pulls/7/reviews"]);
    assert.deepEqual(verdicts(from).map((r) => r.body), ['{"event":"APPROVE"}']);
    await verdict.getByRole("button", { name: "Request changes" }).click();
    await verdict.getByLabel("Requested changes").fill("Please add a test.\n");
    from = forge.seen.length;
    await verdict.getByRole("button", { name: "Send change request" }).click();
    await verdict.getByText("Changes requested.").waitFor();
    assert.deepEqual(verdicts(from).map((r) => JSON.parse(r.body)), [
      { event: "REQUEST_CHANGES", body: "Please add a test.\n" },
    ]);
    await page.screenshot({ path: path.join(outDir, "review-04-verdicts.png") });
  });

  await step("the token went with every request, and no script error", async () => {
    assert.ok(forge.seen.every((r) => r.auth === `Bearer ${TOKEN}`));
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await context?.close().catch(() => {});
  await stopProgram(program);
  server?.server.close();
  origin?.close();
  rmSync(root, { recursive: true, force: true });
}
steps.finish();

// A new user's road in a real browser against `quaverlin --headless` with the
// web remote on: a GitHub-shaped host over HTTPS on localhost (the program
// trusts the test's certificate through SSL_CERT_FILE) that serves its API
// and a private repository over smart HTTP, which asks for the account's
// token. The user connects the account, clones the repository from the
// account's list, starts a session with a fake agent, commits its change and
// reads the branch's history (a commit's files and diffs, a file's history
// and blame, two refs compared), starts the session's dev server, reaches it
// at the address the pane gives and stops it, and reads what setting up local
// domains would change on the machine; an import pushes nothing unless asked.
//   node road_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { makeSteps, openBrowser, parseArgs, prepare, requireFrom, startProgram, stopProgram, themeShots } from "./browser_harness.mjs";
import { git, gitBackend, makeOrigin } from "./git_origin.mjs";
import { makeCertificate } from "./local_servers.mjs";

const args = parseArgs(["quaverlin", "out", "modules", "ws"]);
const { chromium } = requireFrom(args.modules, "playwright-core");
const WebSocket = requireFrom(args.ws, "ws");

const TOKEN = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-road-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });
const steps = makeSteps(outDir, "road");
const step = steps.step;

// Echoes each line it reads, appends it to notes.txt in its folder and
// stages the file, as an agent that leaves the commit to the user does.
function makeFakeAgent() {
  const file = path.join(root, "fake-agent");
  writeFileSync(file, '#!/bin/sh\necho "fake agent ready"\nwhile IFS= read -r line; do\n  echo "$line" >> notes.txt\n  git add notes.txt\n  echo "agent heard: $line"\ndone\n');
  chmodSync(file, 0o755);
  return file;
}

// The forge: its API for the token's user and repositories, and the
// repository itself, which answers git only with the token as password.
function startForge(tls, originRoot) {
  const seen = [];
  const serveGit = gitBackend(originRoot);
  // The pull requests opened on the forge, by number.
  const pulls = new Map();
  let pushes = Promise.resolve();
  // As the forge: the head is the branch's tip as it stands on the forge.
  const headOf = (ref) => {
    try {
      return git(path.join(originRoot, "octo", "widget.git"), "rev-parse", "--verify", "--end-of-options", `refs/heads/${ref}`).trim();
    } catch {
      return "0".repeat(40);
    }
  };
  const pullOf = (pr) => ({ ...pr, head: { ...pr.head, sha: headOf(pr.head.ref) }, user: { login: "octo" }, body: pr.body ?? "", additions: 1, deletions: 0, changed_files: 1, mergeable: true, labels: [], requested_reviewers: [] });
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    seen.push({ method: req.method, url: req.url });
    const url = new URL(req.url, "https://127.0.0.1");
    const pull = /^\/api\/v3\/repos\/octo\/widget\/pulls(?:\/(\d+))?(\/merge)?$/.exec(url.pathname);
    if (pull && (req.headers.authorization ?? "") === `Bearer ${TOKEN}`) {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        res.setHeader("content-type", "application/json");
        const number = pull[1] ? Number(pull[1]) : null;
        if (req.method === "POST" && number === null) {
          const asked = JSON.parse(body);
          const pr = { number: pulls.size + 1, html_url: `https://${req.headers.host}/octo/widget/pull/${pulls.size + 1}`, title: asked.title, body: asked.body, state: "open", draft: !!asked.draft, head: { ref: asked.head, sha: "0".repeat(40) }, base: { ref: asked.base }, merged: false, merged_at: null };
          pulls.set(pr.number, pr);
          res.writeHead(201);
          res.end(JSON.stringify(pullOf(pr)));
        } else if (req.method === "PUT" && pull[2] && pulls.has(number)) {
          Object.assign(pulls.get(number), { state: "closed", merged: true, merged_at: "2026-03-03T10:00:00Z" });
          res.end(JSON.stringify({ sha: "1".repeat(40), merged: true, message: "Pull Request successfully merged" }));
        } else if (req.method === "GET" && number !== null && pulls.has(number)) {
          res.end(JSON.stringify(pullOf(pulls.get(number))));
        } else if (req.method === "GET" && number === null) {
          res.end(JSON.stringify([...pulls.values()].map(pullOf)));
        } else {
          res.writeHead(404);
          res.end("{}");
        }
      });
      return;
    }
    if (url.pathname.startsWith("/octo/widget.git/")) {
      const basic = (req.headers.authorization ?? "").replace(/^Basic /, "");
      const password = Buffer.from(basic, "base64").toString().split(":").slice(1).join(":");
      if (password !== TOKEN) {
        res.writeHead(401, { "www-authenticate": 'Basic realm="forge"' });
        res.end();
        return;
      }
      // One push at a time, as a forge takes them: git's own back end on one
      // folder refuses a ref whose lock another push holds.
      if (url.pathname.endsWith("/git-receive-pack")) {
        pushes = pushes.then(() => new Promise((done) => {
          res.on("close", done);
          serveGit(req, res);
        }));
        return;
      }
      serveGit(req, res);
      return;
    }
    const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    res.setHeader("content-type", "application/json");
    if (token !== TOKEN) {
      res.writeHead(401);
      res.end(JSON.stringify({ message: "Bad credentials" }));
    } else if (url.pathname === "/api/v3/user") {
      res.setHeader("x-oauth-scopes", "repo, read:org");
      res.end(JSON.stringify({ login: "octo" }));
    } else if (url.pathname === "/api/v3/repos/octo/widget/issues") {
      res.end(JSON.stringify([{ number: 7, html_url: `https://${req.headers.host}/octo/widget/issues/7`, title: "Widget crashes on start", state: "open", labels: [{ name: "bug", color: "d73a4a" }], assignees: [], user: { login: "octo" }, created_at: "2026-03-01T10:00:00Z", updated_at: "2026-03-02T10:00:00Z", body: "It crashes.", comments: 0 }]));
    } else if (url.pathname === "/api/v3/user/repos") {
      const port = server.address().port;
      res.end(JSON.stringify([{ full_name: "octo/widget", name: "widget", clone_url: `https://localhost:${port}/octo/widget.git`, description: "A private widget", default_branch: "main", private: true, updated_at: "2026-03-01T10:00:00Z", owner: { login: "octo" } }]));
    } else {
      res.writeHead(404);
      res.end("{}");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, seen, pulls })));
}

const shots = (page, name) => themeShots(page, outDir, "road", name);

const program = {};
let context;
let forge;
try {
  const originRoot = makeOrigin(root, ["octo", "widget.git"], {
    "README.md": "# Widget\n",
    "src/app.js": "export function greet(name) {\n  return `Hello, ${name}`;\n}\n",
  });
  // A name, not an address: git's TLS library matches names only.
  // Sessions publish to the forge: it takes pushes.
  git(path.join(originRoot, "octo", "widget.git"), "config", "http.receivepack", "true");
  const tls = makeCertificate(root, "forge", "localhost");
  forge = await startForge(tls, originRoot);
  const host = `localhost:${forge.port}`;
  const fakeAgent = makeFakeAgent();
  await startProgram(args.quaverlin, root, { SSL_CERT_FILE: tls.certFile, QUAVERLIN_ACCOUNT_SERVICE_URL: `https://${host}`, DISPLAY: "", WAYLAND_DISPLAY: "" }, program);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 10000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  await page.goto(program.base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor({ timeout: 10000 });
  // Commands sent on a connection of the test's own take the workspace over
  // from the page, which is loaded again afterwards, as a user would.
  const setUp = async (commands) => {
    const results = await prepare(WebSocket, program, commands);
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 10000 });
    return results;
  };

  await step("connect the forge account with a token", async () => {
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Accounts" }).click();
    await page.locator('input[name="account-host"]').fill(host);
    await page.locator('input[name="account-token"]').fill(TOKEN);
    await page.getByTestId("connect-submit").click();
    await page.getByTestId("account-row").waitFor();
  });

  let projectId = null;
  await step("a private repository picked from the account's list clones with the account, and its project opens", async () => {
    await page.getByTestId("add-project").click();
    await page.getByTestId("repo-choice").filter({ hasText: "octo/widget" }).click();
    await page.getByTestId("clone-submit").click();
    const outcome = page.locator(".project-view h1", { hasText: "widget" }).or(page.locator(".dialog .error-line"));
    await outcome.first().waitFor({ timeout: 30000 });
    if (await page.locator(".dialog .error-line").isVisible()) throw new Error(`the clone failed: ${await page.locator(".dialog .error-line").innerText()}\n${program.log().split("\n").filter((l) => /[Cc]lone/.test(l)).join("\n")}`);
    const asked = forge.seen.filter((r) => r.url.startsWith("/octo/widget.git/"));
    assert.ok(asked.length > 0, "the clone went to the forge");
    await shots(page, "01-cloned-project");
    const [listed] = await setUp([["list_projects", {}]]);
    const project = listed.find((p) => p.name === "widget");
    assert.ok(project?.forge_token_id, "the project keeps the account it was cloned with");
    projectId = project.id;
  });

  let sessionOpen = false;
  await step("a session with the fake agent changes a file; the Git pane commits it and lists the branch's own commits", async () => {
    assert.ok(projectId, "the project was cloned");
    await setUp([
      // The oldest configuration names a program this machine lacks: the
      // new session starts with the one that works.
      ["create_agent_config", { config: { name: "Broken agent", agent_type: "broken-cli", executable_path: path.join(root, "no-such-agent") } }],
      ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: fakeAgent } }],
      ["update_project_config", {
        project_id: projectId,
        config: {
          web_app: true,
          commands: [{ name: "web", type: "startup", command: `exec node -e 'require("http").createServer((q, s) => s.end("dev server on " + process.env.PORT)).listen(Number(process.env.PORT), "127.0.0.1", () => console.log("listening on " + process.env.PORT))'` }],
          copy_patterns: [],
        },
      }],
      // Allowed for the commands as they are now.
      ["set_project_code_consent", { project_id: projectId, allowed: true }],
    ]);
    await page.getByTestId("project-row").filter({ hasText: "widget" }).click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 30000 });
    await page.locator(".xterm").click();
    await page.locator(".xterm.focus").waitFor();
    await page.keyboard.type("hello history");
    await page.keyboard.press("Enter");
    await page.locator(".xterm-rows", { hasText: "agent heard: hello history" }).waitFor({ timeout: 20000 });
    sessionOpen = true;
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Git" }).click();
    await page.locator('.pane[aria-label="Git"] textarea').fill("Note what the agent heard");
    await page.getByRole("button", { name: "Commit", exact: true }).click();
    await page.locator('.pane[aria-label="Git"] .ok').waitFor({ timeout: 15000 });
    const commits = page.getByTestId("git-commits").locator("li");
    await commits.filter({ hasText: "Note what the agent heard" }).waitFor({ timeout: 10000 });
    await commits.filter({ hasText: "First commit" }).waitFor();
    const listed = await commits.allInnerTexts();
    assert.ok(!listed.some((c) => /session meta|knows session/.test(c)), `only the branch's own commits: ${listed}`);
    await shots(page, "02-git-pane");
  });

  await step("the Git pane says when origin was last fetched and fetches it on asking", async () => {
    assert.ok(sessionOpen, "the session runs");
    const line = page.getByTestId("fetch-line");
    await line.waitFor();
    await page.getByTestId("fetch-now").click();
    await line.filter({ hasText: /Origin last fetched (just now|\d+ seconds? ago)/ }).waitFor({ timeout: 20000 });
    await shots(page, "02b-git-pane-fetched");
  });

  await step("the history viewer shows a commit's files and its diff unified, side by side and semantic", async () => {
    assert.ok(sessionOpen, "the session runs");
    await page.getByTestId("open-history").click();
    const viewer = page.getByTestId("history-viewer");
    await viewer.waitFor();
    const commit = viewer.getByTestId("history-commit").filter({ hasText: "Note what the agent heard" });
    await commit.waitFor();
    const rows = await viewer.getByTestId("history-commit").allInnerTexts();
    assert.ok(!rows.some((c) => /session meta|knows session/.test(c)), `only the branch's own commits: ${rows}`);
    await commit.click();
    await viewer.getByTestId("commit-file").filter({ hasText: "notes.txt" }).click();
    const diff = viewer.getByTestId("history-file-diff");
    await diff.locator(".diff-line.add", { hasText: "hello history" }).waitFor();
    await diff.getByRole("radio", { name: "Side by side" }).click();
    await diff.locator(".split-row .half.add", { hasText: "hello history" }).waitFor();
    await shots(page, "03-history-commit");
    await diff.getByRole("radio", { name: "Semantic" }).click();
    await diff.locator('[data-testid="semantic-diff"]', { hasText: "hello history" }).waitFor({ timeout: 15000 });
  });

  await step("a file's history and blame, and two refs compared", async () => {
    const viewer = page.getByTestId("history-viewer");
    await viewer.getByRole("tab", { name: "File history" }).click();
    await viewer.locator('input[name="history-file"]').fill("src/app.js");
    await viewer.getByRole("button", { name: "Show" }).click();
    await viewer.getByTestId("history-commit").filter({ hasText: "First commit" }).waitFor();
    assert.equal(await viewer.getByTestId("history-commit").count(), 1, "only the commit that changed the file");
    await viewer.getByRole("radio", { name: "Blame" }).click();
    const blame = viewer.getByTestId("blame");
    await blame.locator(".blame-line", { hasText: "export function greet" }).waitFor();
    assert.match(await blame.locator(".blame-line").first().innerText(), /T/, "the line's author is shown");
    await shots(page, "04-history-blame");
    await viewer.getByRole("tab", { name: "Compare" }).click();
    await viewer.locator('select[name="compare-base"] option', { hasText: "origin/main" }).waitFor({ state: "attached" });
    await viewer.locator('select[name="compare-base"]').selectOption("origin/main");
    await viewer.locator('select[name="compare-head"]').selectOption("HEAD");
    await viewer.locator('input[name="compare-file"]').fill("notes.txt");
    await viewer.getByTestId("compare-submit").click();
    await viewer.getByTestId("history-file-diff").locator(".diff-line.add", { hasText: "hello history" }).waitFor();
    await shots(page, "05-history-compare");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
  });

  await step("the dev server starts from the Env pane, answers at the address it gives, and stops", async () => {
    assert.ok(sessionOpen, "the session runs");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
    const server = page.getByTestId("dev-server");
    await server.getByTestId("start-dev-server").click();
    await server.getByTestId("dev-server-state").filter({ hasText: "running" }).waitFor({ timeout: 15000 });
    await page.getByTestId("session-logs").locator(".log", { hasText: "listening on" }).waitFor({ timeout: 15000 });
    const address = (await server.getByTestId("dev-server-address").locator("a").innerText()).trim();
    assert.match(address, /^http:\/\/localhost:\d+\/$/);
    const answer = await (await fetch(address)).text();
    assert.match(answer, /^dev server on \d+$/);
    await server.getByTestId("domain-not-ready").waitFor();
    await shots(page, "06-dev-server");
    await server.getByTestId("restart-dev-server").click();
    await server.getByTestId("dev-server-state").filter({ hasText: "running" }).waitFor({ timeout: 15000 });
    await server.getByTestId("stop-dev-server").click();
    await server.getByTestId("dev-server-state").filter({ hasText: "stopped" }).waitFor({ timeout: 15000 });
    await assert.rejects(fetch(address), "nothing answers once it stopped");
  });

  await step("the local-domain set-up says what it will change on the machine before the click", async () => {
    await page.getByTestId("open-domain-setup").click();
    const setup = page.getByTestId("domain-setup");
    await setup.waitFor();
    const changes = await setup.getByTestId("domain-changes").innerText();
    assert.match(changes, /trust anchors/);
    assert.match(changes, /resolved\.conf\.d\/quaverlin-zorv\.conf/);
    await shots(page, "07-domain-setup");
    await page.keyboard.press("Escape");
  });

  await step("a pull request opens from unsaved work, saving its checkpoint first, and merges, the session working on while its branch stands here", async () => {
    assert.ok(sessionOpen, "the session runs");
    await page.locator(".xterm").click();
    await page.locator(".xterm.focus").waitFor();
    await page.keyboard.type("work for review");
    await page.keyboard.press("Enter");
    await page.locator(".xterm-rows", { hasText: "agent heard: work for review" }).waitFor({ timeout: 20000 });
    await page.getByTestId("open-pr").click();
    const dialog = page.getByRole("dialog", { name: "Open a pull request" });
    await dialog.getByTestId("pr-unsaved").filter({ hasText: "notes.txt" }).waitFor({ timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value !== "");
    assert.doesNotMatch(await dialog.getByTestId("pr-description").inputValue(), /0 files changed/);
    await shots(page, "12-pull-request-unsaved");
    await dialog.getByTestId("pr-submit").click();
    await dialog.getByTestId("pr-created").waitFor({ timeout: 30000 }).catch(async (e) => {
      throw new Error(`the dialog says ${JSON.stringify(await dialog.innerText())}: ${e.message}`);
    });
    await dialog.getByTestId("pr-saved-first").waitFor();
    const opened = forge.pulls.get(1);
    assert.equal(opened?.base.ref, "main");
    const pushed = git(path.join(root, "origin", "octo", "widget.git"), "show", `${opened.head.ref}:notes.txt`);
    assert.match(pushed, /work for review/, "the unsaved work reached the pull request's branch");
    await dialog.getByRole("button", { name: "Close" }).last().click();
    await page.getByTestId("session-pr").filter({ hasText: "#1" }).waitFor({ timeout: 10000 });
    await page.getByTestId("merge-pr").click();
    const merge = page.getByRole("dialog", { name: "Merge pull request #1" });
    await merge.waitFor();
    if (await merge.getByTestId("merge-close-session").isChecked()) await merge.getByTestId("merge-close-session").uncheck();
    await merge.getByTestId("merge-submit").click();
    await merge.getByTestId("merge-done").waitFor({ timeout: 20000 });
    await merge.getByRole("button", { name: "Close" }).last().click();
    // The session's worktree still holds its branch here, so the session is
    // not read-only: its agent stays, and the next pull request can be opened.
    await page.getByTestId("session-pr").filter({ hasText: "#1 merged" }).waitFor({ timeout: 15000 });
    await page.getByTestId("open-pr").waitFor();
    await page.locator(".session-centre .xterm").waitFor();
    assert.equal(await page.getByTestId("read-only-session").count(), 0);
    await shots(page, "13-merged");
  });

  await step("the project's history lists its branches' commits without the workspace's own records", async () => {
    await page.getByTestId("project-row").filter({ hasText: "widget" }).click();
    await page.getByTestId("project-history").click();
    const viewer = page.getByTestId("history-viewer");
    await viewer.getByTestId("history-commit").filter({ hasText: "First commit" }).waitFor();
    await viewer.getByTestId("history-commit").filter({ hasText: "Note what the agent heard" }).first().waitFor();
    const rows = await viewer.getByTestId("history-commit").allInnerTexts();
    assert.ok(!rows.some((c) => /session meta|knows session|checkpoint/i.test(c)), `only branches' commits: ${rows}`);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
  });

  await step("the project's commands and copy patterns are forms, and the tracker chosen there lists its issues", async () => {
    await page.getByTestId("project-row").filter({ hasText: "widget" }).click();
    await page.getByTestId("issues-unreachable").filter({ hasText: "choose one under Project configuration" }).waitFor();
    await page.getByRole("button", { name: /Project configuration/ }).click();
    const commands = page.getByTestId("config-commands");
    await commands.getByTestId("config-command").first().waitFor();
    assert.equal(await commands.locator('input[name="command-name-0"]').inputValue(), "web");
    assert.equal(await commands.locator('select[name="command-type-0"]').inputValue(), "startup");
    await page.getByTestId("add-copy-pattern").click();
    await page.locator('input[name="copy-pattern-0"]').fill(".env.local");
    assert.equal(await page.locator(".project-config textarea").count(), 0, "no raw JSON left to edit");
    await page.locator('select[name="tracker-kind"]').selectOption("github");
    await shots(page, "10-project-config-forms");
    await page.getByRole("button", { name: "Save configuration" }).click();
    await page.locator(".project-config .ok").waitFor({ timeout: 10000 });
    await page.getByTestId("issues").getByText("Widget crashes on start").waitFor({ timeout: 15000 }).catch(async (e) => {
      throw new Error(`the issues say ${JSON.stringify(await page.getByTestId("issues").innerText())}: ${e.message}`);
    });
    await page.getByTestId("issue-row").filter({ hasText: "Widget crashes on start" }).getByTestId("issue-label").filter({ hasText: "bug" }).waitFor();
    const [config] = await prepare(WebSocket, program, [["get_project_config", { project_id: projectId }]]);
    assert.equal(config.issue_tracker?.type, "github");
    assert.deepEqual(config.copy_patterns, [{ pattern: ".env.local" }]);
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 10000 });
  });

  await step("a second configuration of a kind says so and offers the existing one; its new kind shows on its session", async () => {
    assert.ok(sessionOpen, "the session runs");
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Agents" }).click();
    await page.locator('input[name="agent-name"]').fill("Another fake");
    await page.locator('input[name="agent-type"]').fill("fake-cli");
    await page.locator('input[name="agent-path"]').fill(fakeAgent);
    await page.getByTestId("add-agent").click();
    const said = page.getByTestId("agent-kind-exists");
    await said.filter({ hasText: "Fake agent is the configuration of fake-cli already" }).waitFor();
    assert.equal(await page.getByTestId("agent-row").count(), 2, "nothing was added");
    await shots(page, "09-agent-kind-exists");
    await said.getByTestId("edit-existing-agent").click();
    await page.locator('input[name="edit-agent-type"]').fill("fake-cli-renamed");
    await page.getByTestId("save-agent").click();
    await page.getByTestId("agent-row").filter({ hasText: "fake-cli-renamed" }).waitFor();
    await page.getByTestId("session-row").first().click();
    await page.getByTestId("session-agent-kind").filter({ hasText: "fake-cli-renamed" }).waitFor();
  });

  await step("importing a folder pushes nothing unless the user ticks it", async () => {
    const folder = path.join(root, "user", "own", "gadget");
    mkdirSync(folder, { recursive: true });
    const bare = path.join(root, "own-origin", "octo", "gadget.git");
    mkdirSync(bare, { recursive: true });
    git(bare, "init", "--bare", "-q");
    git(folder, "init", "-q", "-b", "main");
    writeFileSync(path.join(folder, "a.txt"), "a\n");
    git(folder, "add", "-A");
    git(folder, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "mine");
    git(folder, "remote", "add", "origin", bare);
    await page.getByTestId("add-project").click();
    await page.getByRole("tab", { name: "Import folder" }).click();
    await page.locator('input[name="import-path"]').fill(folder);
    const plan = page.getByTestId("import-plan");
    await plan.filter({ hasText: "nothing is pushed" }).waitFor();
    const push = page.locator('input[name="import-push"]');
    assert.equal(await push.isChecked(), false, "the push is off unless ticked");
    await push.check();
    await plan.filter({ hasText: "pushes the current branch" }).waitFor();
    await shots(page, "08-import-push-choice");
    await push.uncheck();
    await page.getByRole("button", { name: "Import" }).click();
    await page.locator(".project-view h1", { hasText: "gadget" }).waitFor({ timeout: 20000 });
    assert.equal(git(bare, "for-each-ref").trim(), "", "origin got nothing");
  });

  await step("the take-over banner's link can be clicked while a dialog is open", async () => {
    await page.getByTestId("add-project").click();
    await page.locator(".dialog").waitFor();
    await prepare(WebSocket, program, [["list_projects", {}]]);
    await page.getByRole("button", { name: "Take it back" }).click({ timeout: 5000 });
    await page.locator(".conn-open").waitFor({ timeout: 10000 });
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("an agent CLI missing from the PATH says how to install it and takes a program pointed at", async () => {
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 10000 });
    const missing = page.locator(".machine-list li.missing");
    await page.locator(".machine-list li").first().waitFor();
    if ((await missing.count()) === 0) return "every agent CLI is on this machine's PATH";
    const row = missing.first();
    const name = (await row.locator("span").nth(1).innerText()).trim();
    assert.match(await row.getByTestId("agent-missing").innerText(), /npm install -g /);
    await row.getByTestId("point-at-agent").click();
    await row.locator("input").fill(path.join(root, "no-such-program"));
    await row.getByTestId("use-agent-program").click();
    await row.locator(".error-line", { hasText: "is not a program on this machine" }).waitFor();
    await shots(page, "11-first-start-agents");
    await row.locator("input").fill(fakeAgent);
    await row.getByTestId("use-agent-program").click();
    await page.locator(".machine-list li.found", { hasText: name }).filter({ hasText: "configured under Settings" }).waitFor();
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

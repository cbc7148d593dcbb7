// Two things that happen to a session's work behind the user's back, in a
// real browser against `quaverlin --headless` and a git origin over smart
// HTTP. A project file copied into every session (.env) that two sessions
// edit at once: the one replaced is kept aside, and the page says where.
// Commits another clone pushed onto the session's published branch: the
// publish is refused, the page lists them and imports them into the session,
// then publishes again, with both the outside commit and the session's work.
// A configuration edit another clone pushed while the project's configuration
// form was open: the form's save keeps it.
//   node sync_and_outside_commits_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { openBrowser, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("sync-outside");
const step = steps.step;

// Appends each line it reads to notes.txt in its folder.
function makeFakeAgent() {
  const file = path.join(root, "fake-agent");
  writeFileSync(file, '#!/bin/sh\necho "fake agent ready"\nwhile IFS= read -r line; do\n  echo "$line" >> notes.txt\n  echo "agent heard: $line"\ndone\n');
  chmodSync(file, 0o755);
  return file;
}

// git over the origin's HTTP, which this process serves: it must not block.
const gitOverHttp = (cwd, ...a) => promisify(execFile)("git", a, { cwd });

const worktrees = () => {
  const folder = path.join(root, "home", "w");
  return existsSync(folder) ? readdirSync(folder).map((name) => path.join(folder, name)) : [];
};
const read = (file) => (existsSync(file) ? readFileSync(file, "utf8") : null);
async function until(what, test, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const program = {};
let context;
let origin;
try {
  const originRoot = makeOrigin(root, ["team", "demo.git"], { "README.md": "# Demo\n", ".gitignore": "node_modules/\n" });
  const bare = path.join(originRoot, "team", "demo.git");
  // Pushes without a user name, as this origin asks for none.
  git(bare, "config", "http.receivepack", "true");
  origin = await startGitOrigin(originRoot);
  await startProgram(args.quaverlin, root, {}, program);
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["update_project_config", (r) => ({ project_id: r[0].id, config: { copy_patterns: [{ pattern: ".env" }] } })],
    ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: makeFakeAgent() } }],
  ]);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  await page.goto(program.base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();

  const newSession = async () => {
    const before = worktrees();
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 30000 });
    await until("the session's worktree", () => worktrees().length > before.length);
    return worktrees().find((w) => !before.includes(w));
  };
  const tell = async (line) => {
    await page.locator(".xterm").click();
    await page.locator(".xterm.focus").waitFor();
    await page.keyboard.type(line);
    await page.keyboard.press("Enter");
    await page.locator(".xterm-rows", { hasText: `agent heard: ${line}` }).waitFor();
  };

  let first = null;
  await step("a .env edited in two sessions at once: the replaced one is kept outside the worktree and the page says where", async () => {
    first = await newSession();
    const second = await newSession();
    writeFileSync(path.join(first, ".env"), "TOKEN=one\n");
    await until("the project's .env in the second session", () => read(path.join(second, ".env")) === "TOKEN=one\n");
    // Both within the interval the sync waits for a file to settle.
    writeFileSync(path.join(second, ".env"), "TOKEN=mine\n");
    writeFileSync(path.join(first, ".env"), "TOKEN=two\n");
    const row = page.getByTestId("file-sync-kept-row");
    await row.first().waitFor();
    assert.match(await row.first().innerText(), /The \.env changed in session “[^”]+” was replaced by the project's copy\. Your text is kept at/);
    const kept = (await row.first().getByTestId("kept-path").innerText()).trim();
    assert.ok(path.isAbsolute(kept), `a full path: ${kept}`);
    assert.ok(!worktrees().some((w) => kept.startsWith(w + path.sep)), `kept outside every worktree: ${kept}`);
    assert.ok(["TOKEN=mine\n", "TOKEN=two\n"].includes(read(kept)), `the kept file holds the replaced text: ${JSON.stringify(read(kept))}`);
    await themeShots(page, outDir, "sync-outside", "01-kept-copy");
    await row.first().getByRole("button", { name: "Open the session" }).click();
    await page.locator(".session-view").waitFor();
    await row.first().getByRole("button", { name: "Dismiss" }).click();
    await page.getByTestId("file-sync-kept").waitFor({ state: "detached" });
  });

  await step("commits pushed onto the published branch from another clone are listed, imported and published with the session's work", async () => {
    assert.ok(first, "the sessions were made");
    // The session the notice opened.
    await page.locator(".session-view").waitFor();
    await tell("first work");
    await page.getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor();
    await page.getByRole("button", { name: "Publish" }).click();
    await page.locator(".ok-line", { hasText: "Published." }).waitFor({ timeout: 30000 });
    const branch = git(bare, "for-each-ref", "--format=%(refname:short)", "refs/heads").split("\n").find((b) => b && b !== "main");
    assert.ok(branch, "the session's branch reached origin");

    // A teammate's clone adds a commit to that branch.
    const other = path.join(root, "other");
    await gitOverHttp(root, "clone", "-q", "--branch", branch, `http://127.0.0.1:${origin.port}/team/demo.git`, other);
    writeFileSync(path.join(other, "elsewhere.txt"), "made in another clone\n");
    git(other, "add", "elsewhere.txt");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-m", "Fix made in another clone");
    await gitOverHttp(other, "push", "-q", "origin", `HEAD:refs/heads/${branch}`);
    const teammate = git(other, "rev-parse", "HEAD").trim();

    await tell("second work");
    await page.getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor();
    await page.getByRole("button", { name: "Publish" }).click();
    const offer = page.getByTestId("external-commits");
    await offer.waitFor({ timeout: 30000 });
    await offer.getByTestId("external-commit").filter({ hasText: "Fix made in another clone" }).waitFor();
    assert.match(await offer.innerText(), /Teammate/);
    await themeShots(page, outDir, "sync-outside", "02-outside-commits");
    await offer.getByTestId("import-external-commits").click();
    await page.locator(".ok-line", { hasText: "Published." }).waitFor({ timeout: 30000 });
    await offer.waitFor({ state: "detached" });

    const published = (file) => git(bare, "show", `refs/heads/${branch}:${file}`);
    assert.equal(published("elsewhere.txt"), "made in another clone\n", "the outside commit stays on the branch");
    assert.match(published("notes.txt"), /first work\nsecond work\n/, "and the session's work is published with it");
    // The teammate's commit itself stays in the branch's history: their pull is a fast-forward.
    git(bare, "merge-base", "--is-ancestor", teammate, `refs/heads/${branch}`);
    await gitOverHttp(other, "pull", "-q", "--ff-only", "origin", branch);
    assert.equal(read(path.join(other, "notes.txt")), published("notes.txt"), "the teammate's pull brings the session's work");
  });

  await step("with nothing new since the last publish, the imported commits become the session's own line and worktree", async () => {
    const branch = git(bare, "for-each-ref", "--format=%(refname:short)", "refs/heads").split("\n").find((b) => b && b !== "main");
    // The teammate's clone, fast-forwarded above, pushes again.
    const other = path.join(root, "other");
    writeFileSync(path.join(other, "second.txt"), "a second outside fix\n");
    git(other, "add", "second.txt");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-m", "Second fix from another clone");
    await gitOverHttp(other, "push", "-q", "origin", `HEAD:refs/heads/${branch}`);
    const teammate = git(other, "rev-parse", "HEAD").trim();

    await page.getByRole("button", { name: "Publish" }).click();
    const offer = page.getByTestId("external-commits");
    await offer.getByTestId("external-commit").filter({ hasText: "Second fix from another clone" }).waitFor({ timeout: 30000 });
    await offer.getByTestId("import-external-commits").click();
    await page.locator(".ok-line", { hasText: "Published." }).waitFor({ timeout: 30000 });
    const worktree = worktrees().find((w) => /second work/.test(read(path.join(w, "notes.txt")) ?? ""));
    assert.equal(read(path.join(worktree, "second.txt")), "a second outside fix\n", "the session's worktree holds the outside fix");
    const log = git(bare, "log", "--format=%s", `refs/heads/${branch}`);
    assert.equal(log.split("\n")[0], "Second fix from another clone", `the outside commit is the branch's tip: ${log}`);
    git(bare, "merge-base", "--is-ancestor", teammate, `refs/heads/${branch}`);
    await gitOverHttp(other, "pull", "-q", "--ff-only", "origin", branch);
    return `branch: ${log.trim().split("\n").join(" < ")}`;
  });

  await step("a teammate's push that conflicts with the session's new work leaves the worktree and index as they were, and is merged from the Timeline", async () => {
    const branch = git(bare, "for-each-ref", "--format=%(refname:short)", "refs/heads").split("\n").find((b) => b && b !== "main");
    const other = path.join(root, "other");
    await tell("third work");
    await page.getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).last().waitFor();
    // The teammate adds a line where the session just added its own.
    writeFileSync(path.join(other, "notes.txt"), read(path.join(other, "notes.txt")) + "the teammate's line\n");
    git(other, "add", "notes.txt");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-m", "Teammate's conflicting line");
    await gitOverHttp(other, "push", "-q", "origin", `HEAD:refs/heads/${branch}`);
    const teammate = git(other, "rev-parse", "HEAD").trim();

    const worktree = worktrees().find((w) => /third work/.test(read(path.join(w, "notes.txt")) ?? ""));
    assert.ok(worktree, "the session's worktree");
    // Unsaved work of the user's, staged and not: the import's try must keep both.
    writeFileSync(path.join(worktree, "unsaved.txt"), "the user's unsaved file\n");
    writeFileSync(path.join(worktree, "staged.txt"), "the user's staged file\n");
    git(worktree, "add", "staged.txt");
    const index = git(worktree, "rev-parse", "--path-format=absolute", "--git-path", "index").trim();
    const notesBefore = read(path.join(worktree, "notes.txt"));
    const indexBefore = readFileSync(index);

    await page.getByRole("button", { name: "Publish" }).click();
    const offer = page.getByTestId("external-commits");
    await offer.getByTestId("external-commit").filter({ hasText: "Teammate's conflicting line" }).waitFor({ timeout: 30000 });
    await offer.getByTestId("import-external-commits").click();
    // The refusal gives way to what is left to do: the merge, not another import.
    const left = page.locator(".error-line", { hasText: "Nothing in the worktree was changed" });
    await left.waitFor({ timeout: 30000 });
    assert.match(await left.innerText(), /conflicts in notes\.txt/);
    assert.equal(await page.getByTestId("import-external-commits").count(), 0, "nothing is left to import");
    await themeShots(page, outDir, "sync-outside", "03-conflicting-import");
    assert.equal(read(path.join(worktree, "notes.txt")), notesBefore, "the user's file is as it was, without conflict markers");
    assert.equal(read(path.join(worktree, "unsaved.txt")), "the user's unsaved file\n");
    assert.ok(readFileSync(index).equals(indexBefore), "the user's index is as it was");
    assert.notEqual(git(bare, "rev-parse", `refs/heads/${branch}`).trim(), teammate, "the import's own checkpoint is on origin");
    git(bare, "merge-base", "--is-ancestor", teammate, `refs/heads/${branch}`);
    // Publishing before the import is merged would drop the teammate's commit from origin: refused.
    const importedTip = git(bare, "rev-parse", `refs/heads/${branch}`).trim();
    await page.getByRole("button", { name: "Publish", exact: true }).click();
    await page.locator(".error-line", { hasText: "merge them into it from the Timeline, then publish again" }).waitFor({ timeout: 30000 });
    assert.equal(git(bare, "rev-parse", `refs/heads/${branch}`).trim(), importedTip, "origin's branch is as the import left it");

    // The imported commit is in the Timeline, with a Merge the user settles.
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    const timeline = page.getByTestId("timeline");
    const imported = timeline.locator("li", { has: page.locator(".cp-title", { hasText: "Teammate's conflicting line" }) }).first();
    await imported.waitFor({ timeout: 20000 });
    await imported.getByTestId("merge-checkpoint").click();
    const panel = page.getByTestId("merge-panel");
    await panel.getByTestId("merge-settle").waitFor({ timeout: 20000 });
    assert.match(read(path.join(worktree, "notes.txt")), /<<<<<<< /, "the Timeline's merge writes the conflict for the user to settle");
    writeFileSync(path.join(worktree, "notes.txt"), notesBefore + "the teammate's line\n");
    await panel.getByTestId("confirm-merge").click();
    await panel.waitFor({ state: "detached", timeout: 20000 });
    await page.getByRole("button", { name: "Publish", exact: true }).click();
    await page.locator(".ok-line", { hasText: "Published." }).last().waitFor({ timeout: 30000 });
    const published = git(bare, "show", `refs/heads/${branch}:notes.txt`);
    assert.match(published, /third work\nthe teammate's line\n$/, `both lines are published: ${published}`);
    git(bare, "merge-base", "--is-ancestor", teammate, `refs/heads/${branch}`);
    await gitOverHttp(other, "pull", "-q", "--ff-only", "origin", branch);
  });

  await step("a configuration edit another clone pushed while the form was open is kept by the form's save", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    const configButton = page.getByRole("button", { name: /Project configuration/ });
    await configButton.waitFor();
    if ((await configButton.getAttribute("aria-expanded")) !== "true") await configButton.click();
    const commands = page.getByTestId("config-commands");
    await commands.waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[name="project.revision"]').count(), 0, "the revision is no field of the form");
    // With the form open, another clone adds a copied file and pushes.
    const other = path.join(root, "other-config");
    await gitOverHttp(root, "clone", "-q", "--branch", "quaverlin/config", `http://127.0.0.1:${origin.port}/team/demo.git`, other);
    const file = path.join(other, ".zorv", "project.yaml");
    assert.match(read(file), /copy_patterns:\n- pattern: \.env\n$/, `the copied files are the document's last lines: ${read(file)}`);
    writeFileSync(file, read(file) + "- pattern: .env.local\n");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-am", "Copy .env.local too");
    await gitOverHttp(other, "push", "-q", "origin", "quaverlin/config");

    // Here a command is added to the form as it was read, and saved.
    await commands.getByTestId("add-config-command").click();
    await commands.locator('input[name="command-name-0"]').fill("lint");
    await commands.locator('input[name="command-line-0"]').fill("npm run lint");
    await page.getByRole("button", { name: "Save configuration" }).click();
    await page.locator(".project-config .ok").waitFor({ timeout: 30000 });
    const pushed = git(bare, "show", "quaverlin/config:.zorv/project.yaml");
    assert.match(pushed, /npm run lint/, `the saved command is on origin: ${pushed}`);
    assert.match(pushed, /\.env\.local/, `and the other clone's pattern is kept: ${pushed}`);
    // The form shows what was written.
    await page.waitForFunction(() => document.querySelector('[data-testid="config-copy-patterns"] input[name="copy-pattern-1"]')?.value === ".env.local", null, { timeout: 10000 });
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, origin, root });
}
steps.finish();

// A session's work thrown back to its base from the Timeline, and sessions
// closed (after a merge into the parent, and from the session head), in a
// real browser against `quaverlin --headless` and a git origin over smart
// HTTP: the restore sets the changes aside in a "wip" checkpoint and leaves
// no checkpoint current; a closed session leaves the list while its worktree
// (ignored and uncommitted files too) stays, and it is not among the deleted.
//   node close_and_restore_to_base_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { newSessionFromTree, openProgramPage, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("close-and-restore-to-base");
const step = steps.step;

function makeFakeAgent() {
  const file = path.join(root, "fake-claude");
  writeFileSync(file, ["#!/bin/sh", 'case "$1" in mcp) exit 1 ;; esac', 'echo "fake agent ready"', 'while IFS= read -r line; do echo "agent heard: $line"; done', ""].join("\n"));
  chmodSync(file, 0o755);
  return file;
}

const program = {};
let context;
let origin;
try {
  const base = { "README.md": "# Demo\n", "notes.txt": "first line\n", ".gitignore": "local.db\n" };
  const originRoot = makeOrigin(root, ["team", "demo.git"], base);
  const bare = path.join(originRoot, "team", "demo.git");
  git(bare, "config", "http.receivepack", "true");
  origin = await startGitOrigin(originRoot);
  await startProgram(args.quaverlin, root, {}, program);
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Claude", agent_type: "claude-code", executable_path: makeFakeAgent() } }],
  ]);
  // The page is the only client once it connects (another would take the
  // workspace over): what the core keeps is read from the disk, the origin
  // and the page's own views.
  const worktrees = path.join(root, "home", "w");
  const listed = () => (existsSync(worktrees) ? readdirSync(worktrees).map((n) => path.join(worktrees, n)) : []);
  // A new session from the tree, and its worktree.
  const newSession = async () => {
    const before = new Set(listed());
    await newSessionFromTree(page, "demo");
    const worktree = listed().find((w) => !before.has(w));
    assert.ok(worktree, "the session's worktree");
    return worktree;
  };
  // The session is off the tree and not among the project's deleted sessions.
  const closedNotDeleted = async () => {
    await page.getByTestId("session-row").first().waitFor({ state: "detached" });
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("project-deleted-sessions").click();
    const dialog = page.getByTestId("deleted-sessions-dialog");
    await dialog.getByTestId("no-deleted-sessions").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  };
  const head = () => page.locator(".session-head");
  const checkpoint = async () => {
    await head().getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor({ timeout: 30000 });
  };

  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  const firstWorktree = await newSession();

  await step("Restore to base puts the worktree back to the base's tip, keeps the changes in a wip checkpoint, and leaves no checkpoint current", async () => {
    writeFileSync(path.join(firstWorktree, "notes.txt"), "first line\nthe session's line\n");
    writeFileSync(path.join(firstWorktree, "added.txt"), "made in the session\n");
    await checkpoint();
    writeFileSync(path.join(firstWorktree, "notes.txt"), "first line\nthe session's line\nnot saved yet\n");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline", exact: true }).click();
    const timeline = page.getByTestId("timeline");
    await timeline.getByTestId("current-checkpoint").waitFor();
    await timeline.getByTestId("timeline-base").getByText("main").waitFor();
    await timeline.getByTestId("restore-to-base").click();
    const confirm = page.locator('[role=alertdialog][aria-label="Restore to base"]');
    await confirm.getByText("notes.txt").waitFor();
    assert.match(await confirm.innerText(), /current tip of main/);
    await themeShots(page, outDir, "close-and-restore-to-base", "01-restore-to-base-confirm");
    const before = await timeline.locator("li.cp").count();
    await confirm.getByTestId("confirm-restore-to-base").click();
    await confirm.waitFor({ state: "detached", timeout: 30000 });
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="timeline"] li.cp').length > n, before, { timeout: 30000 });
    assert.equal(await timeline.getByTestId("current-checkpoint").count(), 0, "no checkpoint is current after a restore to base");
    assert.equal(readFileSync(path.join(firstWorktree, "notes.txt"), "utf8"), base["notes.txt"]);
    assert.equal(existsSync(path.join(firstWorktree, "added.txt")), false, "a file the session added is gone");
    await timeline.locator("li.cp-wip").first().waitFor();
    await themeShots(page, outDir, "close-and-restore-to-base", "02-restored-to-base");
  });

  await step("a merge into the parent that closes the session keeps its worktree with its ignored files, and does not delete it", async () => {
    writeFileSync(path.join(firstWorktree, "notes.txt"), "first line\nmerged line\n");
    writeFileSync(path.join(firstWorktree, "local.db"), "the session's local data\n");
    await checkpoint();
    await head().getByRole("button", { name: "Publish" }).click();
    await page.locator(".ok-line", { hasText: "Published." }).waitFor({ timeout: 30000 });
    await page.getByTestId("merge-parent").click();
    const dialog = page.getByRole("dialog", { name: "Merge to parent" });
    await dialog.getByTestId("merge-squash").uncheck();
    await dialog.getByTestId("merge-close-session").check();
    await dialog.getByTestId("merge-submit").click();
    await page.locator(".session-view").waitFor({ state: "detached", timeout: 30000 });
    assert.equal(git(bare, "show", "main:notes.txt"), "first line\nmerged line\n", "the merge reached origin's main");
    assert.ok(existsSync(firstWorktree), "the worktree stays");
    assert.equal(readFileSync(path.join(firstWorktree, "local.db"), "utf8"), "the session's local data\n", "an ignored file stays");
    assert.ok(git(firstWorktree, "rev-parse", "HEAD").trim(), "the worktree is still a git worktree");
    await closedNotDeleted();
  });

  await step("Close in the session head asks first, then takes the session off the list with its worktree left as it is", async () => {
    const secondWorktree = await newSession();
    writeFileSync(path.join(secondWorktree, "draft.txt"), "not committed\n");
    await head().getByTestId("close-session").click();
    const dialog = page.getByRole("dialog", { name: "Close the session" });
    await dialog.getByText("Nothing of its work is deleted").waitFor();
    await themeShots(page, outDir, "close-and-restore-to-base", "03-close-confirm");
    await dialog.getByTestId("confirm-close-session").click();
    await page.locator(".session-view").waitFor({ state: "detached", timeout: 30000 });
    assert.equal(readFileSync(path.join(secondWorktree, "draft.txt"), "utf8"), "not committed\n", "uncommitted work stays in the worktree");
    await closedNotDeleted();
  });

  await step("a session closed here is reopened from the New-session dialog, under its own row and with its worktree", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("new-session").click();
    await page.getByRole("radio", { name: "A session from another device" }).click();
    const picker = page.getByTestId("substrate-picker");
    const closed = picker.getByTestId("substrate-session").filter({ has: page.getByTestId("substrate-session-closed") });
    await closed.first().waitFor({ timeout: 30000 });
    assert.equal(await closed.count(), 2, "both sessions closed here are offered again");
    await themeShots(page, outDir, "close-and-restore-to-base", "04-closed-in-picker");
    await closed.first().getByRole("button", { name: "Reopen" }).click();
    await page.locator(".session-view").waitFor({ timeout: 30000 });
    await page.getByTestId("session-row").first().waitFor();
    assert.equal(await page.getByTestId("session-row").count(), 1, "one session back, not a second copy");
  });

  await step("a checkpoint that holds a repository of the worktree by its commit alone says so, from the head and from the Timeline", async () => {
    const worktree = await newSession();
    // A repository cloned into the worktree and worked on: the checkpoint
    // records the commit it stands on, not its files.
    const nested = (name) => {
      const folder = path.join(worktree, "vendor", name);
      git(path.join(worktree), "init", "-q", folder);
      writeFileSync(path.join(folder, "lib.txt"), `${name}\n`);
      git(folder, "add", "lib.txt");
      git(folder, "-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", name);
    };
    nested("lib");
    await head().getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor({ timeout: 30000 });
    assert.match(await page.locator(".ok-line").innerText(), /Recorded by the commit they stand on, not by their files: vendor\/lib/);
    nested("other");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline", exact: true }).click();
    await page.locator('input[name="checkpoint-title"]').fill("With another library");
    await page.getByTestId("create-checkpoint").click();
    const note = page.getByTestId("checkpoint-note");
    await note.waitFor({ timeout: 30000 });
    assert.equal(await note.innerText(), "Recorded by the commit they stand on, not by their files: vendor/other");
    await themeShots(page, outDir, "close-and-restore-to-base", "05-checkpoint-note");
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

// A base update stopped by a conflict, handed to the session's agent from the
// Base pane, in a real browser against `quaverlin --headless` and a git
// origin over smart HTTP. The agent (a stand-in of the CLI, run as the CLI is
// run for this: "-p", the prompt on its input, in a folder of the conflicted
// files) settles the files; the update then goes on by itself to its end,
// with the agent's files in the worktree.
//   node base_update_agent_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { newSessionFromTree, openProgramPage, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("base-update-agent");
const step = steps.step;
const gitOverHttp = (cwd, ...a) => promisify(execFile)("git", a, { cwd });

// Once it exists, the agent asked to resolve goes to work.
const agentGo = path.join(root, "agent-go");

// As the session's terminal: says it is ready and reads lines. Asked to
// resolve ("-p"): reads the prompt, waits for `agentGo`, keeps both sides of
// every conflict in the files of its folder, and says so.
function makeFakeAgent() {
  const file = path.join(root, "fake-claude");
  writeFileSync(
    file,
    [
      "#!/bin/sh",
      'case "$1" in',
      '  -p) cat > prompt.txt; rm prompt.txt',
      `      while [ ! -e '${agentGo}' ]; do sleep 0.05; done`,
      "      find . -type f | while IFS= read -r f; do sed -i -e '/^||||||| /,/^=======$/d' -e '/^<<<<<<< /d' -e '/^=======$/d' -e '/^>>>>>>> /d' \"$f\"; done",
      '      echo "settled the conflicts"; exit 0 ;;',
      "  mcp) exit 1 ;;",
      "esac",
      'echo "fake agent ready"',
      'while IFS= read -r line; do echo "agent heard: $line"; done',
      "",
    ].join("\n"),
  );
  chmodSync(file, 0o755);
  return file;
}

const program = {};
let context;
let origin;
try {
  const originRoot = makeOrigin(root, ["team", "demo.git"], { "README.md": "# Demo\n", "notes.txt": "first line\n" });
  const bare = path.join(originRoot, "team", "demo.git");
  git(bare, "config", "http.receivepack", "true");
  origin = await startGitOrigin(originRoot);
  const url = `http://127.0.0.1:${origin.port}/team/demo.git`;
  await startProgram(args.quaverlin, root, {}, program);
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: url, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Claude", agent_type: "claude-code", executable_path: makeFakeAgent() } }],
  ]);

  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  await newSessionFromTree(page, "demo");
  const folder = path.join(root, "home", "w");
  const worktree = existsSync(folder) ? readdirSync(folder).map((n) => path.join(folder, n))[0] : null;
  assert.ok(worktree, "the session's worktree");

  await step("a checkpoint that conflicts with the base stops the update, and the agent is asked to settle it", async () => {
    writeFileSync(path.join(worktree, "notes.txt"), "first line\nthe session's line\n");
    await page.getByRole("button", { name: "Checkpoint" }).click();
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor();
    // The base moves where the session wrote.
    const other = path.join(root, "other");
    await gitOverHttp(root, "clone", "-q", url, other);
    writeFileSync(path.join(other, "notes.txt"), "first line\nthe base's line\n");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-am", "The base's line");
    await gitOverHttp(other, "push", "-q", "origin", "HEAD:refs/heads/main");

    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Base" }).click();
    const pane = page.getByRole("region", { name: "Base update" });
    await pane.getByRole("button", { name: "Update from base" }).click();
    await pane.getByRole("button", { name: "Replay now" }).click({ timeout: 30000 });
    await pane.locator(".blocked-files").getByText("notes.txt").waitFor({ timeout: 30000 });
    await themeShots(page, outDir, "base-update-agent", "01-blocked");
    // The merge program would open on the machine the program runs on, not this browser's.
    assert.equal(await pane.getByTestId("open-merge-tool").count(), 0, "the web remote offers no merge program");
    // A side is chosen, so only the agent's work holds "Continue update" back.
    await pane.getByRole("radio", { name: "Keep the session's" }).check();
    const resume = pane.getByRole("button", { name: "Continue update" });
    assert.ok(await resume.isEnabled(), "Continue update is offered once every file has a choice");
    await pane.getByTestId("ask-agent").click();
    await pane.getByRole("button", { name: "The agent is resolving…" }).waitFor({ timeout: 30000 });
    assert.ok(await resume.isDisabled(), "Continue update waits while the agent works on the files");
    writeFileSync(agentGo, "");
    await pane.locator(".activity", { hasText: "settled the conflicts" }).waitFor({ timeout: 60000 });
  });

  await step("once the agent's files hold no marker, the update goes on to its end with them", async () => {
    const pane = page.getByRole("region", { name: "Base update" });
    await pane.getByText(/Up to date: \d+ checkpoint\(s\) replayed/).waitFor({ timeout: 60000 });
    const notes = readFileSync(path.join(worktree, "notes.txt"), "utf8");
    assert.doesNotMatch(notes, /^(<<<<<<<|=======|>>>>>>>)/m, "no conflict marker is left");
    assert.match(notes, /the session's line/, notes);
    assert.match(notes, /the base's line/, notes);
    const base = git(bare, "rev-parse", "main").trim();
    git(worktree, "merge-base", "--is-ancestor", base, "HEAD");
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

// A session made on one device, opened on another from the New-session
// dialog, in a real browser against `quaverlin --headless` and a git origin
// over smart HTTP. Device A is one program home: it clones the project,
// makes a session with a checkpoint, and pushes the session's refs to origin
// as it does by itself. Device B is a second program home with its own clone
// of the project: "A session from another device" lists A's session, opens
// it with a worktree of B's own, and shows its files and its timeline. With
// origin gone, the list is what B holds, and the session is marked as here.
//   node substrate_picker_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openProgramPage, prepare, setUpProgramTest, startProgram, stopProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("substrate-picker");
const step = steps.step;

// The same agent on both devices, each with its own copy of the program.
function makeFakeAgent(folder) {
  const file = path.join(folder, "fake-agent");
  writeFileSync(file, '#!/bin/sh\necho "fake agent ready"\nwhile IFS= read -r line; do echo "agent heard: $line"; done\n');
  chmodSync(file, 0o755);
  return file;
}

async function until(what, test, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The short id of the session whose checkpoint line on origin holds `file`.
function sessionOnOrigin(bare, file) {
  const refs = git(bare, "for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions/").split("\n");
  for (const ref of refs.filter((r) => /\/lines\//.test(r))) {
    if (git(bare, "ls-tree", "-r", "--name-only", ref).split("\n").includes(file)) return ref.split("/")[3];
  }
  return null;
}

const deviceA = path.join(root, "device-a");
const deviceB = path.join(root, "device-b");
mkdirSync(deviceA, { recursive: true });
mkdirSync(deviceB, { recursive: true });
const programA = {};
const program = {};
let context;
let origin;
try {
  const originRoot = makeOrigin(root, ["team", "demo.git"], { "README.md": "# Demo\n" });
  const bare = path.join(originRoot, "team", "demo.git");
  git(bare, "config", "http.receivepack", "true");
  origin = await startGitOrigin(originRoot);
  const url = `http://127.0.0.1:${origin.port}/team/demo.git`;

  // Device A: a session with a file of its own in a checkpoint, its refs on origin.
  await startProgram(args.quaverlin, deviceA, {}, programA);
  const [projectA, configA] = await prepare(WebSocket, programA, [
    ["clone_repository", { clone_url: url, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: makeFakeAgent(deviceA) } }],
  ]);
  const [, made] = await prepare(WebSocket, programA, [
    ["create_environment", { environment: { project_id: projectA.id, name: "device A" } }],
    ["create_session", (r) => ({ request: { agent_config_id: configA.id, environment_id: r[0].id, working_directory: projectA.path } })],
  ]);
  assert.ok(made.worktree_path && existsSync(made.worktree_path), `device A's worktree: ${made.worktree_path}`);
  writeFileSync(path.join(made.worktree_path, "from-device-a.txt"), "written on device A\n");
  await prepare(WebSocket, programA, [["create_session_checkpoint", { session_id: made.id, title: "Parser written on device A" }]]);
  let sid = null;
  await until("device A's checkpoint on origin", () => (sid = sessionOnOrigin(bare, "from-device-a.txt")) !== null);
  await stopProgram(programA);

  // Device B: the same project cloned, the same agent set up, no session yet.
  await startProgram(args.quaverlin, deviceB, {}, program);
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: url, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Fake agent B", agent_type: "fake-cli", executable_path: makeFakeAgent(deviceB) } }],
  ]);

  const browser = await openProgramPage(chromium, deviceB, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  const pickFromAnotherDevice = async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("new-session").click();
    await page.getByRole("radio", { name: "A session from another device" }).click();
    return page.getByTestId("substrate-picker");
  };

  await step("the New-session dialog lists device A's session, not yet on this device", async () => {
    assert.equal(await page.getByTestId("session-row").count(), 0, "device B has no session of its own");
    const picker = await pickFromAnotherDevice();
    const row = picker.getByTestId("substrate-session").filter({ hasText: made.branch_name });
    await row.waitFor({ timeout: 30000 });
    assert.equal(await row.getAttribute("data-short-sid"), sid);
    assert.match(await row.innerText(), /last active .+ · fake-cli · opens with Fake agent B/);
    assert.equal(await picker.getByTestId("substrate-picker-empty").count(), 0);
    assert.equal(await page.getByTestId("create-session").count(), 0, "nothing is made from this choice");
    await themeShots(page, outDir, "substrate-picker", "01-listed");
  });

  await step("opening it makes its worktree here and shows its files and its timeline", async () => {
    const picker = page.getByTestId("substrate-picker");
    await picker.getByTestId("open-substrate-session").click();
    await page.locator(".session-view").waitFor({ timeout: 30000 });
    await page.getByTestId("substrate-picker").waitFor({ state: "detached" });
    await page.getByTestId("session-row").filter({ hasText: made.branch_name }).waitFor();
    // Read from disk: a second client of the web remote would take the workspace over from the page.
    const worktrees = path.join(deviceB, "home", "w");
    const mine = existsSync(worktrees) ? readdirSync(worktrees) : [];
    assert.equal(mine.length, 1, `one worktree on device B: ${mine}`);
    assert.equal(readFileSync(path.join(worktrees, mine[0], "from-device-a.txt"), "utf8"), "written on device A\n");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    await page.getByTestId("timeline").getByText("Parser written on device A").waitFor({ timeout: 30000 });
    await themeShots(page, outDir, "substrate-picker", "02-opened-timeline");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes" }).click();
    await page.getByTestId("changes-view-files").click();
    await page.getByRole("region", { name: "Files" }).getByText("from-device-a.txt").waitFor();
    await themeShots(page, outDir, "substrate-picker", "03-opened-files");
  });

  await step("with origin gone, the list is what this device holds: the session is here, nothing to open", async () => {
    origin.close();
    origin = null;
    const picker = await pickFromAnotherDevice();
    const row = picker.getByTestId("substrate-session").filter({ hasText: made.branch_name });
    await row.getByTestId("substrate-session-here").waitFor({ timeout: 30000 });
    assert.equal(await row.getByTestId("open-substrate-session").count(), 0, "a session on this device is not offered twice");
    await picker.getByTestId("substrate-picker-empty").getByText("every session in this project's repository is on this device already").waitFor();
    await themeShots(page, outDir, "substrate-picker", "04-already-here");
    await page.keyboard.press("Escape");
    await page.getByTestId("substrate-picker").waitFor({ state: "detached" });
  });

  await step("deleted here, it is marked so and sent to Deleted sessions instead of opened a second time", async () => {
    await page.getByTestId("session-row").filter({ hasText: made.branch_name }).click();
    await page.getByTestId("delete-session").click();
    await page.getByTestId("confirm-delete-session").click();
    await page.getByTestId("session-row").waitFor({ state: "detached" });
    const picker = await pickFromAnotherDevice();
    const row = picker.getByTestId("substrate-session").filter({ hasText: made.branch_name });
    await row.getByTestId("substrate-session-deleted").waitFor({ timeout: 30000 });
    assert.equal(await row.getByTestId("open-substrate-session").count(), 0, "a session deleted here is restored, not opened again");
    await themeShots(page, outDir, "substrate-picker", "05-deleted-here");
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program.child ? program : programA);
} finally {
  await stopProgram(programA);
  await tearDownProgramTest({ context, program, origin, root });
}
steps.finish();

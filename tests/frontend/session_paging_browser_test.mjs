// The session list in pages against `quaverlin --headless`: a project with
// one session more than a page (made over the web remote before the page
// connects) shows its first page, the last one on "Show more", and a session
// made from the page at once. (Events for sessions past the pages loaded are
// driven through the stand-in in session_paging_test.mjs: a second client here
// would take the workspace over from the page.)
//   node session_paging_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openBrowser, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { makeOrigin, startGitOrigin } from "./git_origin.mjs";

const PAGE = 100;
const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("session-paging");
const step = steps.step;

const program = {};
let context;
let origin;
try {
  origin = await startGitOrigin(makeOrigin(root));
  await startProgram(args.quaverlin, root, {}, program);
  const agent = path.join(root, "fake-agent");
  writeFileSync(agent, '#!/bin/sh\necho "fake agent ready"\ncat >/dev/null\n');
  chmodSync(agent, 0o755);
  const [project, config] = await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: agent } }],
  ]);
  const made = [];
  for (let i = 0; i <= PAGE; i++) {
    const [environment] = await prepare(WebSocket, program, [["create_environment", { environment: { project_id: project.id, name: `env ${i}` } }]]);
    const [session] = await prepare(WebSocket, program, [
      ["create_session", { request: { agent_config_id: config.id, environment_id: environment.id, working_directory: project.path } }],
    ]);
    made.push(session);
  }
  const last = made[made.length - 1];

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;
  const rows = page.getByTestId("session-row");
  const count = async () => {
    const names = await rows.locator(".session-name").allInnerTexts();
    const branches = await rows.locator(".session-branch").allInnerTexts();
    assert.equal(new Set(branches).size, branches.length, "a session shows twice");
    return names.length;
  };
  await page.goto(program.base, { waitUntil: "load" });
  await page.locator(".conn-open").waitFor();

  await step("the first page of the core's list shows, with 'Show more'", async () => {
    await page.getByTestId("more-sessions").waitFor();
    assert.equal(await count(), PAGE);
    assert.equal(await rows.filter({ hasText: last.branch_name }).count(), 0);
  });

  await step("'Show more' loads the rest", async () => {
    await page.getByTestId("more-sessions").dispatchEvent("click");
    await page.getByTestId("more-sessions").waitFor({ state: "detached" });
    assert.equal(await count(), PAGE + 1);
    await rows.filter({ hasText: last.branch_name }).waitFor();
  });

  await step("a session made from the page shows at once and opens", async () => {
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor({ timeout: 30000 });
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="session-row"]').length === n, PAGE + 2, { timeout: 10000 });
    assert.equal(await count(), PAGE + 2);
    await themeShots(page, outDir, "session-paging", "01-all-pages");
  });

  await step("no script error", async () => assert.deepEqual(pageErrors, []));
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, origin, root });
}
steps.finish();

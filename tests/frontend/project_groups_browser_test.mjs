// Project groups in the tree, in a real browser against `quaverlin --headless`
// with two projects cloned over smart HTTP: a project put into a new group
// from its row, a second group made from the tree's head, renamed and moved
// up (the order is the core's: it stands after a reload), a project moved
// between groups, and a group deleted with its project kept, ungrouped.
//   node project_groups_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { openProgramPage, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("project-groups");
const step = steps.step;

const program = {};
let context;
let origin;
try {
  makeOrigin(root, ["team", "demo.git"], { "README.md": "# Demo\n" });
  origin = await startGitOrigin(makeOrigin(root, ["team", "tools.git"], { "TOOLS.md": "# Tools\n" }));
  await startProgram(args.quaverlin, root, {}, program);
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/tools.git`, owner: "team", repo_name: "tools" }],
  ]);

  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  const tree = page.locator("nav.tree");
  await tree.getByTestId("project-row").filter({ hasText: "tools" }).waitFor();

  // The tree from top to bottom: group headers as "[name]", projects by name.
  const outline = () =>
    tree.locator('[data-testid="group-row"] .group-name, [data-testid="project-row"] .project-name').evaluateAll((nodes) =>
      nodes.map((n) => (n.classList.contains("group-name") ? `[${n.textContent.trim()}]` : n.textContent.trim())),
    );
  const waitForOutline = async (want) => {
    const deadline = Date.now() + 15000;
    let seen;
    while (Date.now() < deadline) {
      seen = await outline();
      if (JSON.stringify(seen) === JSON.stringify(want)) return;
      await page.waitForTimeout(50);
    }
    assert.deepEqual(seen, want);
  };
  const moveToGroup = async (project, pick) => {
    await tree.getByTestId("project-row").filter({ hasText: project }).hover();
    await page.getByRole("button", { name: `Group of ${project}` }).click();
    const dialog = page.getByTestId("move-to-group-dialog");
    await dialog.waitFor();
    await pick(dialog);
    await dialog.getByTestId("save-project-group").click();
    await dialog.waitFor({ state: "detached" });
  };
  const groupRow = (name) => tree.getByTestId("group-row").filter({ hasText: name });

  await step("a project goes into a new group from its row, and the group heads the tree with it", async () => {
    await waitForOutline(["demo", "tools"]);
    await moveToGroup("tools", async (dialog) => {
      await dialog.getByLabel("A new group").check();
      await dialog.getByTestId("new-group-name").fill("Libraries");
    });
    await waitForOutline(["[Libraries]", "tools", "demo"]);
    await themeShots(page, outDir, "project-groups", "01-group");
  });

  await step("a second group from the tree's head, renamed and moved up: the order is kept by the core", async () => {
    await page.getByTestId("new-group").click();
    const named = page.getByTestId("group-name-dialog");
    await named.getByTestId("group-name").fill("Apps");
    await named.getByTestId("save-group").click();
    await named.waitFor({ state: "detached" });
    await waitForOutline(["[Libraries]", "tools", "[Apps]", "demo"]);
    // An empty group says so.
    await tree.getByTestId("project-group").filter({ hasText: "Apps" }).getByText("No projects in this group.").waitFor();

    await groupRow("Apps").hover();
    await page.getByRole("button", { name: "Rename Apps" }).click();
    await named.getByTestId("group-name").fill("Products");
    await named.getByTestId("save-group").click();
    await named.waitFor({ state: "detached" });
    await groupRow("Products").hover();
    await page.getByRole("button", { name: "Move Products up" }).click();
    await waitForOutline(["[Products]", "[Libraries]", "tools", "demo"]);
    await groupRow("Products").hover();
    assert.ok(await page.getByRole("button", { name: "Move Products up" }).isDisabled(), "the first group cannot go higher");

    await moveToGroup("demo", (dialog) => dialog.getByLabel("Products").check());
    await waitForOutline(["[Products]", "demo", "[Libraries]", "tools"]);
    // Collapsing a group hides its projects, not the others.
    await groupRow("Products").click();
    await waitForOutline(["[Products]", "[Libraries]", "tools"]);
    await groupRow("Products").click();

    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await waitForOutline(["[Products]", "demo", "[Libraries]", "tools"]);
  });

  await step("a project leaves its group, and a deleted group's project stays in the workspace, in none", async () => {
    await moveToGroup("demo", (dialog) => dialog.getByLabel("No group").check());
    await waitForOutline(["[Products]", "[Libraries]", "tools", "demo"]);
    await groupRow("Libraries").hover();
    await page.getByRole("button", { name: "Delete the group Libraries" }).click();
    const dialog = page.getByTestId("delete-group-dialog");
    assert.match(await dialog.innerText(), /Its 1 project\(s\) stay in the workspace, in no group/);
    await dialog.getByTestId("confirm-delete-group").click();
    await dialog.waitFor({ state: "detached" });
    await waitForOutline(["[Products]", "demo", "tools"]);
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

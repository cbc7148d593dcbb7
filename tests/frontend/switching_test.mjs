// Moving to another session or project while something is open or on its way,
// through the desktop route with the stand-in bridge (fake_core.js with
// fake_switching.js, which holds chosen answers and lets them go in the order
// a test asks): a deletion dialog, a configuration being saved, a stored
// file's deletion armed, a .env editor and a session's log belong to the item
// they were opened for, and so does a layout chosen before the session's own
// is read. The Git pane offers a commit only of what is staged,
// follows what is staged in the terminal, and says so when a commit recorded
// nothing all the same.
//   node switching_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-switching-",
  scripts: ["fake_held_answers.js", "fake_switching.js", "fake_core.js"],
  body: async ({ page, step: anyStep, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__switching.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const hold = (name) => page.evaluate((n) => window.__switching.hold.add(n), name);
    const unhold = (name) => page.evaluate((n) => window.__switching.hold.delete(n), name);
    const waiting = (count) => page.waitForFunction((n) => window.__switching.waiting.length === n, count);
    // Until the page has done all it does with what it was just given.
    const settle = () => page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
    const release = async (i) => {
      await page.evaluate((n) => window.__switching.release(n), i);
      await settle();
    };
    // Each step ends with nothing held, whatever became of it.
    const step = (name, run) =>
      anyStep(name, async () => {
        try {
          await run();
        } finally {
          await page.evaluate(() => {
            window.__switching.hold.clear();
            while (window.__switching.waiting.length) window.__switching.release(0);
          });
          await settle();
        }
      });
    const openProject = async (name) => {
      await page.getByTestId("project-row").filter({ hasText: name }).click();
      await page.locator(".project-view h1", { hasText: name }).waitFor();
    };
    const openSession = async (title) => {
      await page.getByTestId("session-row").filter({ hasText: title }).click();
      await page.locator(".session-title", { hasText: title }).waitFor();
    };
    const showPane = (name) => page.locator(".session-panes .tabs").getByRole("tab", { name, exact: true }).click();
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("a deletion dialog open on one session is not left open on the session gone to, with its report or its choice", async () => {
      await openSession("alpha");
      await page.getByTestId("delete-session").click();
      const dialog = page.getByTestId("delete-session-dialog");
      await dialog.getByText("Nothing unsaved").waitFor();
      await dialog.getByLabel("Also delete the branch on the remote").check();
      await shots("switching-delete-dialog");
      // The other session starts waiting, and the key for it is pressed while the dialog is open.
      await hold("check_session_deletion_safety");
      await page.evaluate(() => window.__fakeCore.emit("session:state_changed", { sessionId: window.__fakeCore.sessions[1].id, state: "permission" }));
      await page.getByTestId("session-row").filter({ hasText: "beta" }).locator(".dot-waiting").waitFor();
      await page.keyboard.press("Control+g");
      await page.locator(".session-title", { hasText: "beta" }).waitFor();
      await settle();
      try {
        assert.equal(await dialog.count(), 0, "no deletion dialog under the session gone to");
      } finally {
        // The steps after this one start without it.
        if (await dialog.count()) await dialog.getByRole("button", { name: "Keep it" }).click();
      }
      await unhold("check_session_deletion_safety");
      assert.deepEqual(await calls("delete_session"), []);

      // Its own dialog starts without the other's choice.
      await page.getByTestId("delete-session").click();
      await dialog.getByText("Nothing unsaved").waitFor();
      assert.equal(await dialog.getByLabel("Also delete the branch on the remote").isChecked(), false);
      await page.getByTestId("confirm-delete-session").click();
      await dialog.waitFor({ state: "detached" });
      const beta = await page.evaluate(() => window.__switching.calls.find((c) => c.name === "check_session_deletion_safety" && c.args.sessionId !== window.__fakeCore.sessions[0].id).args.sessionId);
      assert.deepEqual(await calls("delete_session"), [{ sessionId: beta, deleteRemoteBranch: false }]);
    });

    await step("a configuration saved for one project while the user moves to another never lands in the other's form, nor is saved as its own", async () => {
      await openProject("demo");
      const toggle = page.getByRole("button", { name: /Project configuration/ });
      const team = page.locator('input[name="project.team"]');
      await toggle.click();
      await page.waitForFunction(() => document.querySelector('input[name="project.team"]')?.value === "alpha");
      await team.fill("alpha two");
      await hold("update_project_config");
      await page.getByRole("button", { name: "Save configuration" }).click();
      await waiting(1);
      await openProject("other");
      if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
      await page.waitForFunction(() => document.querySelector('input[name="project.team"]')?.value === "beta");
      await release(0);
      await unhold("update_project_config");
      assert.equal(await team.inputValue(), "beta", "the other project's form still shows its own configuration");
      await team.fill("beta two");
      await page.getByRole("button", { name: "Save configuration" }).click();
      await page.locator(".project-config .ok").waitFor();
      assert.deepEqual(await calls("update_project_config"), [
        { projectId: "p1", config: { team: "alpha two" }, revision: "rev-p1-0" },
        { projectId: "p2", config: { team: "beta two" }, revision: "rev-p2-0" },
      ]);
      await page.locator(".project-config").scrollIntoViewIfNeeded();
      await shots("switching-project-config");
      await toggle.click();
    });

    await step("a stored file's deletion armed in one project is not armed in another storing the same file", async () => {
      await openProject("demo");
      const files = page.getByTestId("stored-files");
      await files.getByTestId("delete-stored-file").click();
      await files.getByRole("alertdialog").waitFor();
      await openProject("other");
      await files.getByTestId("stored-file").filter({ hasText: ".env" }).waitFor();
      await settle();
      assert.equal(await files.getByRole("alertdialog").count(), 0);
      assert.equal(await files.getByTestId("confirm-delete-stored-file").count(), 0);
      assert.deepEqual(await calls("delete_copy_pattern_file_cmd"), []);
    });

    await step("a .env editor shows and saves the values of the project it is open in, whichever answer comes last", async () => {
      await openProject("demo");
      const files = page.getByTestId("stored-files");
      await hold("read_env_file");
      await files.getByTestId("edit-env-file").click();
      await waiting(1);
      await openProject("other");
      const row = files.getByTestId("stored-file").filter({ hasText: ".env" });
      await row.waitFor();
      await settle();
      // Opened here unless it still is from before.
      if ((await row.locator('.spinner, [data-testid="env-editor"]').count()) === 0) await row.getByTestId("edit-env-file").click();
      await page.waitForFunction(() => window.__switching.waiting.some((w) => w.args.projectId === "p2"));
      await settle();
      // This project's file answers first, the other's after it.
      for (const projectId of ["p2", "p1"]) {
        await page.evaluate((p) => {
          const { waiting, release } = window.__switching;
          for (let i = waiting.length - 1; i >= 0; i--) if (waiting[i].args.projectId === p) release(i);
        }, projectId);
        await settle();
      }
      await unhold("read_env_file");
      const editor = files.getByTestId("env-editor");
      await editor.waitFor();
      assert.deepEqual(await editor.getByLabel("Variable name").evaluateAll((inputs) => inputs.map((i) => i.value)), ["B_TOKEN"]);
      await shots("switching-env-editor");
      await editor.getByTestId("save-env-file").click();
      await editor.waitFor({ state: "detached" });
      assert.deepEqual(await calls("write_env_file"), [{ projectId: "p2", pattern: ".env", entries: [{ key: "B_TOKEN", value: "b-secret" }] }]);
    });

    await step("a session's log that comes after the user moved to another session is not shown there, nor its failed init command offered", async () => {
      await openSession("alpha");
      await hold("get_session_logs");
      await showPane("Env");
      await waiting(1);
      await openSession("gamma");
      await showPane("Env");
      await waiting(2);
      await release(1);
      const logs = page.getByTestId("session-logs");
      await logs.getByText("gamma's own output").waitFor();
      await release(0);
      await unhold("get_session_logs");
      assert.equal(await logs.getByText("alpha's own output").count(), 0);
      assert.equal(await page.getByTestId("retry-init-commands").count(), 0);
    });

    await step("a layout chosen before the session's own is read keeps that session's panes, not those of the session shown before", async () => {
      const view = page.getByTestId("session-view");
      await openSession("alpha");
      await view.getByTestId("layout-htile").click();
      await showPane("Timeline");
      await openSession("gamma");
      await view.getByTestId("layout-htile").click();
      await showPane("Base");
      // Alpha's layout is read late, after the user chose the split.
      await hold("load_wm_layout_state");
      await openSession("alpha");
      await waiting(1);
      await view.getByTestId("layout-split").click();
      await release(0);
      await page.locator('[data-testid="session-view"].mode-split').waitFor();
      await view.getByTestId("pane-tabs").getByRole("tab", { name: "Timeline", selected: true }).waitFor();
      const saved = (await calls("save_wm_layout_state")).at(-1);
      assert.equal(saved.layout.active_mode, "split");
      assert.equal(JSON.parse(saved.layout.split_state).pane, "timeline");
      await view.getByTestId("layout-htile").click();
    });

    await step("the Git pane offers no commit while nothing is staged, and lists what is staged once something is", async () => {
      await openSession("alpha");
      await showPane("Git");
      const pane = page.locator('.pane[aria-label="Git"]');
      const commit = pane.getByRole("button", { name: "Commit", exact: true });
      await pane.locator("textarea").fill("Keep the greeting");
      await pane.getByTestId("commit-disabled-reason").getByText("Nothing is staged: stage files with git add in the terminal, or save a checkpoint", { exact: true }).waitFor();
      assert.ok(await commit.isDisabled(), "no commit of nothing staged");
      assert.equal(await pane.getByTestId("staged-files").count(), 0);
      await shots("switching-git-nothing-staged");

      await page.evaluate(() => (window.__switching.statusFiles = [
        { path: "notes.txt", status: "added", staged: true },
        { path: "draft.txt", status: "untracked", staged: false },
      ]));
      await pane.getByRole("button", { name: "Refresh git" }).click();
      const staged = pane.getByTestId("staged-files");
      await staged.getByText("notes.txt").waitFor();
      assert.equal(await staged.getByText("draft.txt").count(), 0, "only the staged entries are listed");
      assert.equal(await pane.getByTestId("commit-disabled-reason").count(), 0);
      assert.ok(await commit.isEnabled(), "a commit of what is staged");
      assert.deepEqual([...new Set((await calls("git_get_status")).map((a) => JSON.stringify(a)))], [JSON.stringify({ path: "/work/demo-alpha" })]);
      assert.deepEqual(await calls("git_commit"), []);
      await shots("switching-git-staged");
    });

    await step("the Git pane follows what is staged in the terminal: the core's workspace event reads it again", async () => {
      await openSession("alpha");
      await showPane("Git");
      const pane = page.locator('.pane[aria-label="Git"]');
      const commit = pane.getByRole("button", { name: "Commit", exact: true });
      await pane.locator("textarea").fill("Keep the greeting");
      const staged = [{ path: "notes.txt", status: "added", staged: true }];
      // As the core announces a write of the worktree's index (git add, git reset).
      const stage = (files) =>
        page.evaluate((f) => {
          window.__switching.statusFiles = f;
          window.__fakeCore.emit("session:workspace_changed", { sessionId: window.__fakeCore.sessions[0].id });
        }, files);
      await stage([]);
      await pane.getByTestId("commit-disabled-reason").waitFor();
      assert.ok(await commit.isDisabled(), "no commit of nothing staged");
      await stage(staged);
      await pane.getByTestId("staged-files").getByText("notes.txt").waitFor();
      assert.equal(await pane.getByTestId("commit-disabled-reason").count(), 0);
      assert.ok(await commit.isEnabled(), "a commit of what was staged in the terminal");
    });

    await step("the Git pane's commit that recorded nothing is said as such, not as committed", async () => {
      await openSession("alpha");
      await showPane("Git");
      const pane = page.locator('.pane[aria-label="Git"]');
      const message = pane.locator("textarea");
      // The status read before the index changed: it still names a staged file.
      await page.evaluate(() => (window.__switching.statusFiles = [{ path: "notes.txt", status: "added", staged: true }]));
      await pane.getByRole("button", { name: "Refresh git" }).click();
      await pane.getByTestId("staged-files").getByText("notes.txt").waitFor();
      await message.fill("Keep the greeting");
      await pane.getByRole("button", { name: "Commit", exact: true }).click();
      await pane.getByTestId("empty-commit").getByText(/Nothing was staged, so commit c{6}\w records no change/).waitFor();
      assert.equal(await pane.locator(".ok").count(), 0, "no \"Committed.\" for a commit of nothing");
      assert.equal(await message.inputValue(), "Keep the greeting");
      await shots("switching-git-empty-commit");

      await page.evaluate(() => (window.__switching.commitFiles = [{ path: "notes.txt", status: "added", additions: 1, deletions: 0, is_binary: false }]));
      await pane.getByRole("button", { name: "Commit", exact: true }).click();
      await pane.locator(".ok", { hasText: "Committed." }).waitFor();
      assert.equal(await pane.getByTestId("empty-commit").count(), 0);
      assert.equal(await message.inputValue(), "");
      const commits = await calls("git_commit");
      assert.equal(commits.length, 2);
      assert.deepEqual(commits[0], { path: "/work/demo-alpha", message: "Keep the greeting", sessionId: await page.evaluate(() => window.__fakeCore.sessions[0].id) });
    });
  },
});

// A project's settings and ways in through the desktop route, with the
// stand-in bridge (fake_core.js with fake_project_settings.js): "Migrate
// now" that waited for the start's own run ends complete, and sessions the
// start-up migration went on without are put back in line and the program
// restarts to take them up; a folder without origin (or an empty one) is
// imported onto a new repository of a connected account, which lifts the
// block; the merge dialog's choices to close the session and to squash
// become the project's defaults, and a failure to keep one does not stop the
// merge; a project is renamed from its row in the tree.
//   node project_settings_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-project-settings-",
  scripts: ["fake_project_settings.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeProjectSettings.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const set = (values) => page.evaluate((v) => Object.assign(window.__fakeProjectSettings, v), values);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("migrating while the start's own run settles the sessions ends complete, none waiting for a next start", async () => {
      const section = page.getByTestId("migration");
      await section.getByTestId("migration-status").filter({ hasText: "3 session(s) are kept in an older form" }).waitFor();
      await section.getByTestId("run-migration").click();
      await section.getByText("The migration is complete.").waitFor();
      assert.equal(await section.getByTestId("migration-next-start").count(), 0, "nothing waits for the next start");
      assert.equal(await section.getByTestId("migration-status").count(), 0, "nothing is left to migrate");
      assert.equal((await calls("run_startup_migration")).length, 1);
    });

    await step("sessions the migration went on without are tried again at the next start, which the desktop begins", async () => {
      const section = page.getByTestId("migration");
      await section.getByTestId("migration-skipped").filter({ hasText: "3 session(s) from the earlier version were skipped." }).waitFor();
      await section.getByTestId("migration-retry-skipped").click();
      await section.getByTestId("migration-next-start").filter({ hasText: "3 session(s) from the earlier version wait for the next start" }).waitFor();
      assert.equal(await section.getByTestId("migration-skipped").count(), 0, "none is skipped any more");
      assert.equal((await calls("clear_skipped_startup_migration_sessions")).length, 1);
      await shots("migration-next-start");
      await section.getByTestId("migration-restart").click();
      await page.waitForFunction(() => window.__fakeCore.restarted === true);
    });

    // The import tab of the add-project dialog with `folder` typed in.
    const importFolder = async (folder) => {
      await page.getByTestId("add-project").click();
      await page.getByRole("tab", { name: "Import folder" }).click();
      await page.locator('input[name="import-path"]').fill(folder);
      return page.locator(".dialog");
    };

    await step("a repository without origin is imported onto a new repository of the chosen account", async () => {
      const dialog = await importFolder("/home/me/fresh");
      const plan = dialog.getByTestId("import-plan");
      await plan.filter({ hasText: "choose an account below" }).waitFor();
      assert.ok(await dialog.getByTestId("import-submit").isDisabled(), "no origin and no account: nowhere to publish");
      await dialog.locator('select[name="new-repo-account"]').selectOption("t1");
      await dialog.locator('select[name="create-workspace"] option[value="team"]').waitFor({ state: "attached" });
      await dialog.locator('select[name="create-workspace"]').selectOption("team");
      await dialog.locator('input[name="new-repo-name"]').fill("fresh-app");
      await dialog.locator('input[name="new-repo-private"]').uncheck();
      await plan.filter({ hasText: "a new public repository fresh-app on Octocat (github.example) under Team becomes its project's origin" }).waitFor();
      assert.equal(await dialog.locator('input[name="import-push"]').count(), 0, "the new repository always gets the branch");
      await shots("import-onto-new-repository");
      await dialog.getByTestId("import-submit").click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await calls("import_project")).at(-1).request, {
        path: "/home/me/fresh",
        name: null,
        token_id: "t1",
        repo_name: "fresh-app",
        organization: "team",
        is_personal: false,
        project_key: null,
        private: false,
      });
    });

    await step("an empty folder is imported onto a new repository named after it", async () => {
      const dialog = await importFolder("/home/me/empty");
      await dialog.getByTestId("import-plan").filter({ hasText: "An empty folder can start a project from a new repository" }).waitFor();
      await dialog.locator('select[name="new-repo-account"]').selectOption("t1");
      await dialog.getByTestId("import-plan").filter({ hasText: "a new private repository empty on Octocat (github.example) under octocat" }).waitFor();
      await dialog.getByTestId("import-submit").click();
      await dialog.waitFor({ state: "detached" });
      const sent = (await calls("import_project")).at(-1).request;
      assert.deepEqual(
        { token_id: sent.token_id, repo_name: sent.repo_name, is_personal: sent.is_personal, private: sent.private },
        { token_id: "t1", repo_name: null, is_personal: true, private: true },
      );
    });

    // A new session of the first project, and its merge-to-parent dialog.
    const mergeDialog = async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.getByTestId("merge-parent").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value === "Add a greeting");
      return dialog;
    };

    await step("closing the session after merging, chosen once, is what the project's next merge dialog offers", async () => {
      let dialog = await mergeDialog();
      assert.equal(await dialog.getByTestId("merge-close-session").isChecked(), false, "a new project keeps sessions open");
      await dialog.getByTestId("merge-close-session").check();
      await dialog.getByTestId("merge-submit").click();
      await page.locator(".session-view").waitFor({ state: "detached" });
      assert.deepEqual(await calls("update_project"), [{ id: "p1", update: { close_session_on_merge: true } }]);

      dialog = await mergeDialog();
      assert.equal(await dialog.getByTestId("merge-close-session").isChecked(), true);
      // A choice that cannot be kept is said beside the merge, which goes on.
      await set({ updateFailure: "Database error: database is locked" });
      await dialog.getByTestId("merge-close-session").uncheck();
      const merges = (await calls("merge_to_parent")).length;
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").filter({ hasText: "Merged into main at c0ffee1." }).waitFor();
      assert.equal(
        await dialog.getByTestId("merge-warning").innerText(),
        "⚠ Keeping the session open after merging was not saved as the project's default: Database error: database is locked",
      );
      assert.equal((await calls("merge_to_parent")).length, merges + 1);
      assert.equal((await calls("update_project")).length, 2);
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await set({ updateFailure: null });
    });

    await step("squashing, turned off once, stays off in the project's next merge dialog", async () => {
      let dialog = await mergeDialog();
      await dialog.getByTestId("merge-close-session").uncheck();
      await dialog.getByTestId("merge-squash").uncheck();
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").waitFor();
      assert.deepEqual((await calls("update_project")).at(-1), { id: "p1", update: { close_session_on_merge: false, squash_on_merge_push: false } });
      assert.equal((await calls("merge_to_parent")).at(-1).squash, false);
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.getByTestId("merge-parent").click();
      dialog = page.getByRole("dialog", { name: "Merge to parent" });
      assert.equal(await dialog.getByTestId("merge-squash").isChecked(), false);
      assert.equal(await dialog.getByTestId("merge-close-session").isChecked(), false);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    });

    await step("a project is renamed from its row, and the tree shows the new name", async () => {
      const row = page.getByTestId("project-row").filter({ hasText: "demo" });
      await row.hover();
      await page.getByRole("button", { name: "Rename demo" }).click();
      const dialog = page.getByTestId("rename-project-dialog");
      await dialog.getByTestId("project-name").fill("  Demo app  ");
      await shots("project-rename");
      await dialog.getByTestId("save-project-name").click();
      await dialog.waitFor({ state: "detached" });
      await page.getByTestId("project-row").filter({ hasText: "Demo app" }).waitFor();
      assert.deepEqual((await calls("update_project")).at(-1), { id: "p1", update: { name: "Demo app" } });
      // From the keyboard too.
      await page.getByTestId("project-row").filter({ hasText: "Demo app" }).focus();
      await page.keyboard.press("F2");
      await page.getByRole("dialog", { name: "Rename Demo app" }).waitFor();
      await page.keyboard.press("Escape");
    });
  },
});

// What the user takes away is sent, and what the core no longer has is let
// go, through the desktop route with the stand-in bridge (fake_core.js with
// fake_issue_edit_and_restore.js): an issue edit sends a field set to "—" or
// emptied as a clear, and a restore of a checkpoint the timeline no longer
// holds closes its confirm, says so and reads the timeline again.
//   node issue_edit_and_restore_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-issue-edit-and-restore-",
  scripts: ["fake_issue_edit_and_restore.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__edits.calls.filter((c) => c.name === n).map((c) => c.args), name);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("an issue edit sends a field set to \"—\" or emptied as null, and leaves out one left alone", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      await page.getByTestId("issue-row").filter({ hasText: "Fix the greeting" }).getByTestId("issue-open").click();
      await page.getByTestId("issue-edit").click();
      const form = page.getByRole("dialog", { name: "Edit #31" });
      await form.locator('select[name="issue-field-assignees"]').selectOption("");
      await form.locator('input[name="issue-field-due_date"]').fill("");
      await form.getByTestId("issue-form-submit").click();
      await form.waitFor({ state: "detached" });
      const [update] = await calls("update_issue");
      assert.deepEqual(update.fields, { assignees: null, due_date: null });
      assert.equal(update.issueId, "31");
    });

    await step("a restore refused as not found closes its confirm, says the timeline changed and shows it read again", async () => {
      await page.getByTestId("session-row").filter({ hasText: "edit-river" }).click();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline", exact: true }).click();
      const timeline = page.getByTestId("timeline");
      await timeline.getByText("Before the base update").waitFor();
      const reads = (await calls("list_session_checkpoints")).length;
      await timeline.getByTestId("restore-checkpoint").click();
      const confirm = page.locator('[role=alertdialog][aria-label="Restore checkpoint"]');
      await confirm.getByTestId("confirm-restore").click();
      await timeline.getByText("After the base update").waitFor();
      assert.equal(await confirm.count(), 0, "the confirm on the gone checkpoint is closed");
      assert.equal(await timeline.getByText("Before the base update").count(), 0);
      assert.ok((await calls("list_session_checkpoints")).length > reads, "the timeline is read again");
      await page.getByText(`Checkpoint not found: ${"a".padEnd(40, "0")}. The timeline changed; it has been refreshed.`).waitFor();
      assert.equal((await calls("restore_session_checkpoint")).length, 1);
      await shots("timeline-restore-of-a-gone-checkpoint");
    });
  },
});

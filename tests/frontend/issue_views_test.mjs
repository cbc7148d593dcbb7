// A project's issue views through the desktop route with the stand-in bridge
// (fake_core.js with fake_issue_views.js): a tracker that could not be reached
// is asked again on "Try again" and when the network comes back (one not
// chosen, or whose account is gone, is not); "Load more" and the Link issue
// dialog show an issue that the next page brings again once; a Jira
// description read with its formatting left out is flagged in the edit
// form, and an edit of it is sent only once the user agrees to replace it
// with plain text; after a conflict the user's edit is saved over the latest
// version, and a form opened again edits the latest version.
//   node issue_views_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const opened = "2026-12-01T10:00:00Z";
const changedOnTracker = "2026-12-02T09:30:00Z";

await runDesktopRoute({
  profilePrefix: "quaverlin-issue-views-",
  scripts: ["fake_issue_views.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__issueViews.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const emit = (event, payload) => page.evaluate(({ event, payload }) => window.__fakeCore.emit(event, payload), { event, payload });
    // The tracker's next `count` answers fail with `failure`.
    const failNext = (count, failure) =>
      page.evaluate(({ count, failure }) => Object.assign(window.__issueViews, { capsFailures: count, ...(failure ? { capsFailure: failure } : {}) }), {
        count,
        failure,
      });
    const section = page.getByTestId("issues");
    const rows = page.getByTestId("issue-row");
    const ids = async (list) => (await list.locator('[class~="mono"]').allInnerTexts()).map((t) => t.replace(/^#/, ""));
    const detail = page.getByTestId("issue-detail");
    // Opens the issue and waits until its detail is read.
    const openIssue = async (id, title) => {
      await rows.filter({ hasText: `#${id}` }).getByTestId("issue-open").click();
      await detail.locator("h3").filter({ hasText: `#${id} ${title}` }).waitFor();
    };
    const lastUpdate = async () => (await calls("update_issue")).at(-1);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();

    await step("a tracker that could not be reached shows why with Try again, and its issues load once it answers", async () => {
      await section.getByTestId("issues-unreachable").filter({ hasText: "Failed to reach the tracker: Connection refused" }).waitFor();
      await shots("issues-tracker-unreachable");
      assert.equal((await calls("get_issue_tracker_capabilities")).length, 1);
      await section.getByTestId("issues-retry").click();
      await rows.filter({ hasText: "Link the design page" }).waitFor();
      assert.equal((await calls("get_issue_tracker_capabilities")).length, 2);
      assert.equal(await section.getByTestId("issues-retry").count(), 0);
    });

    await step("a tracker that could not be reached is asked again when the network comes back", async () => {
      await failNext(1);
      await emit("project:config_updated", { project_id: "p1" });
      await section.getByTestId("issues-retry").waitFor();
      const asked = (await calls("get_issue_tracker_capabilities")).length;
      await emit("app:network_status", { online: false });
      await emit("app:network_status", { online: true });
      await rows.filter({ hasText: "Link the design page" }).waitFor();
      assert.equal((await calls("get_issue_tracker_capabilities")).length, asked + 1, "asked once, when the network came back");
    });

    await step("a tracker not chosen, or whose account is gone, offers no Try again and is not asked again when the network comes back", async () => {
      const cases = [
        { failure: { message: "No issue tracker configured for this project", code: "invalid_operation" }, shown: "No issue tracker is chosen for this project yet" },
        { failure: { message: "Issue tracker account not found", code: "not_found" }, shown: "Issue tracker account not found" },
      ];
      for (const { failure, shown } of cases) {
        await failNext(1, failure);
        await emit("project:config_updated", { project_id: "p1" });
        await section.getByTestId("issues-unreachable").filter({ hasText: shown }).waitFor();
        assert.equal(await section.getByTestId("issues-retry").count(), 0, failure.message);
        const asked = (await calls("get_issue_tracker_capabilities")).length;
        await emit("app:network_status", { online: false });
        await emit("app:network_status", { online: true });
        // The configuration changed after the network came back: only that asks again.
        await emit("project:config_updated", { project_id: "p1" });
        await rows.filter({ hasText: "Link the design page" }).waitFor();
        assert.equal((await calls("get_issue_tracker_capabilities")).length, asked + 1, failure.message);
      }
    });

    await step("Load more shows an issue that the next page brings again once", async () => {
      await rows.filter({ hasText: "Speed up the list" }).waitFor();
      assert.deepEqual(await ids(rows), ["101", "102", "103"]);
      await page.getByTestId("issue-more").click();
      await rows.filter({ hasText: "Name the button" }).waitFor();
      assert.deepEqual(await ids(rows), ["101", "102", "103", "104", "105"]);
    });

    await step("a Jira description with formatting the plain text leaves out is flagged, and an edit of it goes only once the user agrees", async () => {
      await openIssue("101", "Link the design page");
      await detail.getByTestId("issue-edit").click();
      const form = page.getByRole("dialog", { name: "Edit #101" });
      await form
        .getByTestId("issue-description-lossy")
        .filter({ hasText: "This description has formatting, links or images that editing here replaces with plain text" })
        .waitFor();
      const save = form.getByTestId("issue-form-submit");
      const agree = form.getByTestId("issue-description-flatten");
      // Left as it was, the description is not sent, and nothing is asked.
      assert.equal(await agree.count(), 0);
      assert.equal(await save.isEnabled(), true);
      await form.locator('textarea[name="issue-description"]').fill("see the design page");
      await agree.waitFor();
      assert.equal(await save.isEnabled(), false, "Save waits for the user's word");
      await shots("issue-edit-lossy-description");
      await agree.check();
      await save.click();
      await form.waitFor({ state: "detached" });
      const update = await lastUpdate();
      assert.equal(update.issueId, "101");
      assert.equal(update.description, "see the design page");
      assert.equal((await calls("update_issue")).length, 1, "nothing was sent before the user agreed");
    });

    await step("after a conflict the user's edit is saved over the latest version, with the latest version's time", async () => {
      await openIssue("102", "Fix the greeting");
      await page.evaluate(() => window.__issueViews.changeOnTracker("102"));
      await detail.getByTestId("issue-edit").click();
      const form = page.getByRole("dialog", { name: "Edit #102" });
      await form.locator('textarea[name="issue-description"]').fill("Says hello and goodbye.");
      await form.getByTestId("issue-form-submit").click();
      await form.getByTestId("issue-conflict-latest").filter({ hasText: "Fix the greeting (retitled)" }).waitFor();
      assert.equal((await lastUpdate()).expectedUpdatedAt, opened);
      assert.equal(await form.getByTestId("issue-form-submit").isEnabled(), false);
      await shots("issue-edit-conflict");
      await form.getByTestId("issue-conflict-save-over").click();
      await form.waitFor({ state: "detached" });
      const update = await lastUpdate();
      assert.equal(update.expectedUpdatedAt, changedOnTracker);
      assert.equal(update.title, "Fix the greeting", "the user's title is kept");
      assert.equal(update.description, "Says hello and goodbye.", "the user's description is kept");
      await detail.getByTestId("issue-body").filter({ hasText: "Says hello and goodbye." }).waitFor();
    });

    await step("closed after a conflict and opened again, the edit form starts from the latest version and sends its time", async () => {
      await openIssue("103", "Speed up the list");
      await page.evaluate(() => window.__issueViews.changeOnTracker("103"));
      await detail.getByTestId("issue-edit").click();
      let form = page.getByRole("dialog", { name: "Edit #103" });
      await form.locator('textarea[name="issue-description"]').fill("It is slow on big lists.");
      await form.getByTestId("issue-form-submit").click();
      await form.getByTestId("issue-conflict").waitFor();
      await form.getByRole("button", { name: "Cancel", exact: true }).click();
      await form.waitFor({ state: "detached" });
      await detail.locator("h3").filter({ hasText: "Speed up the list (retitled)" }).waitFor();
      await detail.getByTestId("issue-edit").click();
      form = page.getByRole("dialog", { name: "Edit #103" });
      assert.equal(await form.locator('input[name="issue-title"]').inputValue(), "Speed up the list (retitled)");
      await form.locator('textarea[name="issue-description"]').fill("It is slow on big lists.");
      await form.getByTestId("issue-form-submit").click();
      await form.waitFor({ state: "detached" });
      const update = await lastUpdate();
      assert.equal(update.expectedUpdatedAt, changedOnTracker);
      assert.equal(update.description, "It is slow on big lists.");
    });

    await step("the Link issue dialog's Load more shows an issue that the next page brings again once", async () => {
      await page.getByTestId("session-row").filter({ hasText: "linden-path" }).click();
      await page.locator(".session-head").getByTestId("link-issue").click();
      const dialog = page.getByRole("dialog", { name: "Link issue" });
      const linkRows = dialog.getByTestId("link-issue-row");
      await linkRows.filter({ hasText: "Speed up the list" }).waitFor();
      await dialog.getByTestId("link-issue-more").click();
      await linkRows.filter({ hasText: "Name the button" }).waitFor();
      assert.deepEqual(await ids(linkRows), ["101", "102", "103", "104", "105"]);
    });
  },
});

// The Timeline's merge of another line through the desktop route, with a
// stand-in of the shell's bridge (fake_core.js with fake_merge_markers.js):
// no plain checkpoint is offered while the merge is open; Cancel abandons the
// written merge; a conflicted merge asks the user to take a side of the file
// it could mark nothing in and to settle the marked files before saving,
// shows the core's refusal while markers are left, and saves them only when
// the user chooses to keep them.
//   node merge_markers_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-merge-markers-",
  scripts: ["fake_merge_markers.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const saves = () => page.evaluate(() => window.__fakeMerge.saves.map((s) => s.keepConflictMarkers ?? null));
    const fake = (list) => page.evaluate((name) => window.__fakeMerge[name], list);

    await step("a session opens on its timeline", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).waitFor();
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "This line" }).waitFor();
    });

    const panel = page.getByTestId("merge-panel");
    const open = async () => {
      await page.getByTestId("timeline").locator("li", { hasText: "Other line" }).getByTestId("merge-checkpoint").click();
      await panel.getByTestId("merge-settle").waitFor();
    };

    await step("Cancel puts the worktree back: the written merge is abandoned", async () => {
      const save = page.getByTestId("create-checkpoint");
      const timeline = page.getByTestId("timeline");
      // Every row's Restore, Fork and Drop, and the base's restore.
      const moves = ["restore-checkpoint", "fork-checkpoint", "drop-checkpoint", "restore-to-base"];
      const offered = () =>
        page.evaluate(
          (ids) => ids.flatMap((id) => [...document.querySelectorAll(`[data-testid="timeline"] [data-testid="${id}"]`)].map((b) => `${id} ${b.disabled ? "off" : "on"}`)),
          moves,
        );
      assert.equal(await save.isDisabled(), false);
      const before = await offered();
      assert.ok(before.length > moves.length, `a row's actions and the base's: ${before}`);
      assert.ok(before.every((b) => b.endsWith(" on")), `offered before the merge: ${before}`);
      await open();
      assert.match(await panel.getByTestId("merge-way-back").innerText(), /Cancel puts the worktree back/);
      // The merge in the worktree is saved as the merge or cancelled, never as a plain checkpoint.
      assert.equal(await save.isDisabled(), true, "no plain checkpoint while the merge is open");
      assert.match(await save.getAttribute("title"), /A merge is being settled: save it as the merge or cancel it first/);
      // Nor is the worktree restored, its line dropped back or forked from under it.
      assert.deepEqual(await offered(), before.map((b) => b.replace(/ on$/, " off")), "no restore, fork or drop while the merge is open");
      assert.match(await timeline.getByTestId("restore-checkpoint").first().getAttribute("title"), /A merge is being settled/);
      await panel.getByTestId("cancel-merge").click();
      await panel.waitFor({ state: "detached" });
      assert.equal(await save.isDisabled(), false, "the checkpoint is offered again once the merge is cancelled");
      assert.deepEqual(await offered(), before, "restore, fork and drop are offered again once the merge is cancelled");
      const abandons = await fake("abandons");
      assert.equal(abandons.length, 1);
      assert.ok(abandons[0].sessionId, "abandoned for the session");
      assert.deepEqual(await saves(), []);
    });

    await step("a conflicted merge asks for a side of the unmarked file and for the marked files to be settled, and a save with markers left is refused", async () => {
      await open();
      assert.match(await panel.getByTestId("merge-settle").innerText(), /written into the session's worktree with both sides marked/);
      const unmarked = panel.getByTestId("merge-unmarked-file");
      assert.deepEqual(await unmarked.evaluateAll((rows) => rows.map((r) => r.dataset.path)), ["logo.png"]);
      assert.equal(await panel.getByTestId("confirm-merge").isDisabled(), true, "no save before a side is taken");
      assert.equal(await panel.getByTestId("keep-markers-merge").count(), 0, "no override before the core refused");
      await shots("30a-merge-conflicts");
      await unmarked.getByTestId("take-source").click();
      await page.waitForFunction(() => window.__fakeMerge.choices.length === 1);
      assert.deepEqual(
        (await fake("choices")).map((c) => [c.filePath, c.side]),
        [["logo.png", "source"]],
      );
      await panel.locator('[data-testid="confirm-merge"]:not([disabled])').waitFor();
      await panel.getByTestId("confirm-merge").click();
      await panel.locator(".error-line", { hasText: "These files still hold conflict markers: a.txt." }).waitFor();
      assert.deepEqual(await saves(), [null]);
      assert.equal(await page.getByTestId("timeline").locator(".cp-title", { hasText: "Merge Other line" }).count(), 0);
      await shots("30b-merge-refused");
    });

    await step("keeping the markers saves the merge with them", async () => {
      await panel.getByTestId("keep-markers-merge").click();
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "Merge Other line" }).waitFor();
      await panel.waitFor({ state: "detached" });
      assert.deepEqual(await saves(), [null, true]);
      assert.equal((await fake("abandons")).length, 1, "a saved merge is not abandoned");
    });
  },
});

// A base update stopped on its files through the desktop route, with the
// stand-in bridge (fake_core.js with fake_base_update_merge.js): "Use the
// merge" is offered as the core's record says (a heading underline is no
// marker, a moved file the base deleted has no merge), the merge editor
// flags only new markers and keeps only those of the merge it showed, a
// CRLF file keeps its line ends, a file that is not UTF-8 offers no editor;
// the merge graph shows the stop with its files and a line's tip behind the
// new base, each file compares with the base (a side too large to diff says
// so), and the tip is dropped once the update is over.
//   node base_update_merge_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-base-update-merge-",
  scripts: ["fake_base_update_merge.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeBaseUpdateMerge.calls.filter((c) => c.name === n).map((c) => c.args), name);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();
    const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);
    const pane = page.getByRole("region", { name: "Base update" });
    const file = (path) => pane.locator(".blocked-files > li").filter({ has: page.getByRole("button", { name: path, exact: true }) });
    const chose = (path, label) => page.getByRole("radiogroup", { name: `Resolution of ${path}` }).getByLabel(label);
    const editor = page.getByTestId("merge-editor");
    const merged = editor.locator('textarea[name="merged-text"]');

    await step("the update stops on its files, and the merge graph shows the stop with them and a line's tip behind the new base", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Base" }).click();
      await pane.getByRole("button", { name: "Update from base" }).click();
      await pane.getByRole("button", { name: "Replay now" }).click();
      await file("README.md").waitFor();
      const graph = pane.getByTestId("merge-graph");
      const nodes = graph.getByTestId("merge-node");
      await nodes.nth(1).waitFor();
      assert.deepEqual(await nodes.evaluateAll((rows) => rows.map((r) => r.dataset.checkpoint)), ["c".repeat(40), "e".repeat(40)]);
      // The stop's node holds the pane's list of its files.
      assert.equal(await nodes.first().locator(".blocked-files > li").count(), 4);
      await graph.getByText("New base aaaaaaaa").waitFor();
      const asked = await calls("get_session_dag_merge_state");
      assert.ok(asked.length > 0 && asked.every((a) => a.sessionId === sessionId), JSON.stringify(asked));
      // The core refuses a drop while the update waits: none is offered.
      const behind = nodes.nth(1);
      assert.equal(await behind.getByTestId("merge-graph-drop").isDisabled(), true);
      await behind.getByText("It can be dropped once this update is finished or cancelled.").waitFor();
      await shots("base-update-merge-graph");
    });

    await step("'Use the merge' is offered as the core's record says: a heading underline is no marker, a moved file the base deleted has no merge", async () => {
      assert.equal(await chose("README.md", "Use the merge").isDisabled(), false);
      assert.equal(await file("README.md").getByText("No clean merge is proposed").count(), 0);
      assert.equal(await chose("manual.txt", "Use the merge").isDisabled(), true);
      await file("manual.txt").getByText("No clean merge is proposed for this file").waitFor();
      // The editor finds no marker in the proposal's underline.
      await file("README.md").getByTestId("edit-merge").click();
      assert.equal(await merged.inputValue(), "Intro\n=======\nhello\nsession line\nupstream line\n");
      assert.equal(await editor.getByText("still holds conflict markers").count(), 0);
      await editor.getByRole("button", { name: "Cancel" }).click();
      await editor.waitFor({ state: "detached" });
    });

    await step("the editor keeps only the markers of the merge it showed, and a CRLF file gets its line ends back", async () => {
      await file("win.txt").getByTestId("edit-merge").click();
      await editor.getByText("still holds conflict markers").waitFor();
      await merged.fill("a\n<<<<<<< mine\nx\n");
      await page.getByTestId("save-merge").click();
      await editor.getByTestId("unshown-markers").filter({ hasText: "<<<<<<< mine" }).waitFor();
      assert.equal(await page.getByTestId("save-merge-with-markers").count(), 0, "markers no merge showed are never kept");
      await shots("base-update-merge-unshown-markers");
      await merged.fill("a\nx\n");
      assert.equal(await editor.getByText("still holds conflict markers").count(), 0);
      await page.getByTestId("save-merge").click();
      await file("win.txt").getByText("Your merge of this file will be used.").waitFor();
    });

    await step("a file that is not UTF-8 offers no editor, and says how its bytes are kept", async () => {
      const latin = file("messages.properties");
      await latin.getByTestId("not-utf8").filter({ hasText: "not UTF-8 text" }).waitFor();
      assert.equal(await latin.getByTestId("edit-merge").count(), 0);
      assert.equal(await latin.getByTestId("open-merge-tool").count(), 1, "the merge tool keeps the file's bytes");
      assert.equal(await file("win.txt").getByTestId("edit-merge").count(), 1);
    });

    await step("each file compares with the base: what the session and the base branch did", async () => {
      await file("README.md").getByTestId("compare-with-base").click();
      const comparison = file("README.md").getByTestId("base-comparison");
      await comparison.getByText("What the session did since its base").waitFor();
      await comparison.locator(".sbs-added", { hasText: "session line" }).waitFor();
      await comparison.locator(".sbs-added", { hasText: "upstream line" }).waitFor();
      await file("manual.txt").getByTestId("compare-with-base").click();
      await file("manual.txt").getByTestId("base-comparison").getByText("There is nothing to compare for this file.").waitFor();
      // A side too large to diff says so, as the Changes pane does; the other side is drawn.
      await file("win.txt").getByTestId("compare-with-base").click();
      const large = file("win.txt").getByTestId("base-comparison");
      await large.getByTestId("diff-too-large").filter({ hasText: "win.txt is too large to diff here: 20.0 MiB, past the 16.0 MiB a diff shows." }).waitFor();
      await large.locator(".sbs-added", { hasText: "d" }).waitFor();
      assert.equal(await large.getByTestId("diff-too-large").count(), 1);
      assert.deepEqual(await calls("get_session_base_merge_file_diffs"), [
        { sessionId, path: "README.md" },
        { sessionId, path: "manual.txt" },
        { sessionId, path: "win.txt" },
      ]);
      await file("README.md").scrollIntoViewIfNeeded();
      await shots("base-update-compare-with-base");
    });

    await step("the update goes on with the choices, the CRLF text sent with its own line ends", async () => {
      await chose("README.md", "Use the merge").check();
      await chose("manual.txt", "Keep the session's").check();
      await chose("messages.properties", "Take the base's").check();
      await pane.getByRole("button", { name: "Continue update" }).click();
      await pane.getByText("Up to date:").waitFor();
      const [payload] = await calls("resume_session_base_update");
      assert.deepEqual(payload.resolutions, [
        { path: "README.md", choice: "merged" },
        { path: "manual.txt", choice: "ours" },
        { path: "win.txt", choice: "merged", customMergedText: "a\r\nx\r\n" },
        { path: "messages.properties", choice: "theirs" },
      ]);
      assert.deepEqual(payload.keepConflictMarkers, []);
    });

    await step("once the update is over the line's tip behind the base is dropped after a confirmation, and the graph goes", async () => {
      const graph = pane.getByTestId("merge-graph");
      const behind = graph.getByTestId("merge-node");
      await behind.filter({ hasText: "Line tip eeeeeeee" }).waitFor();
      assert.equal(await behind.count(), 1, "no stop is left");
      await behind.getByTestId("merge-graph-drop").click();
      const confirm = behind.getByRole("alertdialog", { name: "Drop the line tip" });
      await confirm.getByText("every checkpoint built on it").waitFor();
      await shots("base-update-merge-graph-drop");
      assert.deepEqual(await calls("drop_checkpoint_with_cascade"), []);
      await confirm.getByTestId("merge-graph-confirm-drop").click();
      await graph.waitFor({ state: "detached" });
      assert.deepEqual(await calls("drop_checkpoint_with_cascade"), [{ sessionId, checkpointId: "e".repeat(40) }]);
      assert.equal(await pane.locator(".error-line").count(), 0);
    });
  },
});

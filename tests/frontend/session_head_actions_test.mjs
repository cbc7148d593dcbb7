// The session head's actions on the session as a whole, through the desktop
// route with the stand-in bridge (fake_core.js with
// fake_session_head_actions.js): a tracker added to the project while the
// session is open brings Link issue to its head; a session started from a
// branch is linked to an open issue of its project's tracker, which its head
// then shows; its worktree opens in the code editor the settings name, or,
// with none named, in one picked from the editors found on the machine; and
// a system terminal opens in it.
//   node session_head_actions_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const worktree = "/work/demo-amber";

await runDesktopRoute({
  profilePrefix: "quaverlin-session-head-actions-",
  scripts: ["fake_session_head_actions.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__headActions.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const head = page.locator(".session-head");
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("session-row").filter({ hasText: "amber-field" }).click();

    await step("with no tracker the head offers no issue to link; a tracker added to the project's configuration brings Link issue", async () => {
      await page.waitForFunction(() => window.__headActions.calls.some((c) => c.name === "get_issue_tracker_capabilities"));
      await head.getByTestId("close-session").waitFor();
      assert.equal(await head.getByTestId("link-issue").count(), 0);
      await page.evaluate(() => {
        window.__headActions.tracker = true;
        window.__fakeCore.emit("project:config_updated", { project_id: "p1" });
      });
      await head.getByTestId("link-issue").waitFor();
      assert.deepEqual((await calls("get_issue_tracker_capabilities")).at(-1), { projectId: "p1" });
    });

    await step("Link issue lists the project's open issues and links the one picked, which the head then shows", async () => {
      assert.equal(await head.getByTestId("session-issue").count(), 0);
      await head.getByTestId("link-issue").click();
      const dialog = page.getByRole("dialog", { name: "Link issue" });
      await dialog.getByTestId("link-issue-row").filter({ hasText: "Speed up the list" }).waitFor();
      assert.deepEqual((await calls("list_issues")).at(-1), { projectId: "p1", stateFilter: "open", sort: "updated_desc" });
      await shots("session-head-link-issue");
      await dialog.getByTestId("link-issue-row").filter({ hasText: "Fix the login" }).getByTestId("link-issue-pick").click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await calls("link_session_to_issue"), [{ sessionId: "s1-0000-4000-8000-0000000head1", projectId: "p1", issueId: "12" }]);
      const chip = head.getByTestId("session-issue");
      await chip.filter({ hasText: "#12" }).filter({ hasText: "Fix the login" }).waitFor();
      assert.equal(await chip.getByRole("link", { name: "#12" }).getAttribute("href"), "https://tracker.example/issues/12");
      assert.equal(await head.getByTestId("link-issue").count(), 0, "a linked session offers to change its issue instead");
      await head.getByTestId("change-issue").click();
      const again = page.getByRole("dialog", { name: "Link issue" });
      await again.getByTestId("link-issue-row").filter({ hasText: "Fix the login" }).getByText("linked").waitFor();
      await page.keyboard.press("Escape");
      await again.waitFor({ state: "detached" });
    });

    await step("with no editor in the settings, Open in editor offers the editors found and opens the worktree in the one picked", async () => {
      await head.getByTestId("open-editor").click();
      const dialog = page.getByRole("dialog", { name: "Open in editor" });
      await dialog.getByRole("button", { name: "VS Code" }).waitFor();
      await shots("session-head-editor-choice");
      await dialog.getByRole("button", { name: "Zed" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__headActions.calls.some((c) => c.name === "open_editor"));
      assert.deepEqual(await calls("open_editor"), [{ path: worktree, editorId: "zed" }]);
    });

    await step("with an editor in the settings, Open in editor opens the worktree in it without asking", async () => {
      await page.evaluate(() => (window.__fakeCore.config.editor = { linux: "code" }));
      const detected = (await calls("detect_editors")).length;
      await head.getByTestId("open-editor").click();
      await page.waitForFunction(() => window.__headActions.calls.filter((c) => c.name === "open_editor").length === 2);
      assert.deepEqual((await calls("open_editor")).at(-1), { path: worktree });
      assert.equal((await calls("detect_editors")).length, detected, "the editors are not looked for");
      assert.equal(await page.getByRole("dialog", { name: "Open in editor" }).count(), 0);
    });

    await step("Terminal here opens a system terminal in the session's worktree", async () => {
      await head.getByTestId("open-terminal").click();
      await page.waitForFunction(() => window.__headActions.calls.some((c) => c.name === "open_terminal"));
      assert.deepEqual(await calls("open_terminal"), [{ path: worktree }]);
      await shots("session-head-actions");
    });
  },
});

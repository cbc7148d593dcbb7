// Quarantined sessions and the delete dialog through the desktop route with
// the stand-in bridge (fake_core.js with fake_session_quarantine.js): a
// quarantined session's view says why and starts no agent, and offers its
// removal with the branch kept, which lists what the worktree alone holds
// (the user's ignored files among it) and asks the safe delete; a session
// the core quarantines while it is open turns so, and back; the delete
// dialog offers no deletion of the branch on the remote that the core would
// refuse (a protected branch, one another session works on), says why, and
// names a newest checkpoint not published.
//   node session_quarantine_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-session-quarantine-",
  scripts: ["fake_session_quarantine.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__quarantine.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const spawned = () => page.evaluate(() => (window.__fakeCore.spawned ?? []).map((s) => s.sessionId));
    const idOf = (title) => page.evaluate((t) => window.__fakeCore.sessions.find((s) => s.title === t).id, title);
    const open = (title) => page.getByTestId("session-row").filter({ hasText: title }).click();
    const view = page.getByTestId("session-view");
    const banner = page.getByTestId("quarantine-banner");
    const dialog = page.getByTestId("delete-session-dialog");
    const remoteBox = dialog.getByRole("checkbox", { name: "Also delete the branch on the remote" });
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const onMain = await idOf("on-main");

    await step("a quarantined session's view says why in place of its agent, which does not start", async () => {
      await open("on-main");
      await banner.waitFor();
      const text = await banner.innerText();
      assert.match(text, /Quarantined/);
      assert.match(text, /main/);
      assert.match(text, /development or production/);
      assert.equal(await view.locator(".centre-terminal").count(), 0, "no terminal of the session is shown");
      assert.equal(await view.getByTestId("open-shell").count(), 0);
      assert.equal(await view.getByTestId("add-guest-agent").count(), 0);
      await banner.getByTestId("quarantine-remove").waitFor();
      await shots("session-quarantined");
    });

    await step("a session the core quarantines while it is open turns so, and back once it is let go", async () => {
      await open("lone-field");
      const lone = await idOf("lone-field");
      await page.waitForFunction((id) => (window.__fakeCore.spawned ?? []).some((s) => s.sessionId === id), lone);
      await view.locator(".centre-terminal").first().waitFor();
      await page.evaluate(() => window.__quarantine.quarantine("lone-field", true));
      await banner.waitFor();
      assert.equal(await view.locator(".centre-terminal").count(), 0);
      await page.evaluate(() => window.__quarantine.quarantine("lone-field", false));
      await banner.waitFor({ state: "detached" });
      await view.locator(".centre-terminal").first().waitFor();
    });

    await step("the delete dialog of a session on a protected branch offers no deletion of it on the remote, and says why", async () => {
      await open("on-main");
      await view.getByTestId("delete-session").click();
      await dialog.getByTestId("remote-branch-kept").waitFor();
      assert.equal(await remoteBox.count(), 0);
      assert.match(await dialog.getByTestId("remote-branch-kept").innerText(), /stays on the remote: it is the project's development or production branch/);
      await dialog.getByRole("button", { name: "Keep it" }).click();
      await dialog.waitFor({ state: "detached" });
    });

    await step("removing a quarantined session lists the ignored files only its worktree holds and asks the safe delete, which keeps the branch", async () => {
      await banner.getByTestId("quarantine-remove").click();
      await dialog.getByRole("listitem").first().waitFor();
      const losses = await dialog.getByRole("listitem").allInnerTexts();
      assert.ok(
        losses.includes("5 ignored files (e.g. .env.local, dev.sqlite, local/app.db) exist only in this worktree and will be removed"),
        losses.join(" | "),
      );
      assert.ok(!losses.some((l) => /not merged/.test(l)), "the branch is kept, so nothing of it is lost");
      assert.equal(await remoteBox.count(), 0);
      assert.match(await dialog.innerText(), /its branch main stays as it is, here and on the remote/);
      await shots("session-quarantined-remove");
      const confirm = dialog.getByTestId("confirm-delete-session");
      assert.equal(await confirm.innerText(), "Remove session (branch kept)");
      await confirm.click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await calls("safe_delete_quarantined_session"), [{ sessionId: onMain }]);
      assert.deepEqual(await calls("delete_session"), []);
      await page.getByTestId("session-row").filter({ hasText: "on-main" }).waitFor({ state: "detached" });
      assert.ok(!(await spawned()).includes(onMain), "the quarantined session's agent was never started");
    });

    await step("a branch another session works on stays on the remote, said by that session's name, and an unpublished newest checkpoint is named", async () => {
      const plainId = await idOf("plain-field");
      await open("plain-field");
      await view.getByTestId("delete-session").click();
      await dialog.getByTestId("remote-branch-kept").waitFor();
      assert.equal(await remoteBox.count(), 0);
      assert.match(await dialog.getByTestId("remote-branch-kept").innerText(), /stays on the remote: the session helper-field works on it too/);
      const losses = await dialog.getByRole("listitem").allInnerTexts();
      assert.ok(losses.some((l) => /newest checkpoint, not published/.test(l)), losses.join(" | "));
      await dialog.getByTestId("confirm-delete-session").click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await calls("delete_session"), [{ sessionId: plainId, deleteRemoteBranch: false }]);
    });

    await step("a session that only reviews a pull request keeps its author's branch, and neither it nor the pull request is listed as lost", async () => {
      const reviewId = await idOf("review-field");
      await open("review-field");
      await view.getByTestId("delete-session").click();
      await dialog.getByTestId("remote-branch-kept").waitFor();
      assert.equal(await remoteBox.count(), 0);
      assert.match(
        await dialog.getByTestId("remote-branch-kept").innerText(),
        /The branch feature\/login stays on the remote: it is the branch of pull request #40, which this session only reviews\./,
      );
      const losses = await dialog.getByRole("listitem").allInnerTexts();
      assert.ok(!losses.some((l) => /not merged|pull request/.test(l)), losses.join(" | "));
      await dialog.getByTestId("confirm-delete-session").click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await calls("delete_session")).at(-1), { sessionId: reviewId, deleteRemoteBranch: false });
    });

    await step("a branch no other session works on can still be deleted on the remote", async () => {
      await open("lone-field");
      await view.getByTestId("delete-session").click();
      await remoteBox.waitFor();
      assert.equal(await dialog.getByTestId("remote-branch-kept").count(), 0);
      assert.match(await dialog.innerText(), /Nothing unsaved/);
      await dialog.getByRole("button", { name: "Keep it" }).click();
      await dialog.waitFor({ state: "detached" });
    });
  },
});

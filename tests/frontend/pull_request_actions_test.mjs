// A session's pull request from its head through the desktop route, with the
// stand-in bridge (fake_core.js) and the lifecycle commands of
// fake_pull_request_actions.js: the dialog proposes the title and
// description to edit, shows the core's refusal, opens the pull request
// with the edited texts (a draft the forge did not make told beside the
// success); an agent's prepared texts open it too, unless the session's pull
// request is open, which is shown instead; the merge dialog merges the pull
// request at the head it shows, and only there (showing the warning beside
// the success)
// or merges into the parent branch with a proposed squash message; a merged
// or closed pull request leaves the session working, with the next pull
// request offered, until the core says the session is closed (its branch
// gone), when it is shown read-only; what an agent prepares for a session
// not shown waits, is named beside the session shown, and opens once that
// session is; the
// project's close-on-merge setting ticks "Close the session after merging",
// which keeps a session with uncommitted work or a checkpoint the merge did
// not carry open (saying why) and closes
// a clean one after its merge (never deleting it), what the merge left undone kept in view; the
// dialog opens nothing until the worktree's unsaved files are known. For a
// session with an issue each dialog picks the project's status for the
// issue, which the user may change, and moves the issue once it succeeded; a
// move the tracker refuses is told beside the success.
//   node pull_request_actions_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-pr-actions-",
  scripts: ["fake_pull_request_actions.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakePullRequests.calls.filter((c) => c.name === n), name);
    // The open pull-request dialog closed, and a new session of the first project open.
    const freshSession = async () => {
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Open a pull request" }).waitFor({ state: "detached" });
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
    };

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();

    await step("the integrate key opens the pull request a session without one calls for, and nothing more", async () => {
      // The key is heard once the session's head with its actions is shown.
      await page.getByTestId("open-pr").waitFor();
      await page.keyboard.press("Control+Shift+M");
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.waitFor();
      assert.equal(await page.getByTestId("session-pr").count(), 0, "the dialog asks before it opens one");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    });

    await step("the dialog proposes a title and a description to edit", async () => {
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value === "Add the login page");
      assert.match(await dialog.getByTestId("pr-description").inputValue(), /^## Changes\n\n- Add the login page\n/);
      assert.equal(await dialog.getByTestId("pr-base").inputValue(), "main");
      await shots("pull-request-create");
    });

    await step("a refusal is shown in the core's words and opens nothing", async () => {
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.getByTestId("pr-base").fill("release");
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByRole("alert").filter({ hasText: "There are no changes ahead of release yet, so a pull request is not ready." }).waitFor();
      assert.equal(await page.getByTestId("session-pr").count(), 0);
    });

    await step("work in no checkpoint yet is named in the dialog, which saves a checkpoint of it first", async () => {
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Open a pull request" }).waitFor({ state: "detached" });
      await page.locator(".xterm").click();
      await page.locator(".xterm.focus").waitFor();
      await page.keyboard.type("unsaved work");
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: "agent heard: unsaved work" }).waitFor();
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.getByTestId("pr-unsaved").filter({ hasText: "notes.txt" }).waitFor();
      assert.match(await dialog.getByTestId("pr-unsaved").innerText(), /1 file holds work that is in no checkpoint yet/);
      assert.equal((await dialog.getByTestId("pr-submit").innerText()).trim(), "Save a checkpoint and open");
      await shots("pull-request-unsaved");
    });

    await step("the pull request opens with the edited texts and shows on the session", async () => {
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.getByTestId("pr-base").fill("main");
      await dialog.getByTestId("pr-title").fill("Login page");
      await dialog.getByTestId("pr-description").fill("Adds the login page.");
      await dialog.getByLabel("Open as a draft").check();
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByTestId("pr-created").filter({ hasText: "#42 opened from quaverlin/quiet-river into main" }).waitFor();
      await dialog.getByTestId("pr-saved-first").filter({ hasText: "The 1 unsaved file was saved in a checkpoint first." }).waitFor();
      // The draft the forge did not make is told beside the success.
      await dialog.getByTestId("pr-warning").filter({ hasText: "GitHub opened it ready for review, not as a draft." }).waitFor();
      const sent = (await calls("create_pull_request")).at(-1).request;
      assert.deepEqual(
        { title: sent.title, description: sent.description, base_branch: sent.base_branch, draft: sent.draft },
        { title: "Login page", description: "Adds the login page.", base_branch: "main", draft: true },
      );
      assert.equal(typeof sent.session_id, "string");
      assert.equal(sent.target_checkpoint_id, "");
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.getByTestId("session-pr").filter({ hasText: "#42 open" }).waitFor();
      assert.equal(await page.getByTestId("open-pr").count(), 0, "a session with a pull request opens no second one");
    });

    await step("an agent's prepared pull request for a session whose pull request is open shows that one, not a second", async () => {
      const id = (await calls("create_pull_request")).at(-1).request.session_id;
      const opened = (await calls("create_pull_request")).length;
      await page.evaluate((sid) => window.__fakePullRequests.prepare(sid), id);
      const shown = page.getByRole("dialog", { name: "#42 Add the login page" });
      await shown.getByTestId("pr-review").waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Open a pull request" }).count(), 0);
      await page.keyboard.press("Escape");
      await shown.waitFor({ state: "detached" });
      assert.equal((await calls("create_pull_request")).length, opened);
    });

    await step("the pull request merges on the forge, a warning beside the success", async () => {
      // With a pull request open, the integrate key offers its merge.
      await page.keyboard.press("Control+Shift+M");
      const dialog = page.getByRole("dialog", { name: "Merge pull request #42" });
      await dialog.waitFor();
      await dialog.getByLabel("Delete the branch afterwards").uncheck();
      assert.equal(await dialog.getByTestId("merge-close-session").isChecked(), true, "the project closes sessions on merge");
      await dialog.getByTestId("merge-close-session").uncheck();
      const head = await page.evaluate(() => window.__fakePullRequests.head);
      await dialog.getByTestId("merge-head").filter({ hasText: head.slice(0, 12) }).waitFor();
      await shots("pull-request-merge");
      // The agent publishes again after the head was shown: refused, nothing merged.
      await page.evaluate(() => (window.__fakePullRequests.head = "b0b0b0b0".padEnd(40, "1")));
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByRole("alert").filter({ hasText: "The pull request's head moved since it was shown" }).waitFor();
      assert.equal((await calls("merge_pull_request")).at(-1).expectedHead, head, "the head shown is the one sent");
      assert.equal(await dialog.getByTestId("merge-done").count(), 0);
      await page.getByTestId("session-pr").filter({ hasText: "#42 open" }).waitFor();
      await page.evaluate((h) => (window.__fakePullRequests.head = h), head);
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").filter({ hasText: "Pull request #42 merged." }).waitFor();
      assert.match(await dialog.getByTestId("merge-warning").innerText(), /fetching the merged base failed/);
      const sent = (await calls("merge_pull_request")).at(-1);
      assert.deepEqual(
        { deleteBranch: sent.deleteBranch, squash: sent.squash, closeSession: sent.closeSession, expectedHead: sent.expectedHead },
        { deleteBranch: false, squash: true, closeSession: false, expectedHead: head },
      );
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.getByTestId("session-pr").filter({ hasText: "#42 merged" }).waitFor();
      assert.equal(await page.getByTestId("merge-pr").count(), 0, "a merged pull request merges no more");
    });

    // What the core tells of the session: its pull request's state, and
    // whether it is closed (its branch gone, here and on origin).
    const tellSession = (sessionId, change) =>
      page.evaluate(
        ([sid, change]) => {
          Object.assign(window.__fakeCore.sessions.find((x) => x.id === sid), change);
          window.__fakeCore.emit("sessions:updated", { session_id: sid, ...change });
        },
        [sessionId, change],
      );

    await step("a merged or closed pull request whose branch stands leaves the session's agent at work, and the next pull request can be opened", async () => {
      const id = (await calls("merge_pull_request")).at(-1).sessionId;
      for (const state of ["merged", "closed"]) {
        await tellSession(id, { pr_state: state, closed: false });
        await page.getByTestId("session-pr").filter({ hasText: `#42 ${state}` }).waitFor();
        await page.getByTestId("open-pr").waitFor();
        await page.locator(".session-centre .xterm").waitFor();
        assert.equal(await page.getByTestId("read-only-session").count(), 0, `a ${state} pull request alone makes no session read-only`);
        assert.equal(await page.getByTestId("add-guest-agent").count(), 1);
        assert.equal(await page.getByTestId("merge-pr").count(), 0);
      }
      // The integrate key offers the next pull request, not the merge of the last.
      await page.keyboard.press("Control+Shift+M");
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await tellSession(id, { pr_state: "merged" });
      await page.getByTestId("session-pr").filter({ hasText: "#42 merged" }).waitFor();
    });

    await step("once its branch is gone, here and on origin, the merged session is shown read-only, with what can still be done", async () => {
      await tellSession((await calls("merge_pull_request")).at(-1).sessionId, { closed: true });
      const shown = page.getByTestId("read-only-session");
      await shown.filter({ hasText: "Merged: this session is read-only" }).waitFor();
      assert.equal(await page.locator(".session-centre .xterm").count(), 0, "no agent of a read-only session runs");
      assert.equal(await page.getByTestId("add-guest-agent").count(), 0);
      assert.equal(await page.getByTestId("open-pr").count(), 0, "a branch gone everywhere takes no new pull request");
      assert.equal(await shown.getByTestId("read-only-open-pr").getAttribute("href"), "https://github.example/team/demo/pull/42");
      await shown.getByTestId("read-only-fork").waitFor();
      await shown.getByTestId("read-only-delete").click();
      await page.getByTestId("delete-session-dialog").waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await page.getByText("Try again").count(), 0, "no retry that cannot help");
      await shots("session-merged-read-only");
      // On a phone the head keeps the pull request's chip and stays within the screen.
      await page.setViewportSize({ width: 390, height: 844 });
      try {
        await page.getByTestId("session-pr").waitFor();
        const widest = await page.evaluate(() => Math.max(...[...document.querySelectorAll(".session-head, .session-head > *")].map((e) => e.getBoundingClientRect().right)));
        assert.ok(widest <= 390, `the head reaches ${widest}px on a 390px screen`);
        assert.ok(await page.getByTestId("read-only-fork").isVisible());
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    });

    await step("merging to the parent shows the proposed squash message before the click", async () => {
      await page.getByTestId("merge-parent").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value === "Add the login page and its tests");
      await shots("merge-to-parent");
      await dialog.getByTestId("squash-message").fill("   ");
      assert.equal(await dialog.getByTestId("merge-submit").isDisabled(), true, "a squash needs its message");
      await dialog.getByTestId("squash-message").fill("Login page");
      await dialog.getByTestId("merge-close-session").uncheck();
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").filter({ hasText: "Merged into main at c0ffee1." }).waitFor();
      assert.equal(await dialog.getByTestId("merge-warning").count(), 0);
      const sent = (await calls("merge_to_parent")).at(-1);
      assert.deepEqual({ baseBranch: sent.baseBranch, squash: sent.squash, squashMessage: sent.squashMessage }, { baseBranch: "main", squash: true, squashMessage: "Login page" });
      await page.keyboard.press("Escape");
    });

    await step("closing after the merge keeps a session with uncommitted work open and says why", async () => {
      await page.evaluate(() => (window.__fakePullRequests.dirty = 2));
      await page.getByTestId("merge-parent").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId("merge-close-session").isChecked(), true);
      await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value !== "");
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").waitFor();
      assert.match(await dialog.getByTestId("merge-warning").innerText(), /kept open: 2 files in its worktree are not committed/);
      assert.equal((await calls("close_session")).length, 0);
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.locator(".session-view").waitFor();
    });

    await step("closing after the merge keeps a session whose newest checkpoint was not published open", async () => {
      await page.evaluate(() => {
        window.__fakePullRequests.dirty = 0;
        window.__fakePullRequests.unpublished = true;
      });
      await page.getByTestId("merge-parent").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value !== "");
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").waitFor();
      assert.match(await dialog.getByTestId("merge-warning").innerText(), /kept open: its newest checkpoint was not published/);
      assert.equal((await calls("close_session")).length, 0);
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.locator(".session-view").waitFor();
    });

    await step("closing after the merge closes a clean session once merged, without deleting it, and what the merge left undone stays in view", async () => {
      const undone = "The session was merged, but its branch 'quaverlin/quiet-river' was kept on origin: it holds commit 8170dd7d0000, which the merge did not take in.";
      await page.evaluate((w) => {
        window.__fakePullRequests.dirty = 0;
        window.__fakePullRequests.unpublished = false;
        window.__fakePullRequests.mergeWarnings = [w];
      }, undone);
      const merges = (await calls("merge_to_parent")).length;
      await page.getByTestId("merge-parent").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value !== "");
      await dialog.getByTestId("merge-submit").click();
      await page.locator(".session-view").waitFor({ state: "detached" });
      assert.equal((await calls("merge_to_parent")).length, merges + 1, "the merge ran before the session was closed");
      const closed = await calls("close_session");
      assert.deepEqual(closed, [{ name: "close_session", sessionId: (await calls("merge_to_parent")).at(-1).sessionId }]);
      assert.equal((await calls("delete_session")).length, 0, "closing keeps the worktree: nothing is deleted");
      assert.equal(await page.getByRole("dialog", { name: "Merge to parent" }).count(), 0);
      await page.getByTestId("deletion-warning").filter({ hasText: undone }).waitFor();
      await page.getByTestId("deletion-warnings").getByRole("button", { name: "Dismiss" }).click();
      await page.evaluate(() => (window.__fakePullRequests.mergeWarnings = []));
    });

    await step("commits made elsewhere on the branch are offered for import, after which the pull request opens", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.evaluate(() => (window.__fakePullRequests.outside = 2));
      const before = (await calls("create_pull_request")).length;
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value === "Add the login page");
      await dialog.getByTestId("pr-submit").click();
      const offer = dialog.getByTestId("external-commits");
      await offer.getByTestId("external-commit").filter({ hasText: "Fix made on the forge 2" }).waitFor();
      assert.match(await offer.innerText(), /2 commits on .+ at origin were made outside this session/);
      await shots("pull-request-outside-commits");
      await offer.getByTestId("import-external-commits").click();
      await dialog.getByTestId("pr-created").filter({ hasText: "#42 opened" }).waitFor();
      assert.equal((await calls("import_session_external_commits")).length, 1);
      assert.equal((await calls("create_pull_request")).length - before, 2, "refused once, then opened");
    });

    await step("once imported on a line of their own whose merge conflicts, the refusal gives way to what is left", async () => {
      await freshSession();
      await page.evaluate(() => Object.assign(window.__fakePullRequests, { outside: 1, ownLine: true }));
      const before = (await calls("create_pull_request")).length;
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value === "Add the login page");
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByTestId("external-commits").getByTestId("import-external-commits").click();
      await dialog.getByText(/merging them into the current work conflicts in notes\.txt/).waitFor();
      await dialog.getByTestId("external-commits").waitFor({ state: "detached" });
      assert.doesNotMatch(await dialog.innerText(), /import them/i, "the commits are in the session already");
      assert.equal((await calls("import_session_external_commits")).length, 2);
      assert.equal((await calls("create_pull_request")).length - before, 1, "not retried before the merge");
    });

    await step("a refusal whose commits cannot be listed says why, instead of an offer left out", async () => {
      await freshSession();
      await page.evaluate(() => Object.assign(window.__fakePullRequests, { outside: 1, ownLine: false, lookupFails: true }));
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value === "Add the login page");
      await dialog.getByTestId("pr-submit").click();
      await dialog.locator(".error-line", { hasText: "The commits made outside this session could not be listed: " }).waitFor();
      assert.match(await dialog.innerText(), /sent nothing for 120 s/);
      await shots("pull-request-outside-commits-unlisted");
      assert.equal(await dialog.getByTestId("import-external-commits").count(), 0);
      await page.evaluate(() => Object.assign(window.__fakePullRequests, { outside: 0, lookupFails: false }));
    });

    await step("an agent's pull request waits for the worktree's status, whose failure is shown, before it opens", async () => {
      await freshSession();
      // The worktree still holds the unsaved work typed above.
      await page.evaluate(() => (window.__fakePullRequests.statusFails = true));
      const opened = (await calls("create_pull_request")).length;
      const checkpoints = () => page.evaluate(() => window.__fakeCore.checkpoints.length);
      const before = await checkpoints();
      await page.evaluate(() => window.__fakePullRequests.prepare(window.__fakeCore.sessions.at(-1).id));
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      // The agent's texts fill it.
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId("pr-title").inputValue(), "Agent's title");
      assert.equal(await dialog.getByTestId("pr-description").inputValue(), "Agent's description");
      assert.equal(await dialog.getByLabel("Open as a draft").isChecked(), true);
      await dialog.getByRole("alert").filter({ hasText: "index.lock exists" }).waitFor();
      assert.equal(await dialog.getByTestId("pr-submit").isDisabled(), true, "nothing opens before the unsaved work is known");
      await page.evaluate(() => (window.__fakePullRequests.statusFails = false));
      await dialog.getByRole("button", { name: "Read it again" }).click();
      await dialog.getByTestId("pr-unsaved").filter({ hasText: "notes.txt" }).waitFor();
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByTestId("pr-saved-first").waitFor();
      assert.equal(await checkpoints(), before + 1);
      assert.equal((await calls("create_pull_request")).length, opened + 1);
    });

    await step("for a session with an issue, the pull request dialog picks the project's status for it and moves the issue once opened", async () => {
      assert.equal(await page.getByTestId("issue-status").count(), 0, "a session without an issue is offered no status");
      await page.evaluate(() => (window.__fakePullRequests.issue = { issue_id: "7", issue_title: "Login fails" }));
      await freshSession();
      await page.getByTestId("open-pr").click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      const status = dialog.getByTestId("issue-status");
      await status.locator("option", { hasText: "Shipped" }).waitFor({ state: "attached" });
      await page.waitForFunction(() => document.querySelector('[data-testid="issue-status"]')?.value === "in_review");
      assert.deepEqual(await status.locator("option").allInnerTexts(), ["Leave the issue's status as it is", "To Do", "In Review", "Done", "Shipped"]);
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-title"]')?.value === "Add the login page");
      await shots("pull-request-issue-status");
      const moves = (await calls("update_issue")).length;
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByTestId("pr-created").filter({ hasText: "#42 opened" }).waitFor();
      const moved = await calls("update_issue");
      assert.equal(moved.length, moves + 1);
      assert.deepEqual(moved.at(-1), { name: "update_issue", projectId: "p1", issueId: "7", issueState: "in_review" });
      const order = await page.evaluate(() => window.__fakePullRequests.calls.map((c) => c.name));
      assert.ok(order.lastIndexOf("create_pull_request") < order.lastIndexOf("update_issue"), "the issue moves after the pull request is open");
      assert.equal(await dialog.getByTestId("pr-warning").count(), 0);
      await dialog.getByRole("button", { name: "Close" }).last().click();
    });

    await step("the merge dialog picks the project's merge status, and a status the tracker refuses is told beside the merge, which stands", async () => {
      await page.getByTestId("session-pr").filter({ hasText: "#42 open" }).waitFor();
      await page.evaluate(() => (window.__fakePullRequests.issueFails = true));
      await page.getByTestId("merge-pr").click();
      const dialog = page.getByRole("dialog", { name: "Merge pull request #42" });
      await dialog.getByTestId("merge-head").waitFor();
      // The configuration names no status for a merged pull request: the project's own is picked.
      await page.waitForFunction(() => document.querySelector('[data-testid="issue-status"]')?.value === "done");
      await dialog.getByTestId("merge-close-session").uncheck();
      await dialog.getByTestId("merge-submit").click();
      await dialog.getByTestId("merge-done").filter({ hasText: "Pull request #42 merged." }).waitFor();
      await dialog.getByTestId("merge-warning").filter({ hasText: 'Issue 7 was not moved to "Done": ' }).waitFor();
      assert.match(await dialog.innerText(), /No available transition to "Done" for issue 7/);
      assert.deepEqual((await calls("update_issue")).at(-1), { name: "update_issue", projectId: "p1", issueId: "7", issueState: "done" });
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await page.getByTestId("session-pr").filter({ hasText: "#42 merged" }).waitFor();
      assert.equal((await calls("close_session")).length, 1, "the merge is not undone, and the session is kept as asked");
      await page.evaluate(() => (window.__fakePullRequests.issueFails = false));
    });

    await step("merging to the parent picks the merge-and-push status, which the user may change or drop", async () => {
      const mergeToParent = async (pick) => {
        await page.getByTestId("merge-parent").click();
        const dialog = page.getByRole("dialog", { name: "Merge to parent" });
        await dialog.getByTestId("issue-status").locator("option", { hasText: "Shipped" }).waitFor({ state: "attached" });
        await page.waitForFunction(() => document.querySelector('[data-testid="issue-status"]')?.value === "shipped");
        await dialog.getByTestId("issue-status").selectOption(pick);
        await page.waitForFunction(() => document.querySelector('[data-testid="squash-message"]')?.value !== "");
        await dialog.getByTestId("merge-close-session").uncheck();
        await dialog.getByTestId("merge-submit").click();
        await dialog.getByTestId("merge-done").waitFor();
        await dialog.getByRole("button", { name: "Close" }).last().click();
      };
      const moves = (await calls("update_issue")).length;
      await mergeToParent("");
      assert.equal((await calls("update_issue")).length, moves, "none leaves the issue as it is");
      await mergeToParent("todo");
      assert.deepEqual((await calls("update_issue")).at(-1), { name: "update_issue", projectId: "p1", issueId: "7", issueState: "todo" });
      await page.evaluate(() => (window.__fakePullRequests.issue = null));
    });

    await step("what an agent prepares for a session not shown waits, named beside the session shown, and opens once that session is", async () => {
      // A session in the background, then the one shown.
      await freshSession();
      const background = await page.evaluate(() => window.__fakeCore.sessions.at(-1).id);
      await tellSession(background, { title: "background-work" });
      await freshSession();
      const shownId = await page.evaluate(() => window.__fakeCore.sessions.at(-1).id);
      assert.notEqual(shownId, background);
      await page.getByTestId("open-pr").waitFor();
      await page.evaluate((sid) => window.__fakePullRequests.prepare(sid), background);
      await page.evaluate((sid) => window.__fakeCore.emit("mcp:prepare_checkpoint", { session_id: sid, title: "Agent's checkpoint", description: "Ready for review." }), background);
      const notice = page.getByTestId("agent-request").filter({ hasText: "background-work" });
      await notice.filter({ hasText: "prepared a pull request and a checkpoint for you" }).waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Open a pull request" }).count(), 0, "nothing opens over the session shown");
      assert.equal(await page.getByTestId("checkpoint-proposal").count(), 0);
      await shots("agent-request-waiting");
      await page.getByTestId("session-row").filter({ hasText: "background-work" }).click();
      const dialog = page.getByRole("dialog", { name: "Open a pull request" });
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId("pr-title").inputValue(), "Agent's title");
      assert.equal(await dialog.getByTestId("pr-description").inputValue(), "Agent's description");
      assert.equal(await dialog.getByLabel("Open as a draft").isChecked(), true);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      const proposal = page.getByTestId("checkpoint-proposal");
      await proposal.waitFor();
      assert.equal(await proposal.locator('input[name="checkpoint-title"]').inputValue(), "Agent's checkpoint");
      assert.equal(await page.getByTestId("agent-requests").count(), 0, "taken, the requests are named no more");
      // Taken once: the session opened again opens nothing again.
      await page.getByTestId("session-row").filter({ hasNotText: "background-work" }).last().click();
      await page.locator(".session-title", { hasText: "quiet-river" }).waitFor();
      await page.getByTestId("session-row").filter({ hasText: "background-work" }).click();
      await page.locator(".session-title", { hasText: "background-work" }).waitFor();
      await page.getByTestId("open-pr").waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Open a pull request" }).count(), 0);
    });

    await step("a merge an agent prepares for a session not shown opens from the notice, and one dismissed opens nothing", async () => {
      const background = await page.evaluate(() => window.__fakeCore.sessions.find((s) => s.title === "background-work").id);
      const another = async () => {
        await page.getByTestId("session-row").filter({ hasNotText: "background-work" }).last().click();
        await page.locator(".session-title", { hasText: "quiet-river" }).waitFor();
      };
      await another();
      await page.evaluate((sid) => window.__fakeCore.emit("mcp:prepare_merge", { session_id: sid }), background);
      const notice = page.getByTestId("agent-request").filter({ hasText: "background-work" });
      await notice.filter({ hasText: "prepared a merge for you" }).waitFor();
      await notice.getByTestId("open-agent-request").click();
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.getByTestId("merge-submit").waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      // Dismissed from another session's view, it does not open.
      await another();
      await page.evaluate((sid) => window.__fakeCore.emit("mcp:prepare_merge", { session_id: sid }), background);
      await notice.waitFor();
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await notice.waitFor({ state: "detached" });
      await page.getByTestId("session-row").filter({ hasText: "background-work" }).click();
      await page.locator(".session-title", { hasText: "background-work" }).waitFor();
      await page.getByTestId("merge-parent").waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Merge to parent" }).count(), 0);
    });
  },
});

// Three ways out of a stuck session through the desktop route, with the
// stand-in bridge (fake_core.js with fake_ways_out.js): commits on origin
// that cannot be imported are discarded after a confirmation naming them,
// and the publish goes again; a base update blocked on the user keeps its
// claim renewed on a timer (the page's clock is the test's) until it ends;
// failed init commands run again from the Environment pane.
//   node ways_out_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-ways-out-",
  scripts: ["fake_ways_out.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeWaysOut.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const set = (values) => page.evaluate((v) => Object.assign(window.__fakeWaysOut, v), values);
    // Time flows until the test moves it on: the renewal timer is never waited for.
    await page.clock.install();
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();
    const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);

    await step("commits on origin that cannot be imported are discarded, after a confirmation naming them, and the publish goes again", async () => {
      await page.getByRole("button", { name: "Publish" }).click();
      const offer = page.getByTestId("external-commits");
      await offer.getByTestId("external-commits-blocked").filter({ hasText: "is a merge commit" }).waitFor();
      await offer.getByTestId("discard-external-commits").filter({ hasText: "Discard them and publish…" }).click();
      const confirm = offer.getByRole("alertdialog", { name: "Discard the commits made outside this session" });
      assert.deepEqual(await confirm.getByTestId("discarded-commits").locator("li").allInnerTexts(), [
        "77777777 Merge branch 'main' into quaverlin/quiet-river",
        "88888888 Fix the typo the reviewer found",
      ]);
      await shots("ways-out-discard-confirm");

      // A commit pushed since they were listed is shown, never discarded unseen.
      await page.evaluate(() => window.__fakeWaysOut.outside.push(window.__fakeWaysOut.commit(9, "Pushed meanwhile")));
      await confirm.getByTestId("confirm-discard-external-commits").click();
      await offer.locator(".error-line", { hasText: "changed since these commits were listed" }).waitFor();
      await offer.getByTestId("external-commit").filter({ hasText: "Pushed meanwhile" }).waitFor();
      assert.deepEqual(await calls("discard_session_external_commits"), []);

      // One pushed after that second look: the discard names the newest commit
      // shown, the core refuses, and the newcomer is listed to look at again.
      const shownTip = "9".repeat(40);
      await page.evaluate(() => (window.__fakeWaysOut.pushAtDiscard = window.__fakeWaysOut.commit(6, "Pushed at the last moment")));
      await offer.getByTestId("discard-external-commits").click();
      await confirm.getByTestId("confirm-discard-external-commits").click();
      await offer.locator(".error-line", { hasText: "The branch got new commits since they were shown: look again." }).waitFor();
      await offer.getByTestId("external-commit").filter({ hasText: "Pushed at the last moment" }).waitFor();
      assert.deepEqual(await calls("discard_session_external_commits"), [{ sessionId, expectedTip: shownTip }]);
      const lastTip = "6".repeat(40);

      // The core's refusal is shown where the discard was asked, and nothing is retried.
      await set({ discardFailure: "Cannot discard remote commits while offline." });
      await offer.getByTestId("discard-external-commits").click();
      await confirm.getByTestId("discarded-commits").locator("li", { hasText: "Pushed at the last moment" }).waitFor();
      await confirm.getByTestId("confirm-discard-external-commits").click();
      await offer.locator(".error-line", { hasText: "Cannot discard remote commits while offline." }).waitFor();
      assert.equal((await calls("publish_session_branch")).length, 1);

      await set({ discardFailure: null });
      await confirm.getByTestId("confirm-discard-external-commits").click();
      await page.locator(".ok-line", { hasText: "Published." }).waitFor();
      await offer.waitFor({ state: "detached" });
      assert.deepEqual(await calls("discard_session_external_commits"), [
        { sessionId, expectedTip: shownTip },
        { sessionId, expectedTip: lastTip },
        { sessionId, expectedTip: lastTip },
      ]);
      const publishes = await calls("publish_session_branch");
      assert.equal(publishes.length, 2);
      assert.equal(publishes[1].allowClobber, false, "the publish itself never overwrites origin");
    });

    await step("a base update blocked on the user renews its claim every few minutes, says when another device holds it, and stops once it ends", async () => {
      const renewals = async () => (await calls("renew_session_base_update_lease")).length;
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Base" }).click();
      await page.getByRole("button", { name: "Update from base" }).click();
      await page.getByRole("button", { name: "Replay now" }).click();
      await page.locator(".blocked-file", { hasText: "notes.txt" }).waitFor();
      await page.waitForFunction(() => window.__fakeWaysOut.calls.some((c) => c.name === "renew_session_base_update_lease"));
      const first = await renewals();
      await page.clock.fastForward("03:05");
      await page.waitForFunction((n) => window.__fakeWaysOut.calls.filter((c) => c.name === "renew_session_base_update_lease").length > n, first);
      assert.deepEqual((await calls("renew_session_base_update_lease"))[0], { sessionId });

      await set({ renewFailure: "Another device (laptop-2) holds the base-update claim for this session." });
      await page.clock.fastForward("03:05");
      const pane = page.getByRole("region", { name: "Base update" });
      await pane.locator(".error-line", { hasText: "Another device (laptop-2) holds the base-update claim for this session." }).waitFor();
      await shots("ways-out-claim-held");

      await set({ renewFailure: null });
      await page.getByRole("button", { name: "Cancel the update" }).click();
      await pane.getByText("The last update was cancelled").waitFor();
      assert.equal(await pane.locator(".error-line").count(), 0, "an ended update has no claim to speak of");
      const ended = await renewals();
      await page.clock.fastForward("20:00");
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      assert.equal(await renewals(), ended);
    });

    await step("failed init commands run again from the Environment pane, and the log keeps only the new run's lines", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
      const pane = page.getByRole("region", { name: "Environment" });
      const logs = page.getByTestId("session-logs");
      await logs.locator(".log-stdout", { hasText: "listening on 5173" }).waitFor();
      assert.equal(await pane.getByTestId("retry-init-commands").count(), 0, "nothing failed yet");
      const failure = { timestamp: new Date().toISOString(), stream: "exit", command_name: "install", line: "Init command 'install' failed: npm ERR! missing script: prepare" };
      await page.evaluate((payload) => window.__fakeCore.emit("session:log", payload), { sessionId, log: failure });
      const retry = pane.getByTestId("retry-init-commands");
      await retry.filter({ hasText: "Run init commands again" }).waitFor();
      await shots("ways-out-init-failed");

      await set({ retryFailure: "Session not found" });
      await retry.click();
      await pane.getByTestId("init-retry").locator(".error-line", { hasText: "Session not found" }).waitFor();
      assert.equal(await logs.locator(".log-exit").count(), 1, "a refused retry leaves the log as it was");

      await set({ retryFailure: null });
      await retry.click();
      await pane.getByTestId("init-retry-started").waitFor();
      await logs.locator(".log-stdout", { hasText: "added 12 packages" }).waitFor();
      assert.deepEqual(await logs.locator(".log").allInnerTexts(), ["install added 12 packages"]);
      assert.deepEqual(await calls("retry_init_commands"), [{ sessionId }, { sessionId }]);
    });
  },
});

// The sharing views when a share goes wrong, through the desktop route with
// the stand-in bridge (fake_core.js), its sharing commands (fake_sharing.js)
// and their faults (fake_share_faults.js): a share that ends without the
// host stopping it leaves the host's dialog with nothing shared and says so,
// and a guest's typing that does not reach the host is said so in its view.
//   node share_faults_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-share-faults-",
  scripts: ["fake_sharing.js", "fake_share_faults.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeSharing.calls.filter((c) => c.name === n), name);
    // The stand-in hands out each event on a timer of its own, behind the
    // timers set before it: once a few more have run in turn, every event
    // raised so far has been handled and drawn.
    const eventsHandled = () =>
      page.evaluate(() => new Promise((done) => setTimeout(() => setTimeout(() => setTimeout(done, 0), 0), 0)));

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.evaluate(() => {
      window.__QUAVERLIN_AUTH__ = { token: async () => "host-jwt" };
    });
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();

    await step("a share that ends on its own leaves the dialog with nothing shared, and says so", async () => {
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-start").click();
      await page.getByTestId("share-invite").waitFor();
      await page.getByTestId("guest-g1").waitFor();
      const [shared] = await calls("share_session");
      // The relay kept refusing the share, say: the core ends it and tells the window.
      await page.evaluate((sessionId) => {
        window.__fakeSharing.shared = false;
        window.__fakeCore.emit("sharing:ended", { sessionId });
      }, shared.sessionId);
      await page.getByTestId("share-ended").filter({ hasText: "Sharing ended" }).waitFor();
      await page.getByTestId("share-start").waitFor();
      assert.equal(await page.getByTestId("share-invite").count(), 0, "the dead invite is still shown");
      assert.equal(await page.getByTestId("share-stop").count(), 0, "there is nothing to stop");
      assert.equal(await page.getByTestId("guest-list").count(), 0);
      await shots("47-share-ended");
      await page.getByTestId("share-start").click();
      await page.getByTestId("share-invite").waitFor();
      assert.equal(await page.getByTestId("share-ended").count(), 0, "the notice stays after sharing again");
      // Another session's end is not this one's.
      await page.evaluate(() => window.__fakeCore.emit("sharing:ended", { sessionId: "another-session" }));
      await eventsHandled();
      assert.equal(await page.getByTestId("share-stop").count(), 1, "another session's end ended this share");
      // The host's own stop ends the share too, and is no news.
      await page.getByTestId("share-stop").click();
      await page.getByTestId("share-start").waitFor();
      await eventsHandled();
      assert.equal((await calls("revoke_share")).length, 1);
      assert.equal(await page.getByTestId("share-ended").count(), 0, "the host's own stop was told as an end");
      await page.keyboard.press("Escape");
    });

    await step("a guest whose typing does not reach the host is told so, and the notice goes once typing does", async () => {
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`quaverlin://share?code=K7QM-2XPH&token=${"ab".repeat(32)}`);
      await page.getByTestId("join-submit").click();
      await page.getByTestId("guest-view").waitFor();
      await page.evaluate(() => window.__fakeSharing.allow());
      await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
      await page.evaluate(() => {
        window.__fakeShareFaults.writeFailure = "Failed to send data to relay";
      });
      await page.locator(".xterm").click();
      await page.keyboard.type("ls");
      const notice = page.getByTestId("guest-view").locator(".error-line", { hasText: "did not reach the host" });
      await notice.filter({ hasText: "Failed to send data to relay" }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeSharing.writes), []);
      await shots("48-guest-write-failed");
      await page.evaluate(() => {
        window.__fakeShareFaults.writeFailure = null;
      });
      await page.keyboard.type("x");
      await page.waitForFunction(() => window.__fakeSharing.writes.some((w) => w.text.includes("x")));
      await notice.waitFor({ state: "detached" });
      // What failed is not sent again behind the guest's back.
      const sent = await page.evaluate(() => window.__fakeSharing.writes.map((w) => w.text).join(""));
      assert.equal(sent, "x");
      await page.getByTestId("guest-leave").click();
      await page.getByTestId("guest-view").waitFor({ state: "detached" });
    });
  },
});

// The sharing views through the desktop route, with the stand-in bridge
// (fake_core.js) and its sharing commands (fake_sharing.js): the host shares
// a session, sees the guest join, lets it write and kicks it, and its guests'
// input is let in only while the agent's terminal shows; a guest joins
// with the share link, sees the host's terminal read-only until allowed,
// then types into it; the screenshots go to the output folder.
//   node sharing_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import path from "node:path";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-sharing-",
  scripts: ["fake_sharing.js", "fake_core.js"],
  body: async ({ page, step, shots, outDir }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeSharing.calls.filter((c) => c.name === n), name);

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();

    await step("sharing without a sign-in says so and shares nothing", async () => {
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-start").click();
      await page.locator(".error-line", { hasText: "Sign in to share sessions" }).waitFor();
      assert.deepEqual(await calls("share_session"), []);
      await page.keyboard.press("Escape");
    });

    await step("the host shares: code, token and link once, then the guest with its switch", async () => {
      await page.evaluate(() => {
        window.__QUAVERLIN_AUTH__ = { token: async () => "host-jwt" };
      });
      // The shown session takes guests' input (its terminal says so once it has started).
      await page.waitForFunction(() => window.__fakeSharing.visible.at(-1)?.visible === true);
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-start").click();
      await page.getByTestId("share-code").filter({ hasText: "K7QM-2XPH" }).waitFor();
      await page.getByTestId("share-token").filter({ hasText: "ab".repeat(32) }).waitFor();
      const [shared] = await calls("share_session");
      assert.equal(shared.jwt, "host-jwt");
      // The host's terminal tells the guests its size, and a joining guest
      // gets it again with a keyframe of the screen.
      await page.waitForFunction(() => window.__fakeSharing.calls.some((c) => c.name === "send_keyframe_to_guest"));
      const [size] = await calls("send_terminal_size");
      assert.equal(size.sessionId, shared.sessionId);
      assert.ok(size.cols > 0 && size.rows > 0, JSON.stringify(size));
      const [keyframe] = await calls("send_keyframe_to_guest");
      assert.equal(keyframe.guestId, "g1");
      assert.match(keyframe.keyframe, /fake agent ready/);
      assert.ok(keyframe.keyframe.startsWith("\x1b[0m\x1b[H\x1b[2J"), JSON.stringify(keyframe.keyframe.slice(0, 20)));
      const row = page.getByTestId("guest-g1");
      await row.filter({ hasText: "Ada" }).waitFor();
      await row.locator(".chip", { hasText: "asks to write" }).waitFor();
      await row.getByText("Read only").waitFor();
      await shots("40-share-dialog");
      await page.getByTestId("guest-write-g1").check();
      await row.getByText("Can write").waitFor();
      assert.deepEqual((await calls("set_guest_permission")).at(-1), { name: "set_guest_permission", sessionId: shared.sessionId, guestId: "g1", canWrite: true });
      await page.getByTestId("guest-kick-g1").click();
      await page.getByTestId("guest-list").getByText("No guest has joined yet.").waitFor();
      // The kick changed the invite: the dialog shows the new one and says why.
      await page.getByTestId("share-invite-changed").waitFor();
      await page.getByTestId("share-token").filter({ hasText: "ef".repeat(32) }).waitFor();
      await shots("44-share-invite-changed");
      await page.getByTestId("share-stop").click();
      await page.getByTestId("share-start").waitFor();
      assert.equal((await calls("revoke_share")).length, 1);
      await page.keyboard.press("Escape");
    });

    await step("guests' input reaches the agent only while the host shows the agent's terminal", async () => {
      const sessionId = (await calls("share_session"))[0].sessionId;
      // Waits until the share was last told that the agent's terminal is shown, or not.
      const told = (visible) =>
        page.waitForFunction(
          ([id, v]) => window.__fakeSharing.visible.filter((c) => c.sessionId === id).at(-1)?.visible === v,
          [sessionId, visible],
        );
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-start").click();
      await page.getByTestId("share-code").waitFor();
      await page.keyboard.press("Escape");
      await told(true);
      // The shell tab stands in front of the agent's terminal.
      await page.getByTestId("open-shell").click();
      await page.getByTestId("shell-terminal").waitFor();
      await told(false);
      await page.getByTestId("terminal-tabs").getByRole("tab", { name: "Agent" }).click();
      await told(true);
      // In the tabs layout a pane's tab hides the whole centre.
      await page.getByTestId("layout-tabs").click();
      await page.locator(".session-view.mode-tabs").waitFor();
      const tabs = page.locator(".tabs.phone-tabs");
      await tabs.getByRole("tab", { name: "Changes" }).click();
      await told(false);
      await tabs.getByRole("tab", { name: "Terminal" }).click();
      await told(true);
      await page.getByTestId("layout-htile").click();
      await page.locator(".session-view.mode-htile").waitFor();
      await page.getByTestId("end-shell").click();
      await page.getByTestId("shell-terminal").waitFor({ state: "detached" });
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-stop").click();
      await page.getByTestId("share-start").waitFor();
      await page.keyboard.press("Escape");
    });

    await step("a guest joins with the link and sees the host's terminal, read-only", async () => {
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`quaverlin://share?code=K7QM-2XPH&token=${"ab".repeat(32)}`);
      await page.getByTestId("join-name").fill("Cy");
      await page.getByTestId("join-submit").click();
      await page.getByTestId("guest-view").waitFor();
      const [joined] = await calls("join_shared_session");
      assert.deepEqual(joined, { name: "join_shared_session", inviteCode: "K7QM-2XPH", token: "ab".repeat(32), displayName: "Cy", jwt: "host-jwt" });
      // The scroll-back came before the view listened: the view took it, and
      // the output after it follows.
      await page.locator(".xterm-rows", { hasText: "hello" }).waitFor();
      await page.locator(".xterm-rows", { hasText: "live" }).waitFor();
      assert.equal((await calls("take_shared_terminal_output")).length, 1);
      // The query in the held output was the host's to answer, long ago: no input came of it.
      assert.equal(await page.getByTestId("guest-read-only").count(), 0);
      await page.getByTestId("guest-mode").filter({ hasText: "Read only" }).waitFor();
      await page.locator(".xterm").click();
      await page.keyboard.type("ls");
      await page.getByTestId("guest-read-only").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeSharing.writes), []);
      await shots("41-guest-view");
      // A read-only guest may ask the host for write access, once.
      await page.getByTestId("guest-ask-write").click();
      await page.getByTestId("guest-ask-write").filter({ hasText: "Asked to write" }).waitFor();
      assert.equal((await calls("request_shared_write")).length, 1);
    });

    await step("once the host allows it the guest types into the host's terminal", async () => {
      await page.evaluate(() => window.__fakeSharing.allow());
      await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
      await page.locator(".xterm").click();
      await page.keyboard.type("pwd");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__fakeSharing.writes.map((w) => w.text).join("") === "pwd\r");
      const writes = await page.evaluate(() => window.__fakeSharing.writes);
      assert.equal(writes.at(-1).submitted, true);
    });

    await step("a writable guest's Ctrl+\\ is held back once with a warning, as on the host", async () => {
      const quits = () => page.evaluate(() => window.__fakeSharing.writes.filter((w) => w.text.includes("\x1c")).length);
      await page.locator(".xterm").click();
      await page.keyboard.press("Control+Backslash");
      await page.getByTestId("quit-warning").filter({ hasText: "the host's agent SIGQUIT" }).waitFor();
      await page.keyboard.type("x");
      await page.waitForFunction(() => window.__fakeSharing.writes.some((w) => w.text.includes("x")));
      assert.equal(await quits(), 0, "the first press is not sent");
      await page.keyboard.press("Control+Backslash");
      await page.waitForFunction(() => window.__fakeSharing.writes.some((w) => w.text.includes("\x1c")));
    });

    await step("the host's terminal size is bounded on the guest", async () => {
      await page.evaluate(() => {
        window.__fakeSharing.size(5000, 40);
        window.__fakeSharing.show(`\x1b[2J\x1b[H${"-".repeat(1200)}`);
      });
      const terminal = page.getByTestId("guest-terminal");
      await terminal.locator(".xterm-rows", { hasText: "-----" }).waitFor();
      const rows = await terminal.locator(".xterm-rows > div").evaluateAll((divs) => divs.slice(0, 2).map((d) => d.textContent.trim().length));
      assert.deepEqual(rows, [1000, 200], "the 5000 columns the host claims are cut to 1000");
      await page.evaluate(() => window.__fakeSharing.size(80, 24));
    });

    await step("joined again after the relay let go, the guest's terminal starts over", async () => {
      await page.evaluate(() => window.__fakeSharing.lose());
      await page.getByTestId("guest-rejoining").waitFor();
      await page.evaluate(() => window.__fakeSharing.rejoin());
      await page.getByTestId("guest-rejoining").waitFor({ state: "detached" });
      await page.locator(".xterm-rows", { hasText: "after the restart" }).waitFor();
      assert.equal(await page.locator(".xterm-rows", { hasText: "hello" }).count(), 0);
    });

    await step("a guest that the host has not let in is told in words why its terminal stays empty", async () => {
      const words = "This shared session cannot be read: nothing the relay passes on opens with your invite.";
      await page.evaluate((m) => window.__fakeSharing.unreadable(m), words);
      await page.getByTestId("guest-unreadable").filter({ hasText: words }).waitFor();
      await shots("43-guest-unreadable");
      await page.evaluate(() => window.__fakeSharing.allow());
      await page.getByTestId("guest-unreadable").waitFor({ state: "detached" });
    });

    await step("a kicked guest is told it was removed and no longer shows that it can write", async () => {
      await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
      await page.evaluate(() => window.__fakeSharing.kick());
      await page.getByTestId("guest-ended").filter({ hasText: "The host removed you from this shared session." }).waitFor();
      await page.getByTestId("guest-mode").filter({ hasText: "Not connected" }).waitFor();
      await page.getByTestId("guest-leave").click();
      await page.getByTestId("guest-view").waitFor({ state: "detached" });
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`K7QM-2XPH ${"ab".repeat(32)}`);
      await page.getByTestId("join-submit").click();
      await page.getByTestId("guest-view").waitFor();
    });

    await step("the end of the share shows, and leaving returns to the workspace", async () => {
      const left = (await calls("leave_shared_session")).length;
      await page.evaluate(() => window.__fakeSharing.end());
      await page.getByTestId("guest-ended").filter({ hasText: "The host ended this shared session." }).waitFor();
      await page.getByTestId("guest-leave").click();
      await page.getByTestId("guest-view").waitFor({ state: "detached" });
      assert.equal((await calls("leave_shared_session")).length, left + 1);
    });

    await step("a share link handed to the program opens the join dialog with it, and joins on the user's word", async () => {
      const before = (await calls("join_shared_session")).length;
      await page.evaluate((token) => window.__fakeSharing.openLink("K7QM-2XPH", token), "cd".repeat(32));
      const field = page.getByTestId("join-link");
      await field.waitFor();
      assert.equal(await field.inputValue(), `quaverlin://share?code=K7QM-2XPH&token=${"cd".repeat(32)}`);
      assert.equal((await calls("join_shared_session")).length, before, "nothing is joined before the user says so");
      await page.getByTestId("join-submit").click();
      await page.getByTestId("guest-view").waitFor();
      const joined = (await calls("join_shared_session")).at(-1);
      assert.equal(joined.token, "cd".repeat(32));
      await page.getByTestId("guest-leave").click();
      await page.getByTestId("guest-view").waitFor({ state: "detached" });
    });

    await step("on a phone the guest view keeps its terminal and its actions", async () => {
      await page.setViewportSize({ width: 390, height: 800 });
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`K7QM-2XPH ${"ab".repeat(32)}`);
      await page.getByTestId("join-submit").click();
      await page.getByTestId("guest-leave").waitFor();
      await page.locator(".xterm-rows", { hasText: "hello" }).waitFor();
      await page.screenshot({ path: path.join(outDir, "42-guest-view-phone-dark.png") });
    });

  },
});

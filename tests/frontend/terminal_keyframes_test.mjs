// A session's terminals and its recording through the desktop route, with a
// stand-in of the shell's bridge (fake_core.js with fake_terminal_keyframes.js)
// and the page's clock the test's: the agent's terminal puts a snapshot of its
// screen on the recording every twenty minutes while its program runs, the
// session's shell none; the shell is started as a shell (the core then gives
// it the start file that keeps the git shim first); the player seeks from the
// last keyframe before the position, in the size the terminal had then.
//   node terminal_keyframes_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-terminal-keyframes-",
  scripts: ["fake_terminal_keyframes.js", "fake_core.js"],
  body: async ({ page, step }) => {
    const sessionId = "k1-0000-4000-8000-000000000000";
    const shellId = `${sessionId}::shell:1`;
    const view = page.getByTestId("session-view");
    const agentRows = view.locator(".centre-terminal").first().locator(".xterm-rows");
    const keyframes = (id) => page.evaluate((id) => window.__fakeKeyframes.keyframes.filter((k) => k.sessionId === id), id);
    const keyframesFor = async (id) => (await keyframes(id)).length;
    // Timers that came due have run, and what they started has been asked.
    const settled = () => page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    // Time flows until the test moves it on: the keyframe timer is never waited for.
    await page.clock.install();
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("session-row").filter({ hasText: "long-run" }).click();
    await view.waitFor();
    await agentRows.filter({ hasText: "fake agent ready" }).waitFor();

    await step("the agent's terminal puts its screen on the recording every twenty minutes", async () => {
      await page.clock.fastForward("19:00");
      await settled();
      assert.equal(await keyframesFor(sessionId), 0, "none before twenty minutes");
      await page.clock.fastForward("01:05");
      await page.waitForFunction((id) => window.__fakeKeyframes.keyframes.some((k) => k.sessionId === id), sessionId);
      const [first] = await keyframes(sessionId);
      assert.ok(first.data.includes("fake agent ready"), first.data);
      assert.ok(first.data.startsWith("\x1b[0m\x1b[H\x1b[2J"), "the screen drawn from a cleared one");
      await page.clock.fastForward("20:00");
      await page.waitForFunction((id) => window.__fakeKeyframes.keyframes.filter((k) => k.sessionId === id).length > 1, sessionId);
      assert.equal(await keyframesFor(sessionId), 2);
    });

    await step("the session's shell is started as a shell and puts no screen on any recording", async () => {
      await view.getByTestId("open-shell").click();
      const shell = view.getByTestId("shell-terminal");
      await shell.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      const spawns = await page.evaluate(() => window.__fakeKeyframes.spawns);
      const shellStarts = spawns.filter((s) => s.sessionId === shellId);
      assert.equal(shellStarts.length, 1);
      assert.equal(shellStarts[0].agentType, "shell");
      assert.equal(shellStarts[0].command, "/bin/bash");
      assert.notEqual(spawns.find((s) => s.sessionId === sessionId)?.agentType, "shell");
      // The agent's next keyframe comes while the shell is open; the shell's never does.
      const agentBefore = await keyframesFor(sessionId);
      await page.clock.fastForward("20:00");
      await page.waitForFunction(
        ([id, n]) => window.__fakeKeyframes.keyframes.filter((k) => k.sessionId === id).length > n,
        [sessionId, agentBefore],
      );
      assert.equal(await keyframesFor(shellId), 0);
      await view.getByTestId("end-shell").click();
      await shell.waitFor({ state: "detached" });
    });

    await step("once the agent's program has ended its terminal puts no more screens on the recording", async () => {
      await page.evaluate((id) => window.__fakeCore.emit(`pty:exit:${id}`, null), sessionId);
      await agentRows.filter({ hasText: "the agent's process ended" }).waitFor();
      const ended = await keyframesFor(sessionId);
      await page.clock.fastForward("20:00");
      await settled();
      assert.equal(await keyframesFor(sessionId), ended);
    });

    await step("the player seeks from the last keyframe before the position, in the size the terminal had then", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
      await page.getByTestId("play-recording").click();
      const player = page.getByTestId("recording-player");
      const screen = player.locator(".xterm-rows");
      const seek = (at) =>
        player.getByLabel("Position in the recording").evaluate((el, at) => {
          el.value = String(at);
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }, at);
      const rows = () => player.locator(".xterm-rows > div").count();
      await screen.filter({ hasText: "before the keyframe" }).waitFor();

      // Forward past the keyframe: its screen, then what followed it.
      await seek(3.5);
      await screen.filter({ hasText: "after the keyframe" }).waitFor();
      assert.equal(await screen.filter({ hasText: "the screen of the keyframe" }).count(), 1);
      assert.equal(await screen.filter({ hasText: "before the keyframe" }).count(), 0, "what the keyframe's screen does not show is gone");
      assert.equal(await rows(), 6);

      // Back, still after the keyframe: its screen alone.
      await seek(2.5);
      await screen.filter({ hasText: "after the keyframe" }).waitFor({ state: "detached" });
      await screen.filter({ hasText: "the screen of the keyframe" }).waitFor();
      assert.equal(await screen.filter({ hasText: "after the keyframe" }).count(), 0);
      assert.equal(await rows(), 6);

      // Back before it: from the start, in the recording's first size.
      await seek(0.5);
      await screen.filter({ hasText: "before the keyframe" }).waitFor();
      assert.equal(await screen.filter({ hasText: "the screen of the keyframe" }).count(), 0);
      assert.equal(await rows(), 8);
      await page.keyboard.press("Escape");
    });
  },
});

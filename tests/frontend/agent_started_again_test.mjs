// An agent the core stops and starts again by itself under the same terminal
// (a checkpoint restore the agent asked for), through the desktop route with
// a stand-in of the shell's bridge (fake_core.js with
// fake_agent_started_again.js): once the new run shows, by its output or by
// the state it tells, the open terminal takes it back as running: the notice
// that the agent stopped goes, keys reach the new run, and nothing stops it
// or starts another.
//   node agent_started_again_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-agent-started-again-",
  scripts: ["fake_agent_started_again.js", "fake_core.js"],
  body: async ({ page, step }) => {
    const sessionId = "r1-0000-4000-8000-000000000000";
    const view = page.getByTestId("session-view");
    const rows = view.locator(".centre-terminal").first().locator(".xterm-rows");
    const notice = view.locator(".terminal-notice", { hasText: "has stopped" });
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("session-row").filter({ hasText: "restored-run" }).click();
    await view.waitFor();
    await rows.filter({ hasText: "fake agent ready" }).waitFor();
    const spawns = await page.evaluate(() => window.__fakeStartedAgain.spawns.length);

    const emit = (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);
    const text = (t) => Array.from(new TextEncoder().encode(t));
    const runs = [
      { how: "its output", key: "a", shows: (n) => emit(`pty:data:${sessionId}`, text(`run ${n} ready\r\n`)) },
      { how: "the state it tells", key: "b", shows: () => emit("session:state_changed", { sessionId, state: "working" }) },
    ];
    for (const [i, run] of runs.entries()) {
      await step(`an agent started again by the core, shown by ${run.how}, takes keys again and is neither stopped nor started here`, async () => {
        // The core stops the agent: its terminal says so.
        await page.evaluate((id) => (window.__fakeStartedAgain.states[id] = null), sessionId);
        await emit(`pty:exit:${sessionId}`, null);
        await notice.waitFor();
        // And starts it again under the same terminal.
        await page.evaluate((id) => (window.__fakeStartedAgain.states[id] = "working"), sessionId);
        await run.shows(i + 2);
        await notice.waitFor({ state: "detached" });
        await page.evaluate(() => (window.__fakeCore.sent = []));
        await page.locator(".xterm").first().click();
        await page.keyboard.type(run.key);
        await page.waitForFunction((k) => window.__fakeCore.sent.some((t) => t.includes(k)), run.key);
        assert.equal(await notice.count(), 0, "no notice says the agent stopped");
        assert.deepEqual(await page.evaluate(() => window.__fakeStartedAgain.kills), [], "nothing stopped the new run");
        assert.equal(await page.evaluate(() => window.__fakeStartedAgain.spawns.length), spawns, "nothing started another");
      });
    }
  },
});

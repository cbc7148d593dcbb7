// A page on the web remote's websocket that loses its connection, with the
// stand-in bridge (fake_core.js with fake_pull_request_actions.js and
// fake_reconnect.js) behind fake_web_route.js, which drops the socket, keeps
// the page away, cuts a command off before its answer or holds an answer
// back: a request cut off (a new session, a pull request opened or merged, a
// merge into the parent) is told as one that may have run and offers no
// second try, the lists read again showing what became of it; once back, the
// agent's terminal shows what it wrote meanwhile (asking only for that) and
// whether it ended; the session's log keeps lines heard before its first
// answer, once each, and is read again after a reconnect; an agent asking
// for permission whose terminal went while the page was away no longer shows
// as waiting once back, though an agent's state told while the list is read
// again stays.
//   node reconnect_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const cutOffText = "The connection was lost before the answer came; it may have run.";

await runDesktopRoute({
  profilePrefix: "quaverlin-reconnect-",
  scripts: ["fake_web_route.js", "fake_pull_request_actions.js", "fake_reconnect.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const route = (change, arg) => page.evaluate(change, arg);
    const sent = (name) => page.evaluate((n) => window.__fakeWebRoute.calls.filter((c) => c === n).length, name);
    // The socket closed from the server's side, and the page kept away until `back()`.
    const away = async () => {
      await route(() => {
        window.__fakeWebRoute.away = true;
        window.__fakeWebRoute.drop();
      });
      await page.waitForFunction(() => window.__fakeWebRoute.waiting.length === 1);
    };
    const back = async () => {
      await route(() => window.__fakeWebRoute.back());
      await page.locator(".conn-open").waitFor();
    };
    const held = (name) => page.waitForFunction((n) => window.__fakeWebRoute.held.some((h) => h.command === n), name);
    const release = (name) =>
      route((n) => {
        const route = window.__fakeWebRoute;
        route.hold.delete(n);
        route.release(route.held.findIndex((h) => h.command === n));
      }, name);

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("project-row").first().click();

    await step("a new session cut off before its answer is told as maybe made, with no second try, and shows in the tree once back", async () => {
      await page.getByTestId("new-session").click();
      const dialog = page.getByRole("dialog", { name: "New session in demo" });
      await route(() => window.__fakeWebRoute.cutOff.add("create_session"));
      await dialog.getByTestId("create-session").click();
      await dialog.getByTestId("outcome-unknown").filter({ hasText: cutOffText }).waitFor();
      assert.equal(await dialog.getByTestId("create-session").count(), 0, "nothing offers to make it again");
      await shots("reconnect-cut-off-session");
      await route(() => window.__fakeWebRoute.cutOff.clear());
      await page.locator(".conn-open").waitFor();
      await page.getByTestId("session-row").filter({ hasText: "quiet-river" }).waitFor();
      await dialog.getByTestId("outcome-unknown-close").click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await sent("create_session"), 1);
    });

    const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);
    const terminal = page.locator(".session-view .xterm-rows");
    const ready = "fake agent ready\r\n";
    await page.getByTestId("session-row").filter({ hasText: "quiet-river" }).click();
    await terminal.filter({ hasText: "fake agent ready" }).waitFor();

    await step("what the agent wrote while the page was away shows once back, and only that part is asked for", async () => {
      await away();
      const asked = await page.evaluate(() => window.__fakeCore.scrollbackAsked.length);
      await page.evaluate((id) => window.__fakeCore.emit(`pty:data:${id}`, Array.from(new TextEncoder().encode("Allow the edit? [y/n]"))), sessionId);
      await back();
      await terminal.filter({ hasText: "Allow the edit? [y/n]" }).waitFor();
      assert.deepEqual((await page.evaluate(() => window.__fakeCore.scrollbackAsked)).slice(asked), [{ run: 1, since: ready.length }]);
      assert.equal((await terminal.innerText()).split("fake agent ready").length, 2, "what showed is not written again");
    });

    const ends = [
      { how: "the core keeps the ended terminal", end: (id) => window.__fakeReconnect.exited.add(id) },
      { how: "the core let the ended terminal go", end: (id) => window.__fakeCore.running.delete(id) },
    ];
    for (const { how, end } of ends) {
      await step(`an agent that ended while the page was away shows its end and the offer to start it again once back (${how})`, async () => {
        await away();
        await page.evaluate(`(${end})(${JSON.stringify(sessionId)})`);
        await back();
        await terminal.filter({ hasText: "[the agent's process ended]" }).waitFor();
        const spawns = await sent("pty_spawn");
        await page.getByTestId("restart-agent").click();
        await page.getByTestId("restart-agent").waitFor({ state: "detached" });
        await page.waitForFunction((n) => window.__fakeWebRoute.calls.filter((c) => c === "pty_spawn").length === n, spawns + 1);
        await terminal.filter({ hasText: "fake agent ready" }).waitFor();
      });
    }

    const logs = page.getByTestId("session-logs");
    const line = (text) => ({ timestamp: "2026-01-01T00:00:00Z", stream: "stdout", command_name: "dev", line: text });
    const log = (text) => page.evaluate((payload) => window.__fakeCore.emit("session:log", payload), { sessionId, log: line(text) });
    const shown = () => logs.locator(".log").allInnerTexts();

    await step("lines heard while the log is first read are kept beside its answer, each once", async () => {
      // "installing" was logged before the page asked, "listening" just before
      // the core read the log (its event crosses the answer), "ready" after.
      await route((lines) => {
        window.__fakeReconnect.logs = lines;
        window.__fakeWebRoute.hold.add("get_session_logs");
      }, [line("installing"), line("listening")]);
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
      await held("get_session_logs");
      await log("listening");
      await log("ready");
      await logs.locator(".log", { hasText: "ready" }).waitFor();
      await release("get_session_logs");
      await logs.locator(".log", { hasText: "installing" }).waitFor();
      assert.deepEqual(await shown(), ["dev installing", "dev listening", "dev ready"]);
    });

    await step("after a reconnect the log is read again: a clear and a line made while away show", async () => {
      await away();
      await route((lines) => (window.__fakeReconnect.logs = lines), [line("restarted")]);
      await back();
      await logs.locator(".log", { hasText: "restarted" }).waitFor();
      assert.deepEqual(await shown(), ["dev restarted"]);
    });

    await step("a clear heard while the log is read again leaves out the lines read before it", async () => {
      await away();
      await route(() => window.__fakeWebRoute.hold.add("get_session_logs"));
      await back();
      await held("get_session_logs");
      await page.evaluate((id) => window.__fakeCore.emit("session:logs_cleared", id), sessionId);
      await log("after the clear");
      await logs.locator(".log", { hasText: "after the clear" }).waitFor();
      await release("get_session_logs");
      // Sent after the answer, so shown after it was taken.
      await log("later");
      await logs.locator(".log", { hasText: "later" }).waitFor();
      assert.deepEqual(await shown(), ["dev after the clear", "dev later"]);
    });

    // Each dialog's request cut off: told as maybe done, no second try, and
    // the session's head shows what became of it once back.
    const requests = [
      { open: "open-pr", dialog: "Open a pull request", submit: "pr-submit", command: "create_pull_request", after: () => page.getByTestId("merge-pr").waitFor() },
      { open: "merge-pr", dialog: "Merge pull request #42", submit: "merge-submit", command: "merge_pull_request", after: () => page.getByTestId("merge-pr").waitFor({ state: "detached" }) },
      { open: "merge-parent", dialog: "Merge to parent", submit: "merge-submit", command: "merge_to_parent", after: async () => {} },
    ];
    for (const r of requests) {
      await step(`${r.dialog}: a request cut off before its answer is told as maybe done, with no second try`, async () => {
        await page.getByTestId(r.open).click();
        const dialog = page.getByRole("dialog", { name: r.dialog });
        await dialog.waitFor();
        await route((name) => window.__fakeWebRoute.cutOff.add(name), r.command);
        await dialog.getByTestId(r.submit).click();
        await dialog.getByTestId("outcome-unknown").filter({ hasText: cutOffText }).waitFor();
        assert.equal(await dialog.getByTestId(r.submit).count(), 0, "nothing offers to send it again");
        await route(() => window.__fakeWebRoute.cutOff.clear());
        await page.locator(".conn-open").waitFor();
        await r.after();
        await dialog.getByTestId("outcome-unknown-close").click();
        await dialog.waitFor({ state: "detached" });
        assert.equal(await sent(r.command), 1);
      });
    }

    // The tree's row of the session, away from its view (whose terminal
    // would ask the core by itself whether it still runs).
    const row = page.getByTestId("session-row").filter({ hasText: "quiet-river" });
    const tell = (state) => page.evaluate(([id, state]) => window.__fakeCore.emit("session:state_changed", { sessionId: id, state }), [sessionId, state]);

    await step("an agent asking for permission whose terminal went while the page was away no longer waits once back", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      await page.locator(".session-view").waitFor({ state: "detached" });
      await tell("permission");
      await row.locator(".dot-waiting").waitFor();
      await page.waitForFunction(() => document.title === "(1) Quaverlin");
      await away();
      // A restore on the desktop kills the session's terminal; its end is
      // told to no one here, and the core's row carries no state for it.
      await page.evaluate((id) => {
        window.__fakeCore.running.delete(id);
        window.__fakeCore.sessions.find((s) => s.id === id).pty_state = null;
      }, sessionId);
      await back();
      await row.locator(".dot-waiting").waitFor({ state: "detached" });
      await page.waitForFunction(() => document.title === "Quaverlin");
    });

    await step("an agent's state told while the list is read again is not taken back by the rows read", async () => {
      // A session made meanwhile tells when the rows read have been taken.
      await page.evaluate(() => {
        const s = window.__fakeCore.sessions[0];
        window.__fakeCore.sessions.push({ ...s, id: "s9-0000-4000-8000-000000000000", title: "late-river", branch_name: "quaverlin/late-river", pty_state: null });
        window.__fakeWebRoute.hold.add("list_sessions");
        window.__fakeCore.emit("web_remote:events_missed", { missed: 300 });
      });
      await held("list_sessions");
      await tell("permission");
      await row.locator(".dot-waiting").waitFor();
      await release("list_sessions");
      await page.getByTestId("session-row").filter({ hasText: "late-river" }).waitFor();
      assert.equal(await row.locator(".dot-waiting").count(), 1, "the rows asked before the state was told leave it");
      await page.waitForFunction(() => document.title === "(1) Quaverlin");
    });
  },
});

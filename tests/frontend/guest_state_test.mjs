// A guest's view of a joined shared session shows the session's state beside
// the host's terminal, read-only: the changed files as the host last sent
// them, the command output (what was kept, then live from "session:log"),
// and terminal history lines the host sent as such; through the desktop
// route with the stand-in bridge (fake_core.js), its joins
// (fake_guest_joins.js) and their state (fake_guest_state.js).
//   node guest_state_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-guest-state-",
  scripts: ["fake_guest_joins.js", "fake_guest_state.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const host = (fn, arg) => page.evaluate(fn, arg);
    const changes = page.getByTestId("guest-changes");
    const logs = page.getByTestId("guest-logs");

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.evaluate(() => {
      window.__QUAVERLIN_AUTH__ = { token: async () => "guest-jwt" };
      const s = window.__fakeGuestState;
      s.logs.set("shared-1", [
        { timestamp: "t1", stream: "stdout", command_name: "dev", line: "listening on 3000" },
        "a plain line",
      ]);
      s.history.set("shared-1", ["earlier line one", "earlier line two"]);
    });

    await step("on joining, the guest sees the host's kept logs and history, and that no status came yet", async () => {
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`quaverlin://share?code=AAAA-1111&token=${"ab".repeat(32)}`);
      await page.getByTestId("join-submit").click();
      await page.locator(".session-title", { hasText: "Ann's session" }).waitFor();
      await logs.filter({ hasText: "listening on 3000" }).waitFor();
      await logs.filter({ hasText: "a plain line" }).waitFor();
      await logs.locator(".log-cmd", { hasText: "dev" }).waitFor();
      assert.equal(await changes.count(), 0, "no changes panel before a host sends its status");
      const history = page.getByTestId("guest-history");
      await history.filter({ hasText: "Earlier terminal lines (2)" }).waitFor();
      await history.locator("summary").click();
      await history.filter({ hasText: "earlier line two" }).waitFor();
      const reads = await host(() => window.__fakeGuestState.reads.map((r) => `${r.name} ${r.localId}`));
      for (const name of ["get_shared_session_logs", "get_shared_terminal_history", "get_shared_git_status"]) {
        assert.ok(reads.includes(`${name} shared-1`), `${name} was not read: ${reads}`);
      }
    });

    await step("a line the host logs afterwards is added; a cleared log empties the panel", async () => {
      await host(() => window.__fakeJoins.emit("session:log", { sessionId: "shared-1", log: { timestamp: "t2", stream: "stderr", command_name: "dev", line: "warning: late line" } }));
      await logs.locator(".log-stderr", { hasText: "warning: late line" }).waitFor();
      // Another joined session's lines are not this one's.
      await host(() => window.__fakeJoins.emit("session:log", { sessionId: "shared-9", log: "someone else's" }));
      await host(() => window.__fakeJoins.emit("session:log", { sessionId: "shared-1", log: "after it" }));
      await logs.filter({ hasText: "after it" }).waitFor();
      assert.equal(await logs.filter({ hasText: "someone else's" }).count(), 0);
      await shots("46-guest-state");
      await host(() => window.__fakeJoins.emit("session:logs_cleared", "shared-1"));
      await page.locator(".guest-state", { hasText: "No command output yet." }).waitFor();
      assert.equal(await logs.locator(".log").count(), 0);
    });

    await step("the host's changed files show once it sends them, and follow its next status", async () => {
      await host(() =>
        window.__fakeGuestState.status.set("shared-1", {
          changeCount: 2,
          hasPublishableWork: true,
          changedFiles: [
            { path: "src/main.c", status: "modified" },
            { path: "notes.txt", status: "untracked" },
          ],
        }),
      );
      await changes.locator(".guest-change", { hasText: "src/main.c" }).waitFor();
      await changes.locator(".guest-change", { hasText: "notes.txt" }).waitFor();
      assert.equal(await page.getByTestId("guest-change-count").textContent(), "2");
      // A host cuts a long list: the count says how many there are in all.
      await host(() =>
        window.__fakeGuestState.status.set("shared-1", {
          changeCount: 5,
          hasPublishableWork: true,
          changedFiles: [{ path: "b.txt", oldPath: "a.txt", status: "renamed" }],
        }),
      );
      await changes.locator(".guest-change", { hasText: "a.txt → b.txt" }).waitFor();
      await changes.filter({ hasText: "4 more not listed." }).waitFor();
      assert.equal(await changes.locator(".guest-change").count(), 1);
      await host(() => window.__fakeGuestState.status.set("shared-1", { changeCount: 0, hasPublishableWork: false, changedFiles: [] }));
      await changes.filter({ hasText: "No changes since the last checkpoint." }).waitFor();
      // Read-only: nothing in the panels acts on the host's session.
      assert.equal(await page.getByTestId("guest-state").locator("button, input, textarea").count(), 0);
    });
  },
});

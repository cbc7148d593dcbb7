// Agents added beside a session's own, through the desktop route with the
// stand-in bridge (fake_core.js with fake_guest_agents.js), or with
// `--route web` over the page's websocket as the web remote answers
// (fake_web_route.js): "Add agent" makes the guest's row and starts the
// chosen agent in a terminal of its own under the row's key; the guests are
// listed again after a reload (their terminals still running are not started
// again) and follow the core's events; closing a guest's tab stops its
// terminal and then removes its row.
//   node guest_agents_test.mjs --dist <folder> --out <folder> --modules <node_modules> [--route web]
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const web = process.argv[process.argv.indexOf("--route") + 1] === "web";
const prefix = web ? "guest-agents-web" : "guest-agents";

await runDesktopRoute({
  profilePrefix: `quaverlin-${prefix}-`,
  scripts: [...(web ? ["fake_web_route.js"] : []), "fake_guest_agents.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const sessionId = "g1-0000-4000-8000-000000000000";
    const calls = () => page.evaluate(() => window.__fakeGuests.calls);
    const rows = () => page.evaluate(() => window.__fakeGuests.rows);
    const view = page.getByTestId("session-view");
    const tabs = view.getByTestId("terminal-tabs");
    const guestTab = (label) => tabs.getByRole("tab", { name: label, exact: true });
    const openSession = async () => {
      await page.getByTestId("session-row").filter({ hasText: "two-voices" }).click();
      await view.waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await openSession();

    await step("a session without guests lists them when it opens and shows no terminal tabs", async () => {
      await page.waitForFunction((id) => window.__fakeGuests.calls.some((c) => c.name === "pty_spawn" && c.args.sessionId === id), sessionId);
      assert.deepEqual((await calls()).filter((c) => c.name === "get_guest_agents").map((c) => c.args), [{ parentSessionId: sessionId }]);
      assert.equal(await tabs.count(), 0);
    });

    let guest;
    await step("Add agent makes the guest's row, then starts the chosen agent under the row's key, shown in a tab of its own", async () => {
      await view.getByTestId("add-guest-agent").click();
      const dialog = page.getByTestId("add-agent-dialog");
      await dialog.locator('select[name="agent"]').selectOption("a2");
      await shots(`${prefix}-add-dialog`);
      await dialog.getByTestId("confirm-add-agent").click();
      await dialog.waitFor({ state: "detached" });
      [guest] = await rows();
      assert.match(guest.pty_key, new RegExp(`^${sessionId}::guest:[a-z0-9]{6}$`));
      const terminal = view.locator(`[data-testid="guest-agent-terminal"][data-terminal-id="${guest.pty_key}"]`);
      await terminal.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      const all = await calls();
      const created = all.findIndex((c) => c.name === "create_guest_agent");
      const spawned = all.findIndex((c) => c.name === "pty_spawn" && c.args.sessionId === guest.pty_key);
      assert.deepEqual(all[created].args, { parentSessionId: sessionId, agentConfigId: "a2", agentType: "other-cli" });
      assert.ok(created >= 0 && spawned > created, JSON.stringify(all.map((c) => c.name)));
      const { command, args, cwd, agentType, worktreePath } = all[spawned].args;
      assert.deepEqual({ command, args, cwd, agentType, worktreePath }, {
        command: "/usr/bin/other-agent",
        args: ["--quiet"],
        cwd: "/work/demo-two-voices",
        agentType: "other-cli",
        worktreePath: "/work/demo-two-voices",
      });
      assert.equal(await guestTab("other-cli").getAttribute("aria-selected"), "true");
      assert.equal(await tabs.getByRole("tab", { name: "Agent" }).getAttribute("aria-selected"), "false");
      await shots(`${prefix}-tab`);
    });

    await step("the tabs go between the session's agent and the guest", async () => {
      await tabs.getByRole("tab", { name: "Agent" }).click();
      await view.locator(`[data-terminal-id="${guest.pty_key}"].behind`).waitFor({ state: "attached" });
      await view.locator(".centre-terminal:not(.behind) .xterm-rows", { hasText: "fake agent ready" }).waitFor();
      await guestTab("other-cli").click();
      await view.locator(`[data-terminal-id="${guest.pty_key}"]:not(.behind)`).waitFor();
    });

    await step("a guest added elsewhere (another window, the web remote) gets its tab from the core's event", async () => {
      await page.evaluate((id) => window.__fakeGuests.createElsewhere({ parentSessionId: id, agentConfigId: "a1", agentType: "fake-cli" }), sessionId);
      await guestTab("fake-cli").waitFor();
      assert.deepEqual(await tabs.getByTestId("guest-agent-tab").allInnerTexts(), ["other-cli", "fake-cli"]);
      // Its terminal is started here as the session's own agent is: when it is not running.
      const other = (await rows())[1];
      await page.waitForFunction((key) => window.__fakeGuests.calls.some((c) => c.name === "pty_spawn" && c.args.sessionId === key), other.pty_key);
      await guestTab("fake-cli").click();
      await view.locator(`[data-terminal-id="${other.pty_key}"]:not(.behind) .xterm-rows`, { hasText: "fake agent ready" }).waitFor();
    });

    await step("after a reload the guests are listed from the core again, their running terminals not started again", async () => {
      const startsBefore = (await calls()).filter((c) => c.name === "pty_spawn").length;
      await page.reload({ waitUntil: "load" });
      await openSession();
      await guestTab("fake-cli").waitFor();
      assert.deepEqual(await tabs.getByTestId("guest-agent-tab").allInnerTexts(), ["other-cli", "fake-cli"]);
      assert.equal((await calls()).filter((c) => c.name === "get_guest_agents").length, 2);
      await guestTab("other-cli").click();
      await view.locator(`[data-terminal-id="${guest.pty_key}"]:not(.behind)`).waitFor();
      assert.equal((await calls()).filter((c) => c.name === "pty_spawn").length, startsBefore);
    });

    await step("closing a guest's tab stops its terminal, then removes its row; the other guest stays", async () => {
      await tabs.getByRole("button", { name: "Close other-cli" }).click();
      await guestTab("other-cli").waitFor({ state: "detached" });
      const all = await calls();
      const killed = all.findIndex((c) => c.name === "pty_kill" && c.args.sessionId === guest.pty_key);
      const removed = all.findIndex((c) => c.name === "delete_guest_agent");
      assert.ok(killed >= 0 && removed > killed, JSON.stringify(all.map((c) => c.name)));
      assert.deepEqual(all[removed].args, { id: guest.id });
      assert.equal(await view.locator(`[data-terminal-id="${guest.pty_key}"]`).count(), 0);
      assert.equal(await tabs.getByRole("tab", { name: "Agent" }).getAttribute("aria-selected"), "true");
      assert.deepEqual(await tabs.getByTestId("guest-agent-tab").allInnerTexts(), ["fake-cli"]);
    });

    await step("a guest removed elsewhere loses its tab from the core's event; with none left the tabs go", async () => {
      const [other] = await rows();
      await page.evaluate((id) => window.__fakeGuests.deleteElsewhere(id), other.id);
      await tabs.waitFor({ state: "detached" });
      assert.equal(await view.getByTestId("guest-agent-terminal").count(), 0);
    });
  },
});

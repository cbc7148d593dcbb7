// The MCP server's start through the desktop route (fake_core.js with
// fake_mcp_server_status.js): once start-up lets the page through, the
// window says why the agents have no Quaverlin tools, in the core's words,
// until dismissed; Settings → Agents says it each time it opens, a line for
// each thing the core said, and that the server does not run when it said
// nothing more.
//   node mcp_server_notice_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const held = 'The Quaverlin MCP server could not start because port 45007 is already in use by "x" (process 1).';

await runDesktopRoute({
  profilePrefix: "quaverlin-mcp-server-notice-",
  scripts: ["fake_mcp_server_status.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const notice = page.getByTestId("mcp-server-notice");
    const asked = () => page.evaluate(() => window.__fakeMcpServer.asked);

    await step("while start-up holds the page, the status is not read yet", async () => {
      await page.getByTestId("open-settings").waitFor();
      assert.equal(await asked(), 0);
      assert.equal(await notice.count(), 0);
    });

    await step("once through, the window says why the agents have no tools, in the core's words", async () => {
      await page.evaluate(() => window.__fakeMcpServer.ready());
      await notice.getByTestId("mcp-server-note").filter({ hasText: held }).waitFor();
      assert.match(await notice.innerText(), /Agents will report the Quaverlin MCP tools as unavailable\./);
      await shots("63a-mcp-server-notice");
    });

    await step("dismissed, the notice goes", async () => {
      await notice.getByTestId("mcp-server-notice-dismiss").click();
      await notice.waitFor({ state: "detached" });
    });

    const lines = page.getByTestId("mcp-server-status");
    const openAgents = async () => {
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Agents" }).click();
    };
    const leaveSettings = () => page.getByTestId("open-settings").click();

    await step("Settings → Agents says it too, a line for each thing said", async () => {
      await page.evaluate(() => {
        const fake = window.__fakeMcpServer;
        fake.status = {
          running: true,
          port: 41234,
          preferred_port: 45007,
          note: `${fake.status.note.split(" Agents")[0]} The MCP server listens on port 41234 instead.\nThe Quaverlin MCP registration of codex names the server of another running Quaverlin (process 2), so codex agents started here cannot use this copy's tools.`,
        };
      });
      await openAgents();
      await lines.nth(1).waitFor();
      assert.equal(await lines.count(), 2);
      assert.match(await lines.nth(0).innerText(), /listens on port 41234 instead\.$/);
      assert.match(await lines.nth(1).innerText(), /^⚠ The Quaverlin MCP registration of codex names/);
      await leaveSettings();
    });

    await step("a server that does not run, with nothing more said, is told as not running", async () => {
      await page.evaluate(() => (window.__fakeMcpServer.status = { running: false, port: null, preferred_port: 45007, note: null }));
      await openAgents();
      await lines.filter({ hasText: "The Quaverlin MCP server is not running: agents will report its tools as unavailable." }).waitFor();
      await leaveSettings();
    });

    await step("a server on its own port with nothing said tells nothing", async () => {
      const before = await asked();
      await page.evaluate(() => (window.__fakeMcpServer.status = { running: true, port: 45007, preferred_port: 45007, note: null }));
      await openAgents();
      await page.waitForFunction((n) => window.__fakeMcpServer.asked > n, before);
      await page.getByText("Known agent CLIs on this machine:").waitFor();
      assert.equal(await lines.count(), 0);
      assert.equal(await notice.count(), 0);
    });
  },
});

// Late answers and rows that move, through the desktop route with the
// stand-in bridge (fake_core.js with fake_late_answers.js, which holds chosen
// answers and lets them go in the order a test asks): an issue list, a
// further page, an issue form's type and a checkpoint's changed files show
// only the answer to what is asked now; a removal asked for on one row is
// not left asked on another; a session started from an issue or a pull
// request gets the agent the New Session dialog would choose.
//   node late_answers_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-late-answers-",
  scripts: ["fake_held_answers.js", "fake_late_answers.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__late.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const hold = (name) => page.evaluate((n) => window.__late.hold.add(n), name);
    const unhold = (name) => page.evaluate((n) => window.__late.hold.delete(n), name);
    const waiting = (count) => page.waitForFunction((n) => window.__late.waiting.length === n, count);
    // Lets the held call `i` go and waits until the page has done all it does with it.
    const release = async (i) => {
      await page.evaluate((n) => window.__late.release(n), i);
      await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
    };
    const rows = page.getByTestId("issue-row");
    const titles = async () => (await rows.locator('[data-testid="issue-open"]').allInnerTexts()).map((t) => t.replace(/^#\d+\s*/, ""));
    const openProject = async (name) => {
      await page.getByTestId("project-row").filter({ hasText: name }).click();
      await page.locator(".project-view h1", { hasText: name }).waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("a session started from an issue or for a pull request's review gets the agent whose program is on this machine", async () => {
      await openProject("demo");
      await rows.filter({ hasText: "p1 open issue 1" }).getByTestId("issue-start").click();
      await page.getByTestId("session-view").waitFor();
      assert.deepEqual(await calls("create_session_for_issue"), [{ request: { project_id: "p1", issue_id: "11", agent_config_id: "a2" } }]);
      assert.deepEqual(await calls("check_agent_program"), [{ program: "/usr/bin/fake-agent" }, { program: "/usr/bin/second-agent" }]);

      await openProject("demo");
      await page.getByTestId("pr-row").filter({ hasText: "#12" }).click();
      await page.getByRole("dialog", { name: "#12 Add the greeting" }).getByRole("button", { name: "Review in a session" }).click();
      await page.getByTestId("session-view").waitFor();
      assert.deepEqual(await calls("create_session_for_pr"), [{ request: { project_id: "p1", pr_number: 12, agent_config_id: "a2" } }]);
    });

    await step("another project's list of issues that comes late is not shown under this one, nor started", async () => {
      await openProject("demo");
      await rows.filter({ hasText: "p1 open issue 1" }).waitFor();
      await hold("list_issues");
      await page.getByTestId("issue-state").selectOption("closed");
      await waiting(1);
      // The other project's view is its own: its list starts at the open issues.
      await openProject("other");
      await waiting(2);
      await release(1);
      await rows.filter({ hasText: "p2 open issue 1" }).waitFor();
      await release(0);
      assert.deepEqual(await titles(), ["p2 open issue 1", "p2 open issue 2"]);
      await unhold("list_issues");
      await rows.first().getByTestId("issue-start").click();
      await page.getByTestId("session-view").waitFor();
      assert.deepEqual((await calls("create_session_for_issue")).at(-1), { request: { project_id: "p2", issue_id: "21", agent_config_id: "a2" } });
    });

    await step("a further page asked before the state changed is not added to the new state's list", async () => {
      await openProject("other");
      await rows.filter({ hasText: "p2 open issue 1" }).waitFor();
      await hold("list_issues");
      await page.getByTestId("issue-more").click();
      await waiting(1);
      await page.getByTestId("issue-state").selectOption("closed");
      await waiting(2);
      await release(1);
      await rows.filter({ hasText: "p2 closed issue 1" }).waitFor();
      await release(0);
      assert.deepEqual(await titles(), ["p2 closed issue 1", "p2 closed issue 2"]);
      await unhold("list_issues");
      await page.getByTestId("issues").scrollIntoViewIfNeeded();
      await shots("issues-after-late-answers");
    });

    await step("the issue form shows the fields of the type chosen last, whichever schema comes last", async () => {
      await page.getByTestId("issue-new").click();
      const form = page.getByRole("dialog", { name: "New issue" });
      await form.getByText("Acceptance criteria").waitFor();
      await hold("get_issue_form_schema");
      await form.locator('select[name="issue-field-issuetype"]').selectOption("bug");
      await waiting(1);
      await form.locator('select[name="issue-field-issuetype"]').selectOption("task");
      await waiting(2);
      await release(1);
      await form.getByText("Due date").waitFor();
      await release(0);
      assert.equal(await form.getByText("Steps to reproduce").count(), 0);
      assert.equal(await form.locator('input[name="issue-field-task"]').count(), 1);
      assert.equal(await form.locator('select[name="issue-field-issuetype"]').inputValue(), "task");
      await unhold("get_issue_form_schema");
      await form.getByRole("button", { name: "Cancel" }).click();
      await form.waitFor({ state: "detached" });
    });

    await step("a checkpoint's changed files that come late are not shown under the checkpoint viewed since", async () => {
      await page.evaluate(() => {
        const at = (n) => `c${n}`.padEnd(40, "0");
        const sessionId = window.__fakeCore.sessions[0].id;
        window.__fakeCore.checkpoints = ["Alpha", "Beta"].map((title, i) => ({
          id: at(i + 1), session_id: sessionId, kind: "manual_restore_point", title, status: "complete",
          created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(), notes: [],
        }));
      });
      await page.getByTestId("session-row").first().click();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
      const timeline = page.getByTestId("timeline");
      const checkpoint = (title) => timeline.locator("li", { has: page.locator(".cp-title", { hasText: title }) });
      await checkpoint("Alpha").waitFor();
      await hold("get_checkpoint_diff_summary");
      await checkpoint("Alpha").getByRole("button", { name: "Changes", exact: true }).click();
      await waiting(1);
      await checkpoint("Beta").getByRole("button", { name: "Changes", exact: true }).click();
      await waiting(2);
      await release(1);
      await checkpoint("Beta").getByText("beta.txt").waitFor();
      await release(0);
      assert.equal(await timeline.getByText("alpha.txt").count(), 0);
      assert.equal(await checkpoint("Beta").getByText("beta.txt").count(), 1);
      await unhold("get_checkpoint_diff_summary");
    });

    await step("a removal confirmed on one MCP server or skill leaves no other row asking to be removed", async () => {
      await page.evaluate(() => {
        const server = (id, title) => ({ id, title, transportType: "stdio", packageIdentifier: `npx ${id}`, envVars: [], syncedAgents: [], projectId: null, installedAt: "" });
        window.__fakeCore.mcpServers = [server("alpha", "Alpha server"), server("beta", "Beta server")];
      });
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "MCP servers" }).click();
      const servers = page.getByTestId("mcp-server-row");
      await servers.first().getByTestId("remove-mcp-server").click();
      await servers.first().getByTestId("remove-mcp-server-confirm").click();
      await servers.filter({ hasText: "Alpha server" }).waitFor({ state: "detached" });
      assert.equal(await servers.count(), 1);
      assert.equal(await servers.first().getByTestId("remove-mcp-server").count(), 1);
      assert.equal(await servers.first().getByTestId("remove-mcp-server-confirm").count(), 0);
      assert.deepEqual(await calls("remove_mcp_server"), [{ id: "alpha" }]);

      await page.getByRole("tab", { name: "Skills" }).click();
      const skills = page.getByTestId("skill-row");
      await skills.filter({ hasText: "lint" }).getByRole("button", { name: "Remove", exact: true }).click();
      await skills.getByRole("button", { name: "Remove lint" }).waitFor();
      await page.locator('select[name="skills-project"]').selectOption("p2");
      await skills.filter({ hasText: "format" }).waitFor();
      assert.equal(await skills.getByRole("button", { name: "Remove format" }).count(), 0);
      assert.equal(await skills.filter({ hasText: "format" }).getByRole("button", { name: "Remove", exact: true }).count(), 1);
      assert.deepEqual(await calls("remove_skill"), []);
    });
  },
});

// The agent sandbox and the projects' recommended MCP servers, reached from
// the views through the desktop route with the stand-in bridge (fake_core.js
// with fake_sandbox_and_recommendations.js): the New Session dialog offers
// the sandbox where this machine has one and says why not where it has none,
// Settings → Sandbox checks again, sessions started from an issue follow the
// dialog's choice; a recommended server not installed here is offered and
// installed with its fields, and an installed server's values are replaced;
// "An existing branch" offers the branches a session can start on.
//   node sandbox_and_recommendations_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const reason = 'bubblewrap (bwrap) is not installed; install the package "bubblewrap" to run agents in a sandbox';

await runDesktopRoute({
  profilePrefix: "quaverlin-sandbox-mcp-",
  scripts: ["fake_sandbox_and_recommendations.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__sandboxMcp.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const set = (values) => page.evaluate((v) => Object.assign(window.__sandboxMcp, v), values);
    const available = { available: true, mechanism: "bubblewrap" };
    const openProject = async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      await page.locator(".project-view h1", { hasText: "demo" }).waitFor();
    };
    const openDialog = async () => {
      await openProject();
      await page.getByTestId("new-session").click();
      const dialog = page.getByRole("dialog", { name: "New session in demo" });
      await dialog.getByTestId("create-session").waitFor();
      return dialog;
    };
    const createFrom = async (dialog) => {
      const before = (await calls("create_session")).length;
      await dialog.getByTestId("create-session").click();
      await dialog.waitFor({ state: "detached" });
      await page.getByTestId("session-view").waitFor();
      return (await calls("create_session"))[before].request;
    };
    const openSettings = async (tab) => {
      await page.getByTestId("open-settings").click();
      if (tab) await page.getByRole("tab", { name: tab }).click();
    };
    const closeSettings = () => page.getByTestId("open-settings").click();
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("where this machine cannot sandbox, the option is there but off, with the core's reason, and the session starts unconfined", async () => {
      const dialog = await openDialog();
      const option = dialog.getByLabel("Run the agent in the sandbox");
      await dialog.getByTestId("sandbox-option-hint").filter({ hasText: reason }).waitFor();
      assert.equal(await option.isDisabled(), true);
      assert.equal(await option.isChecked(), false);
      await shots("sandbox-option-unavailable");
      const request = await createFrom(dialog);
      assert.equal("sandboxed" in request, false, "sandboxed is left out unless it is true");
    });

    await step("Settings → Sandbox shows the status, and Check again has the core probe again and shows what it found", async () => {
      await openSettings();
      await page.locator(".section-link", { hasText: "Sandbox" }).click();
      const status = page.getByTestId("sandbox-status");
      await status.getByText(reason).waitFor();
      await shots("settings-sandbox-unavailable");
      await set({ afterSetup: available });
      await status.getByTestId("sandbox-check-again").click();
      await status.getByText("✓ Available (bubblewrap)").waitFor();
      assert.deepEqual(await calls("sandbox_setup"), [{}]);
      assert.equal(await status.getByText(reason).count(), 0);
      await shots("settings-sandbox-available");
      await closeSettings();
    });

    await step("ticked, the session is asked for sandboxed; the next dialog and a start from an issue follow that choice", async () => {
      const dialog = await openDialog();
      const option = dialog.getByLabel("Run the agent in the sandbox");
      await page.waitForFunction(() => !document.querySelector('input[name="sandboxed"]')?.disabled);
      assert.equal(await option.isChecked(), false, "the newest session ran unconfined");
      await option.check();
      await shots("sandbox-option-ticked");
      assert.equal((await createFrom(dialog)).sandboxed, true);

      const next = await openDialog();
      await page.waitForFunction(() => !document.querySelector('input[name="sandboxed"]')?.disabled);
      assert.equal(await next.getByLabel("Run the agent in the sandbox").isChecked(), true, "the dialog starts as the newest session ran");
      await next.getByRole("button", { name: "Close" }).click();

      await openProject();
      await page.getByTestId("issue-row").filter({ hasText: "Greet by name" }).getByTestId("issue-start").click();
      await page.getByTestId("session-view").waitFor();
      assert.deepEqual(await calls("create_session_for_issue"), [{ request: { project_id: "p1", issue_id: "7", agent_config_id: "a1", sandboxed: true } }]);
    });

    await step("a start from an issue that would run sandboxed is refused, with the reason, once the sandbox is gone", async () => {
      await set({ sandbox: { available: false, mechanism: "bubblewrap", reason } });
      await openProject();
      await page.getByTestId("issue-row").filter({ hasText: "Greet by name" }).getByTestId("issue-start").click();
      await page.getByTestId("issues").locator(".error-line", { hasText: reason }).waitFor();
      assert.equal((await calls("create_session_for_issue")).length, 1, "nothing is started unconfined");
      await set({ sandbox: available });
    });

    await step("An existing branch lists the project's and origin's branches, not the development or production branch, and starts on the one picked", async () => {
      // The configuration names the production branch; the development branch is the one the repository suggests.
      await set({ projectConfig: { git: { production_branch: "develop" }, revision: "c0ffee" } });
      const dialog = await openDialog();
      try {
        await dialog.getByRole("radio", { name: "An existing branch" }).click();
        const picker = dialog.locator('select[name="branch"]');
        await picker.locator("option", { hasText: "feature/payments" }).waitFor({ state: "attached" });
        assert.deepEqual(await picker.locator("option").allInnerTexts(), ["feature/payments", "topic"]);
        assert.equal(await picker.inputValue(), "feature/payments", "a branch the launch refuses is never the one picked");
        await shots("new-session-existing-branch");
        await picker.selectOption("topic");
        await dialog.getByTestId("create-session").click();
        await dialog.waitFor({ state: "detached" });
        await page.getByTestId("session-view").waitFor();
        const [{ request }] = await calls("create_session_for_branch");
        assert.deepEqual([request.project_id, request.branch_name, request.agent_config_id], ["p1", "topic", "a1"]);
      } finally {
        // A dialog left open would take every later click.
        if (await dialog.isVisible()) await dialog.getByRole("button", { name: "Close" }).click();
        await set({ projectConfig: null });
      }
    });

    await step("a project's recommended server that is not installed here is listed with Install, which installs it with its fields", async () => {
      await openSettings("MCP servers");
      const recommended = page.getByTestId("mcp-recommendations");
      const rows = recommended.getByTestId("mcp-recommendation-row");
      await rows.filter({ hasText: "Docs search" }).waitFor();
      assert.equal(await rows.count(), 1, "the recommended server installed here already is not offered");
      await shots("mcp-recommendations");
      await rows.filter({ hasText: "Docs search" }).getByTestId("install-mcp-recommendation").click();
      const form = page.getByTestId("mcp-server-form");
      await form.getByRole("heading", { name: "Install Docs search for demo" }).waitFor();
      assert.equal(await form.locator('input[name="mcp-name"]').inputValue(), "Docs search");
      assert.equal(await form.locator('input[name="mcp-command"]').inputValue(), "npx");
      assert.equal(await form.locator('select[name="mcp-project"]').inputValue(), "p1");
      // The project's own value names are offered; a click adds the line that uses one.
      await form.getByTestId("project-value-names").getByRole("button", { name: "API_KEY" }).click();
      assert.equal(await form.locator('textarea[name="mcp-env"]').inputValue(), "DOCS_URL=${SESSION_URL}/docs\nAPI_KEY=${API_KEY}");
      await shots("mcp-recommendation-install-form");
      await form.getByRole("button", { name: "Install server" }).click();
      await page.getByTestId("mcp-server-row").filter({ hasText: "Docs search" }).waitFor();
      assert.deepEqual(await calls("add_custom_mcp_server"), [
        {
          name: "Docs search",
          transportType: "stdio",
          command: "npx",
          args: ["-y", "@team/docs", "--root", "docs folder"],
          url: null,
          envVars: [
            { name: "DOCS_URL", value: "${SESSION_URL}/docs", isSecret: false },
            { name: "API_KEY", value: "${API_KEY}", isSecret: false },
          ],
          projectId: "p1",
        },
      ]);
      await recommended.waitFor({ state: "detached" });
      await form.getByRole("heading", { name: "Add a server" }).waitFor();
    });

    await step("Edit values replaces an installed server's values, a secret left as shown sent back as shown", async () => {
      const row = page.getByTestId("mcp-server-row").filter({ hasText: "Tracker" });
      await row.getByTestId("edit-mcp-values").click();
      const editor = page.getByTestId("mcp-values-editor");
      const values = editor.locator('textarea[name="mcp-edit-env"]');
      assert.equal(await values.inputValue(), "TOKEN!=ghp_********9f2c");
      await values.fill("TOKEN!=ghp_********9f2c\nMODE=fast");
      await shots("mcp-edit-values");
      await editor.getByTestId("save-mcp-values").click();
      await page.getByTestId("mcp-values-saved").filter({ hasText: "Tracker" }).waitFor();
      await editor.waitFor({ state: "detached" });
      assert.deepEqual(await calls("update_mcp_server_env_vars"), [
        {
          id: "m1",
          envVars: [
            { name: "TOKEN", value: "ghp_********9f2c", isSecret: true },
            { name: "MODE", value: "fast", isSecret: false },
          ],
        },
      ]);
      await row.filter({ hasText: "MODE=fast" }).waitFor();
    });
  },
});

// Views of features the core offers, through the desktop route with the
// stand-in bridge (fake_core.js with fake_reached_features.js): a pull
// request reviewed in a session of its own, a registry's theme installed and
// applied to the window and its terminal, a recording file opened from the
// desktop's File menu, and a session's bug hunt with its bugs shown as the
// agent reports them and made issues.
//   node reached_features_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-reached-",
  scripts: ["fake_reached_features.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeReached.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const set = (values) => page.evaluate((v) => Object.assign(window.__fakeReached, v), values);
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);
    const cssVar = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("a pull request is reviewed in a session of its own, which opens; a refusal is shown in the core's words", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("pr-row").filter({ hasText: "#12" }).click();
      const review = page.getByRole("dialog", { name: "#12 Add the greeting" });
      await review.getByTestId("pr-review").waitFor();
      await set({ reviewFailure: "Could not check out pull request #12 for review: the head is gone" });
      await review.getByRole("button", { name: "Review in a session" }).click();
      await review.locator(".error-line", { hasText: "Could not check out pull request #12 for review: the head is gone" }).waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.sessions.length), 0);
      await shots("review-in-session-refused");

      await set({ reviewFailure: null });
      await review.getByRole("button", { name: "Review in a session" }).click();
      await page.getByTestId("session-view").waitFor();
      await review.waitFor({ state: "detached" });
      await page.getByTestId("session-pr").filter({ hasText: "#12 open" }).waitFor();
      assert.match(await page.locator(".session-head").innerText(), /Review #12/);
      assert.deepEqual(await calls("create_session_for_pr"), [
        { request: { project_id: "p1", pr_number: 12, agent_config_id: "a1" } },
        { request: { project_id: "p1", pr_number: 12, agent_config_id: "a1" } },
      ]);
    });

    await step("the session's bug hunt tells the agent, shows each bug as it is reported, and makes an issue of one", async () => {
      const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      await page.getByTestId("excavator-open").click();
      const hunt = page.getByRole("dialog", { name: "Bug hunt" });
      await hunt.getByText("No bugs found in this session.").waitFor();
      await hunt.getByRole("button", { name: "Start a bug hunt" }).click();
      await hunt.getByTestId("excavator-state").filter({ hasText: "Hunting" }).waitFor();
      assert.deepEqual(await calls("excavator_start"), [{ projectId: "p1", sessionId }]);
      assert.deepEqual(await calls("excavator_build_prompt"), [{ sessionId, agentIndex: 0, totalAgents: 1 }]);
      // The instructions reach the agent as one line it sends with Enter.
      await page.waitForFunction(() => window.__fakeCore.notes.length === 1);
      assert.equal(
        await page.evaluate(() => window.__fakeCore.notes[0]),
        "Find bugs in this project. WORKFLOW: 1. Call `excavator_list`. KNOWN ISSUES (do not duplicate these): 1. Crash on start 2. Slow save",
      );
      assert.match(await hunt.locator("summary").innerText(), /2 known issues named/);

      const bug = (n, title, severity) => ({
        id: `bug-${n}`, title, description: `What goes wrong in case ${n}.`, file: "src/app.js", start_line: 10 * n, end_line: 10 * n + 2,
        severity, confidence: 90, agent_pty_key: "", timestamp: 1767000000000 + n,
      });
      await emit("excavator:bug_found", { session_id: sessionId, ...bug(1, "Greeting drops the name", "high") });
      // Another session's bug is not this one's.
      await emit("excavator:bug_found", { session_id: "elsewhere", ...bug(9, "Somebody else's bug", "low") });
      await emit("excavator:bug_found", { session_id: sessionId, ...bug(2, "Save loses the last line", "medium") });
      const rows = hunt.getByTestId("excavator-bug");
      await rows.filter({ hasText: "Save loses the last line" }).waitFor();
      assert.equal(await rows.count(), 2);
      assert.match(await rows.first().innerText(), /high[\s\S]*Greeting drops the name[\s\S]*90%[\s\S]*src\/app\.js:10-12/);
      await shots("bug-hunt");

      await set({ promoteFailures: { "bug-1": "GitHub error: Resource not accessible by integration (403)" } });
      await rows.first().getByRole("button", { name: "Create an issue" }).click();
      await rows.first().locator(".error-line", { hasText: "GitHub error: Resource not accessible by integration (403)" }).waitFor();
      await set({ promoteFailures: {} });
      await rows.first().getByRole("button", { name: "Create an issue" }).click();
      const made = rows.first().getByTestId("bug-issue");
      await made.waitFor();
      assert.match(await made.getByRole("link", { name: "open it" }).getAttribute("href"), /^https:\/\/github\.com\/team\/demo\/issues\/\d+$/);
      assert.deepEqual(await calls("excavator_promote_bugs"), [
        { sessionId, projectId: "p1", bugIds: ["bug-1"] },
        { sessionId, projectId: "p1", bugIds: ["bug-1"] },
      ]);

      await hunt.getByRole("button", { name: "Stop the hunt" }).click();
      await hunt.getByTestId("excavator-state").filter({ hasText: "Stopped." }).waitFor();
      assert.deepEqual(await calls("excavator_stop"), [{ sessionId }]);
      // Opened again, the run's bugs are read from the core: one made an issue
      // (from any window) shows its issue, and offers no second one.
      await page.evaluate(() => (window.__fakeReached.bugs = [
        { id: "bug-1", title: "Greeting drops the name", description: "", file: "src/app.js", start_line: 10, severity: "high", confidence: 90, timestamp: 1, issue_url: "https://github.com/team/demo/issues/7" },
        { id: "bug-2", title: "Save loses the last line", description: "", file: "src/app.js", start_line: 20, severity: "medium", confidence: 90, timestamp: 2 },
      ]));
      await hunt.getByRole("button", { name: "Close" }).click();
      await page.getByTestId("excavator-open").click();
      const reopened = page.getByRole("dialog", { name: "Bug hunt" }).getByTestId("excavator-bug");
      const promoted = reopened.filter({ hasText: "Greeting drops the name" });
      await promoted.getByTestId("bug-issue").waitFor();
      assert.equal(await promoted.getByRole("link", { name: "open it" }).getAttribute("href"), "https://github.com/team/demo/issues/7");
      assert.equal(await promoted.getByRole("button", { name: "Create an issue" }).count(), 0);
      await reopened.filter({ hasText: "Save loses the last line" }).getByRole("button", { name: "Create an issue" }).waitFor();
      await page.getByRole("dialog", { name: "Bug hunt" }).getByRole("button", { name: "Close" }).click();
    });

    await step("File → Open Recording… plays a recording file, and says why one cannot be read", async () => {
      await emit("menu:open-recording", null);
      const dialog = page.getByRole("dialog", { name: "Open a recording" });
      await dialog.locator('input[name="recording-open"]').fill("/home/me/missing.cast");
      await dialog.getByTestId("import-recording").click();
      await page.locator(".dialog .error-line", { hasText: "Failed to read recording file: No such file or directory" }).waitFor();
      await page.locator('.dialog input[name="recording-open"]').fill("/home/me/other.cast");
      await page.locator(".dialog").getByTestId("import-recording").click();
      const player = page.getByRole("dialog", { name: "Recording file /home/me/other.cast" }).getByTestId("recording-player");
      await player.locator(".xterm-rows", { hasText: "recorded on another machine" }).waitFor();
      await shots("open-recording");
      await page.keyboard.press("Escape");
      await player.waitFor({ state: "detached" });
    });

    await step("a registry's theme is installed with the themes its package contributes, and applied to the window and the terminal", async () => {
      const builtInLight = await page.evaluate(() => {
        document.documentElement.dataset.theme = "light";
        const value = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
        document.documentElement.dataset.theme = "dark";
        return value;
      });
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Themes" }).click();
      const themes = page.getByTestId("themes");
      await themes.locator('input[name="theme-query"]').fill("owl");
      await themes.getByRole("button", { name: "Search" }).click();
      await themes.getByTestId("theme-result").filter({ hasText: "Night Owl" }).getByRole("button", { name: "Install" }).click();
      const row = themes.getByTestId("theme-row").filter({ hasText: "Night Owl" });
      await row.getByRole("button", { name: "Apply Light Owl (light)" }).waitFor();
      assert.deepEqual(await calls("get_extension_detail"), [{ namespace: "acme", name: "night-owl" }]);
      assert.deepEqual(await calls("install_theme_extension"), [
        {
          downloadUrl: "https://open-vsx.example/acme/night-owl-2.0.0.vsix",
          extensionId: "acme.night-owl",
          themes: [
            { label: "Night Owl", theme_type: "dark", path: "./themes/night-owl.json" },
            { label: "Light Owl", theme_type: "light", path: "./themes/light-owl.json" },
          ],
        },
      ]);

      await row.getByRole("button", { name: "Apply Light Owl (light)" }).click();
      await row.getByTestId("theme-applied").filter({ hasText: "Light Owl" }).waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.config.appearance.theme_id), "acme.night-owl/Light-Owl");
      // Saved over the settings as read, so that a save made meanwhile is kept.
      const base = await page.evaluate(() => window.__fakeCore.savedBase);
      assert.ok(base && typeof base === "object", "the theme is saved with the settings it was read from as its base");
      assert.notEqual(base.appearance?.theme_id, "acme.night-owl/Light-Owl");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
      assert.equal(await cssVar("--bg"), "#fbfbfb");
      assert.equal(await cssVar("--tok-str"), "#c96765");
      // What is no colour never reaches the page's styles.
      assert.doesNotMatch(await page.locator("#installed-theme").textContent(), /display|red/);
      assert.equal(await page.locator("body").isVisible(), true);
      await shots("theme-applied");

      // Back to the built-in themes: the id leaves the settings, the colours the window.
      await themes.getByRole("button", { name: "Use the built-in themes" }).click();
      await row.getByRole("button", { name: "Apply Light Owl (light)" }).waitFor();
      assert.equal(await page.evaluate(() => "theme_id" in window.__fakeCore.config.appearance), false);
      assert.equal(await page.locator("#installed-theme").count(), 0);
      await page.getByRole("button", { name: "Switch to light theme" }).click();
      assert.equal(await cssVar("--bg"), builtInLight);
      await page.getByRole("button", { name: "Switch to dark theme" }).click();

      // A theme chosen in another window shows here too, the open terminal included.
      await page.getByTestId("open-settings").click();
      await page.locator(".centre-terminal .xterm-scrollable-element").waitFor();
      const terminalBackground = () => page.evaluate(() => getComputedStyle(document.querySelector(".centre-terminal .xterm-scrollable-element")).backgroundColor);
      const before = await terminalBackground();
      await page.evaluate(() => {
        window.__fakeCore.config.appearance.theme_id = "acme.night-owl/Night-Owl";
        window.__fakeCore.emit("settings:portable_config_updated", null);
      });
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim() === "#011627");
      await page.waitForFunction(() => getComputedStyle(document.querySelector(".centre-terminal .xterm-scrollable-element")).backgroundColor === "rgb(1, 14, 26)");
      assert.notEqual(before, "rgb(1, 14, 26)");
      await shots("theme-in-session");
    });
  },
});

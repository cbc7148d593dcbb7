// A session's bug hunt as the core keeps it, through the desktop route with
// a stand-in of the shell's bridge (fake_core.js with fake_hunt_state.js):
// the view opened on a run another client started shows it running with its
// bugs; what changed while the page missed events shows after the resync; a
// new hunt keeps the bugs found unless the user drops them, and a start on a
// run already on goes on with it. And the failures of the core's background
// work ("app:error") are shown, each once, until dismissed.
//   node hunt_state_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const sessionId = "h1-0000-4000-8000-000000000000";
const bug = (n, title, issue_url) => ({
  id: `bug-${n}`, title, description: "", file: "src/app.js", start_line: 10 * n, end_line: null, severity: "medium", confidence: 80,
  agent_pty_key: "", timestamp: 1767000000000 + n, ...(issue_url ? { issue_url } : {}),
});

await runDesktopRoute({
  profilePrefix: "quaverlin-hunt-state-",
  scripts: ["fake_hunt_state.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const set = (values) => page.evaluate((v) => Object.assign(window.__fakeHunt, v), values);
    const calls = (name) => page.evaluate((n) => window.__fakeHunt.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);
    const titles = (expected) =>
      page.waitForFunction(
        (expected) => JSON.stringify([...document.querySelectorAll('[data-testid="excavator-bug"] strong')].map((n) => n.innerText.trim())) === JSON.stringify(expected),
        expected,
      );
    const hunt = page.getByRole("dialog", { name: "Bug hunt" });
    const state = hunt.getByTestId("excavator-state");
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("session-row").filter({ hasText: "hunted" }).click();
    await page.getByTestId("session-view").waitFor();

    await step("a hunt another client started shows as running, with its bugs, and can be stopped", async () => {
      await set({ run: { active: true }, bugs: [bug(1, "Greeting drops the name", "https://github.com/team/demo/issues/7"), bug(2, "Save loses the last line")] });
      await page.getByTestId("excavator-open").click();
      await hunt.getByTestId("excavator-stop").waitFor();
      await state.filter({ hasText: "Hunting" }).waitFor();
      assert.equal(await hunt.getByTestId("excavator-start").count(), 0);
      await titles(["Greeting drops the name", "Save loses the last line"]);
      await hunt.getByTestId("excavator-bug").filter({ hasText: "Greeting drops the name" }).getByTestId("bug-issue").waitFor();
      await shots("hunt-state-running");
    });

    await step("after events were missed the view reads the run and its bugs again", async () => {
      const reads = (await calls("excavator_get_bugs")).length;
      // The agent found a bug and the hunt was stopped elsewhere; no event came.
      await page.evaluate((b) => {
        window.__fakeHunt.bugs.push(b);
        window.__fakeHunt.run.active = false;
      }, bug(3, "Undo forgets the cursor"));
      await emit("web_remote:events_missed", { missed: 300 });
      await titles(["Greeting drops the name", "Save loses the last line", "Undo forgets the cursor"]);
      await state.filter({ hasText: "Stopped." }).waitFor();
      await hunt.getByTestId("excavator-start").waitFor();
      assert.ok((await calls("excavator_get_bugs")).length > reads);
    });

    await step("a new hunt asks about the bugs found; kept, they stay, and the agent is told", async () => {
      await hunt.getByTestId("excavator-start").click();
      const ask = hunt.getByTestId("excavator-keep-bugs");
      await ask.waitFor();
      assert.match(await ask.innerText(), /found 3 bugs, 2 not made an issue yet/);
      assert.deepEqual(await calls("excavator_start"), [], "nothing started before the user chose");
      await shots("hunt-state-keep-bugs");
      await ask.getByTestId("excavator-keep").click();
      await state.filter({ hasText: "Hunting" }).waitFor();
      assert.deepEqual(await calls("excavator_start"), [{ projectId: "p1", sessionId }]);
      await page.waitForFunction(() => window.__fakeCore.notes.length === 1);
      await titles(["Greeting drops the name", "Save loses the last line", "Undo forgets the cursor"]);
    });

    await step("dropped at the user's word, a new hunt starts with an empty list", async () => {
      await hunt.getByTestId("excavator-stop").click();
      await state.filter({ hasText: "Stopped." }).waitFor();
      await hunt.getByTestId("excavator-start").click();
      await hunt.getByTestId("excavator-drop").click();
      await state.filter({ hasText: "Hunting" }).waitFor();
      assert.deepEqual((await calls("excavator_start"))[1], { projectId: "p1", sessionId, dropBugs: true });
      await hunt.getByText("No bugs reported yet.").waitFor();
      await page.waitForFunction(() => window.__fakeCore.notes.length === 2);
    });

    await step("a start on a run that another client started meanwhile goes on with it, the agent not asked again", async () => {
      await hunt.getByTestId("excavator-stop").click();
      await state.filter({ hasText: "Not hunting." }).waitFor();
      // Started elsewhere; this page has not heard of it.
      await page.evaluate(() => (window.__fakeHunt.run.active = true));
      const prompts = (await calls("excavator_build_prompt")).length;
      await hunt.getByTestId("excavator-start").click();
      await hunt.getByTestId("excavator-note").filter({ hasText: "already running" }).waitFor();
      await state.filter({ hasText: "Hunting" }).waitFor();
      assert.equal((await calls("excavator_build_prompt")).length, prompts);
      assert.equal(await page.evaluate(() => window.__fakeCore.notes.length), 2);
      await hunt.getByRole("button", { name: "Close" }).click();
    });

    await step("a failure of the core's background work is shown once, in its words, until dismissed", async () => {
      const notices = page.getByTestId("app-error");
      const failed = { error_type: "updater", error_message: "Check failed: x", machine_id: "" };
      await emit("app:error", failed);
      await notices.filter({ hasText: "Check failed: x" }).waitFor();
      await emit("app:error", failed);
      await emit("app:error", { error_type: "tray", error_message: "Failed to set up tray: no panel", machine_id: "" });
      await notices.filter({ hasText: "Failed to set up tray: no panel" }).waitFor();
      assert.equal(await notices.filter({ hasText: "Check failed: x" }).count(), 1, "the repeat is not shown again");
      assert.match(await notices.first().innerText(), /The update check: Check failed: x/);
      await shots("hunt-state-app-errors");
      await notices.filter({ hasText: "Check failed: x" }).getByRole("button", { name: "Dismiss" }).click();
      await notices.filter({ hasText: "Check failed: x" }).waitFor({ state: "detached" });
      await emit("app:error", failed);
      await emit("app:error", { error_type: "init", error_message: "App init failed: disk full", machine_id: "" });
      await notices.filter({ hasText: "App init failed: disk full" }).waitFor();
      assert.equal(await notices.filter({ hasText: "Check failed: x" }).count(), 0, "dismissed, the same failure stays dismissed");
      assert.equal(await notices.count(), 2);
    });
  },
});

// The accounts a project's issues and a replaced token go with, through the
// desktop route with the stand-in bridge (fake_core.js with
// fake_tracker_accounts.js): a GitHub or GitLab tracker offers no account of
// its own (the project's serves it) and saves none, also when one was stored
// for it before or chosen for another kind; replacing the token of an account
// whose kind asks for no user names the new token's user, as the check
// learned it, while a typed user is kept.
//   node tracker_accounts_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-tracker-accounts-",
  scripts: ["fake_tracker_accounts.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeTrackerAccounts.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const forget = () => page.evaluate(() => (window.__fakeTrackerAccounts.calls.length = 0));
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const form = page.getByTestId("config-tracker");
    const save = async () => {
      await page.getByRole("button", { name: "Save configuration" }).click();
      await page.locator(".project-config .ok").waitFor();
    };

    await step("a GitHub tracker offers no account of its own, and the one stored for it before goes with the save", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      await page.locator(".project-view h1", { hasText: "demo" }).waitFor();
      await page.getByRole("button", { name: /Project configuration/ }).click();
      await page.waitForFunction(() => document.querySelector('select[name="tracker-kind"]')?.value === "github");
      assert.equal(await form.locator('select[name="tracker-account"]').count(), 0, "no account to choose");
      await form.getByText("saving forgets it").waitFor();
      await form.scrollIntoViewIfNeeded();
      await shots("tracker-accounts-github");
      await save();
      assert.deepEqual(await calls("set_issue_tracker_token"), [{ projectId: "p1", tokenId: null }]);
      assert.deepEqual((await calls("update_project_config")).map((c) => c.config.issue_tracker), [{ type: "github" }]);
      await form.getByTestId("tracker-own-account").filter({ hasText: "The project's own account" }).waitFor();
      // Once the project forgot it, nothing is left to forget.
      await form.getByText("saving forgets it").waitFor({ state: "detached" });
    });

    await step("an account chosen for another tracker is not saved once the tracker becomes GitHub's or GitLab's", async () => {
      for (const kind of ["github", "gitlab"]) {
        await forget();
        await form.locator('select[name="tracker-kind"]').selectOption("jira");
        await form.locator('select[name="tracker-account"]').selectOption("j1");
        await form.locator('input[name="tracker-key"]').fill("PRJ");
        await save();
        assert.deepEqual(await calls("set_issue_tracker_token"), [{ projectId: "p1", tokenId: "j1" }]);
        await form.locator('select[name="tracker-kind"]').selectOption(kind);
        assert.equal(await form.locator('select[name="tracker-account"]').count(), 0, `no account to choose for ${kind}`);
        await save();
        assert.deepEqual(await calls("set_issue_tracker_token"), [
          { projectId: "p1", tokenId: "j1" },
          { projectId: "p1", tokenId: null },
        ]);
        assert.deepEqual((await calls("update_project_config")).at(-1).config.issue_tracker, { type: kind });
      }
    });

    await step("a replaced token names its own user where the kind asks for none, and keeps a typed one", async () => {
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Accounts" }).click();
      const cases = [
        // The old token was alice's; the new one is the machine user's.
        { row: "alice", token: "ghp_new", saved: "alice-bot" },
        // The check learned no login: the account keeps its user.
        { row: "Lab", token: "glpat_new", saved: "carol" },
        // Jira's user is the e-mail the user types.
        { row: "Jira", token: "jira_new", user: "ann.b@example.com", saved: "ann.b@example.com" },
      ];
      for (const c of cases) {
        await forget();
        const row = page.getByTestId("account-row").filter({ hasText: c.row });
        await row.getByTestId("replace-account").click();
        await row.locator('input[name="replace-token"]').fill(c.token);
        if (c.user) await row.locator('input[name="replace-username"]').fill(c.user);
        else assert.equal(await row.locator('input[name="replace-username"]').count(), 0, `${c.row}: no user to type`);
        await row.getByTestId("replace-submit").click();
        await page.waitForFunction(() => window.__fakeTrackerAccounts.calls.some((x) => x.name === "replace_forge_token")).catch(async (e) => {
          throw new Error(`${c.row}: ${await page.locator(".accounts-view").innerText()} ${JSON.stringify(await page.evaluate(() => window.__fakeTrackerAccounts.calls))}: ${e.message}`);
        });
        const [saved] = await calls("save_forge_token");
        assert.equal(saved.username, c.saved, `${c.row}: the saved user`);
        assert.equal(saved.token, c.token);
      }
      await shots("tracker-accounts-replaced");
    });
  },
});

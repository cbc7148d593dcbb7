// Settings → Skills and Themes through the desktop route with the stand-in
// bridge (fake_core.js with fake_skills_panel.js): a skill found in the
// registry and read before it is installed, installed, checked for updates
// and updated; what comes back late for a skill, a project or an extension
// the user has left is not shown; without Node.js the panel says so and
// offers nothing that needs it; a registry theme's details show its README.
//   node skills_panel_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-skills-panel-",
  scripts: ["fake_held_answers.js", "fake_skills_panel.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__skills.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const forget = () => page.evaluate(() => (window.__skills.calls = []));
    const hold = (name) => page.evaluate((n) => window.__skills.hold.add(n), name);
    const unhold = (name) => page.evaluate((n) => window.__skills.hold.delete(n), name);
    const waiting = (count) => page.waitForFunction((n) => window.__skills.waiting.length === n, count);
    const availability = (value) => page.evaluate((v) => (window.__skills.availability = v), value);
    // Lets the held call `i` go and waits until the page has done all it does with it.
    const release = async (i) => {
      await page.evaluate((n) => window.__skills.release(n), i);
      await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
    };
    const panel = page.getByTestId("skills");
    const projectScope = panel.getByTestId("project-skills");
    const globalScope = panel.getByTestId("global-skills");
    const results = panel.getByTestId("skill-result");
    const search = async (query) => {
      await panel.locator('input[name="skill-search"]').fill(query);
      await panel.getByTestId("search-skills").click();
    };
    const pickProject = (id) => panel.locator('select[name="skills-project"]').selectOption(id);
    const openSkills = async () => {
      await page.getByRole("tab", { name: "Themes" }).click();
      await page.getByRole("tab", { name: "Skills" }).click();
      await panel.waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("a skill is found in the registry, read before it is installed, installed, checked for updates and updated", async () => {
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Skills" }).click();
      await projectScope.getByText("No skills in this project yet.").waitFor();
      await globalScope.getByText("No global skills yet.").waitFor();
      assert.deepEqual(await calls("check_skills_available"), [{ projectId: "p1" }]);
      assert.equal(await panel.getByTestId("skills-unavailable").count(), 0);

      // A registry that cannot be reached says so in the core's words.
      await search("down");
      await panel.getByTestId("skill-search").locator(".error-line", { hasText: "Failed to search skills.sh: connection refused" }).waitFor();
      await search("pdf");
      await results.filter({ hasText: "pdf-forms" }).waitFor();
      assert.equal(await results.count(), 3);
      assert.equal(await panel.getByTestId("skill-search").locator(".error-line").count(), 0);
      assert.match(await results.first().innerText(), /pdf[\s\S]*acme\/skills[\s\S]*12,034 installs/);
      assert.deepEqual(await calls("search_skills"), [{ query: "down" }, { query: "pdf" }]);

      // Reading a skill shows its instructions and fills in the install form.
      await results.first().getByTestId("read-skill").click();
      const detail = panel.getByTestId("skill-detail");
      await detail.getByTestId("skill-instructions").filter({ hasText: "Use pdftk to merge files; never overwrite the input." }).waitFor();
      assert.equal(await detail.getByTestId("skill-detail-name").innerText(), "pdf");
      assert.equal(await detail.getByTestId("skill-detail-description").innerText(), "Read, fill and merge PDF files");
      assert.equal(await detail.getByRole("link", { name: "acme/skills" }).getAttribute("href"), "https://github.com/acme/skills");
      assert.equal(await panel.locator('input[name="skill-source"]').inputValue(), "acme/skills");
      assert.equal(await panel.locator('input[name="skill-name"]').inputValue(), "pdf");
      assert.deepEqual(await calls("get_skill_detail"), [{ source: "acme/skills", skillId: "pdf" }]);
      await shots("skills-read-before-install");

      // A skill whose source holds no instructions says so; one detail is open at a time.
      await results.filter({ hasText: "pdf-old" }).getByTestId("read-skill").click();
      await panel.getByTestId("skill-no-instructions").waitFor();
      assert.equal(await panel.getByTestId("skill-detail").count(), 1);
      await results.first().getByTestId("read-skill").click();
      await detail.getByTestId("skill-instructions").waitFor();

      await panel.getByTestId("install-skill").click();
      await panel.getByTestId("skill-installed").filter({ hasText: "pdf from acme/skills is installed in this project." }).waitFor();
      const row = projectScope.getByTestId("skill-row").filter({ hasText: "acme/skills" });
      await row.waitFor();
      assert.deepEqual(await calls("install_skill"), [{ projectId: "p1", source: "acme/skills", skillName: "pdf", global: false }]);

      // A refused install is shown where it was asked, in the core's words.
      await panel.locator('input[name="skill-source"]').fill("nobody/nothing");
      await panel.locator('input[name="skill-name"]').fill("missing");
      await panel.getByTestId("install-skill").click();
      await panel.getByTestId("install-skill-form").locator(".error-line", { hasText: "npx skills failed: Failed to install 1 skill" }).waitFor();
      assert.equal(await panel.getByTestId("skill-installed").count(), 0);

      await projectScope.getByTestId("check-skill-updates").click();
      const report = projectScope.getByTestId("skill-report");
      await report.filter({ hasText: "1 skill update(s) available:" }).waitFor();
      assert.match(await report.locator("pre").innerText(), /^1 skill update\(s\) available:\n\s+pdf$/);
      await projectScope.getByTestId("update-skills").click();
      await report.filter({ hasText: "Updated pdf" }).waitFor();
      await row.filter({ hasText: "2026-12-21T09:00:00Z" }).waitFor();
      // The global skills are checked without a project; with none there is nothing to update.
      await globalScope.getByTestId("check-skill-updates").click();
      await globalScope.getByTestId("skill-report").filter({ hasText: "No skill updates found." }).waitFor();
      assert.equal(await globalScope.getByTestId("update-skills").isDisabled(), true);
      assert.deepEqual(await calls("check_skill_updates"), [{ projectId: "p1" }, { projectId: "" }]);
      assert.deepEqual(await calls("update_skills"), [{ projectId: "p1", global: false }]);
      await shots("skills-updates-checked");
    });

    await step("what comes back late for a skill or a project the user has left is not shown", async () => {
      await forget();
      // Two skills read one after the other; the first one's answer comes last.
      await hold("get_skill_detail");
      await results.filter({ hasText: "pdf-forms" }).getByTestId("read-skill").click();
      await results.filter({ hasText: "pdf-old" }).getByTestId("read-skill").click();
      await waiting(2);
      await release(1);
      await panel.getByTestId("skill-no-instructions").waitFor();
      await release(0);
      assert.equal(await panel.getByTestId("skill-instructions").count(), 0);
      assert.equal(await panel.getByTestId("skill-detail").count(), 1);
      assert.equal(await panel.locator('input[name="skill-source"]').inputValue(), "gone/away");
      await unhold("get_skill_detail");

      // A check, an install and an availability check asked for the first
      // project answer after the user picked the second.
      await hold("check_skill_updates");
      await hold("install_skill");
      await projectScope.getByTestId("check-skill-updates").click();
      await panel.getByTestId("install-skill").click();
      await waiting(2);
      await hold("check_skills_available");
      await availability({ available: false, npx_path: null });
      await pickProject("p2");
      await waiting(3);
      await projectScope.getByText("No skills in this project yet.").waitFor();
      await release(0);
      await release(0);
      await release(0);
      assert.equal(await panel.getByTestId("skills-unavailable").count(), 1);
      // Back to the first project: its own answer, which comes first, counts; the second's, late, does not.
      await pickProject("p1");
      await waiting(1);
      await availability({ available: true, npx_path: "/usr/bin/npx" });
      await pickProject("p2");
      await waiting(2);
      await release(1);
      await availability({ available: false, npx_path: null });
      await release(0);
      assert.equal(await panel.getByTestId("skills-unavailable").count(), 0);
      assert.equal(await projectScope.getByTestId("skill-report").count(), 0);
      assert.equal(await panel.getByTestId("skill-installed").count(), 0);
      assert.equal(await panel.getByTestId("install-skill-form").locator(".error-line").count(), 0);
      assert.equal(await projectScope.getByTestId("check-skill-updates").isDisabled(), false);
      assert.equal(await panel.getByTestId("install-skill").isDisabled(), false);
      assert.deepEqual(await calls("check_skill_updates"), [{ projectId: "p1" }]);
      assert.deepEqual(await calls("install_skill"), [{ projectId: "p1", source: "gone/away", skillName: "pdf-old", global: false }]);
      for (const name of ["check_skill_updates", "install_skill", "check_skills_available"]) await unhold(name);
      await availability({ available: true, npx_path: "/usr/bin/npx" });
      await pickProject("p1");
    });

    await step("without Node.js the skills panel says so and offers nothing that needs it", async () => {
      await availability({ available: false, npx_path: null });
      await openSkills();
      const notice = panel.getByTestId("skills-unavailable");
      await notice.filter({ hasText: "node not found. Install Node.js to manage skills." }).waitFor();
      await projectScope.getByTestId("skill-row").filter({ hasText: "pdf-old" }).waitFor();
      await panel.locator('input[name="skill-source"]').fill("acme/skills");
      await panel.locator('input[name="skill-name"]').fill("pdf");
      for (const button of [
        panel.getByTestId("install-skill"),
        projectScope.getByTestId("check-skill-updates"),
        projectScope.getByTestId("update-skills"),
        globalScope.getByTestId("check-skill-updates"),
        projectScope.getByTestId("remove-skill").first(),
      ]) {
        assert.equal(await button.isDisabled(), true, await button.evaluate((b) => b.outerHTML));
      }
      // Finding and reading skills needs no Node.js.
      await search("pdf");
      await results.first().getByTestId("read-skill").click();
      await panel.getByTestId("skill-instructions").waitFor();
      await shots("skills-without-node");

      // Node.js there, but the skills tool is not.
      await availability({ available: false, npx_path: "/usr/bin/node" });
      await notice.getByTestId("check-skills-available").click();
      await notice.filter({ hasText: "Node.js is there (/usr/bin/node), but the skills tool" }).waitFor();
      // Node.js installed since: checked again, everything is offered.
      await availability({ available: true, npx_path: "/usr/bin/npx" });
      await notice.getByTestId("check-skills-available").click();
      await notice.waitFor({ state: "detached" });
      assert.equal(await panel.getByTestId("install-skill").isDisabled(), false);
      assert.equal(await projectScope.getByTestId("check-skill-updates").isDisabled(), false);
    });

    await step("a registry theme's details show its README, or say why they cannot", async () => {
      await forget();
      await page.getByRole("tab", { name: "Themes" }).click();
      const themes = page.getByTestId("themes");
      await themes.locator('input[name="theme-query"]').fill("owl");
      await themes.getByRole("button", { name: "Search" }).click();
      const hit = (name) => themes.getByTestId("theme-result").filter({ hasText: `The ${name} theme` });
      await hit("night-owl").getByTestId("theme-details-toggle").click();
      const details = themes.getByTestId("theme-details");
      await details.getByTestId("theme-readme").filter({ hasText: "A theme for those of us who like to code late into the night." }).waitFor();
      assert.match(await details.innerText(), /By Acme Themes[\s\S]*MIT/);
      assert.equal(await details.getByRole("link", { name: "Repository" }).getAttribute("href"), "https://github.com/acme/night-owl");
      assert.deepEqual(await calls("get_extension_detail"), [{ namespace: "acme", name: "night-owl" }]);
      assert.deepEqual(await calls("fetch_extension_readme"), [{ readmeUrl: "https://open-vsx.example/acme/night-owl/README.md" }]);
      await shots("theme-readme");

      await hit("plain").getByTestId("theme-details-toggle").click();
      await details.getByTestId("theme-no-readme").waitFor();
      assert.equal(await details.count(), 1);
      await hit("broken").getByTestId("theme-details-toggle").click();
      await details.locator(".error-line", { hasText: "README fetch returned HTTP 404 Not Found" }).waitFor();
      await hit("broken").getByRole("button", { name: "Hide details" }).click();
      await details.waitFor({ state: "detached" });

      // Two extensions opened one after the other; the first one's answer comes last.
      await hold("get_extension_detail");
      await hit("night-owl").getByTestId("theme-details-toggle").click();
      await hit("plain").getByTestId("theme-details-toggle").click();
      await waiting(2);
      await release(1);
      await details.getByTestId("theme-no-readme").waitFor();
      await release(0);
      assert.equal(await details.getByTestId("theme-readme").count(), 0);
      assert.equal(await details.count(), 1);
      await unhold("get_extension_detail");
    });
  },
});

// The pull-request views through the desktop route: the built front end in
// Chromium with a stand-in of the shell's bridge (fake_forge_core.js) that
// answers the forge commands from memory. The project's origin is on a
// company host whose name says nothing of its forge: the core's answer shows
// the section. It lists a project's pull requests with their checks, filters
// them by state, opens one's review view and goes through its conversation,
// files (lines that start like file headers numbered as lines) and checks
// (a log's tail on demand), shows threads on removed lines
// beside the base file's code, checks that could not be read as such, and a
// failed load in the core's words. Screenshots go to the output folder.
//   node pull_requests_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import path from "node:path";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-pull-requests-",
  scripts: ["fake_forge_core.js"],
  body: async ({ page, step, shots, outDir }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("the project's open pull requests are listed with their checks", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      const rows = page.getByTestId("pr-row");
      await rows.first().waitFor();
      assert.equal(await rows.count(), 3);
      await rows.filter({ hasText: "#12" }).getByRole("img", { name: "Checks failing" }).waitFor();
      await rows.filter({ hasText: "#11" }).getByRole("img", { name: "Checks running" }).waitFor();
      // Checks the forge refused to give are no "No checks".
      const unread = rows.filter({ hasText: "#13" }).getByRole("img", { name: "Checks could not be read" });
      await unread.waitFor();
      assert.match(await unread.getAttribute("title"), /Resource not accessible by personal access token/);
      assert.match(await rows.filter({ hasText: "#11" }).innerText(), /draft/);
      await shots("pull-requests");
    });

    await step("the state filter lists the closed ones", async () => {
      await page.getByLabel("Pull request state").selectOption("closed");
      await page.getByTestId("pr-row").filter({ hasText: "Old work" }).waitFor();
      assert.equal(await page.getByTestId("pr-row").count(), 1);
      assert.match(await page.getByTestId("pr-row").innerText(), /merged/);
      // A run that could not start fails the head; a neutral one beside it does not pass it.
      await page.getByTestId("pr-row").getByRole("img", { name: "Checks failing" }).waitFor();
      await page.getByLabel("Pull request state").selectOption("open");
      await page.getByTestId("pr-row").filter({ hasText: "#12" }).waitFor();
    });

    await step("the review view shows the conversation with each thread's state", async () => {
      await page.getByTestId("pr-row").filter({ hasText: "#12" }).click();
      const review = page.getByTestId("pr-review");
      await review.waitFor();
      assert.match(await review.innerText(), /alice wants to merge topic-12 into main/);
      const threads = review.getByTestId("review-thread");
      assert.equal(await threads.count(), 2);
      assert.match(await threads.nth(0).innerText(), /Ready for review[\s\S]*src\/app.js:2[\s\S]*Say hello/);
      assert.match(await threads.nth(1).innerText(), /Completed[\s\S]*outdated/);
      // A thread's marker is shown in words, not as its raw text.
      assert.doesNotMatch(await review.innerText(), /\(t:(ready|done)\)/);
      assert.equal(await threads.nth(0).getByTestId("thread-marker").first().innerText(), "marked ready for review");
      // A thread on a line shows the code it is about, from the file's patch.
      const code = threads.nth(0).getByTestId("thread-code");
      await code.locator(".diff-line.add", { hasText: "const who" }).waitFor();
      assert.equal(await code.locator(".diff-line", { hasText: "// greeted" }).count(), 0, "nothing after the thread's line");
      // Times read as people say them, the exact one on hover.
      const stamp = threads.nth(0).locator(".comment-head time").first();
      assert.doesNotMatch(await stamp.innerText(), /2026-01-01T/);
      assert.match(await stamp.innerText(), /ago|yesterday|last|in /);
      assert.equal(await stamp.getAttribute("datetime"), "2026-01-01T10:00:00.000Z");
      await shots("pull-request-conversation");
    });

    await step("the files tab shows each diff with its threads at their lines", async () => {
      await page.getByRole("tab", { name: /Files/ }).click();
      const file = page.getByTestId("pr-file").first();
      await file.waitFor();
      assert.match(await file.innerText(), /src\/app.js/);
      await file.locator(".diff-line.add").first().waitFor();
      assert.equal(await file.locator(".diff-line.add").count(), 3);
      assert.match(await file.innerText(), /line 2[\s\S]*Say hello to the world too/);
      await shots("pull-request-files");
      // Lines that start like file headers are numbered as the file's own.
      const counted = page.getByTestId("pr-file").filter({ hasText: "src/count.c" });
      const labels = await counted.getByTestId("open-at-line").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")));
      assert.deepEqual(labels, [10, 11, 12, 13].map((n) => `Comment on line ${n}`));
      assert.equal(await counted.locator(".diff-line.add").innerText().then((t) => t.replace(/\s+/g, "")), "11+++i;");
      assert.equal(await counted.locator(".diff-line.del").innerText().then((t) => t.replace(/\s+/g, "")), "12---flag");
      await counted.locator(".diff-line", { hasText: "bar();" }).getByTestId("open-at-line").click();
      const box = counted.getByTestId("line-comment");
      assert.match(await box.innerText(), /Comment on src\/count\.c line 13/);
      await box.getByRole("button", { name: "Cancel" }).click();
      await box.waitFor({ state: "detached" });
    });

    await step("the checks tab shows each check and a log's tail on demand", async () => {
      await page.getByRole("tab", { name: /Checks/ }).click();
      const failing = page.getByTestId("check-row").filter({ hasText: "test" });
      await failing.waitFor();
      await failing.getByRole("button", { name: "Show log" }).click();
      const tail = failing.getByTestId("log-tail");
      await tail.waitFor();
      const text = await tail.innerText();
      assert.ok(text.startsWith("[... truncated, showing last 200 of 250 lines ...]"), text.slice(0, 80));
      assert.ok(text.trim().endsWith("step 250"));
      // Only a web address becomes a link.
      assert.equal(await failing.getByRole("link", { name: "Details" }).getAttribute("href"), "https://ci/42");
      const lint = page.getByTestId("check-row").filter({ hasText: "lint" });
      await lint.waitFor();
      assert.equal(await lint.getByRole("link").count(), 0);
      await shots("pull-request-checks");
      await page.keyboard.press("Escape");
      await page.getByTestId("pr-review").waitFor({ state: "detached" });
    });

    await step("a review view that cannot load says why in the core's words", async () => {
      await page.getByTestId("pr-row").filter({ hasText: "#11" }).click();
      await page.getByRole("alert").filter({ hasText: "GitHub error: Resource not accessible by integration (403)" }).waitFor();
      await page.keyboard.press("Escape");
    });

    await step("threads on removed lines show the base file's code, in the patch's order", async () => {
      await page.getByTestId("pr-row").filter({ hasText: "#13" }).click();
      const review = page.getByTestId("pr-review");
      await review.waitFor();
      const threads = review.getByTestId("review-thread");
      assert.equal(await threads.count(), 3);
      const codeOf = (i) => threads.nth(i).getByTestId("thread-code").locator(".diff-line .code").allInnerTexts();
      // Each shows the lines up to its own, numbered on its side.
      const cases = [
        { place: "src/list.js (old line 4)", code: ["-gone", " tail", "-last"] },
        { place: "src/list.js (old line 2)", code: [" keep", "-gone"] },
        { place: "src/list.js:3", code: [" keep", "+new1", "+new2"] },
      ];
      for (const [i, c] of cases.entries()) {
        assert.ok((await threads.nth(i).locator(".thread-head").innerText()).includes(c.place), c.place);
        const lines = (await codeOf(i)).map((t) => t.replace(/\s+$/, "")).filter((t) => !t.startsWith("@@"));
        assert.deepEqual(lines, c.code, c.place);
      }
      await shots("pull-request-removed-lines");
      await page.getByRole("tab", { name: /Files/ }).click();
      const anchored = review.getByTestId("anchored-thread");
      await anchored.first().waitFor();
      const labels = [];
      for (const text of await anchored.allInnerTexts()) labels.push(text.split("\n")[0].trim());
      assert.deepEqual(labels, ["line 3", "old line 2", "old line 4"]);
    });

    await step("checks that could not be read say why, not that there are none", async () => {
      await page.getByRole("tab", { name: /Checks/ }).click();
      assert.equal(await page.getByRole("tab", { name: /Checks/ }).innerText(), "Checks (?)");
      const why = page.getByTestId("checks-error");
      await why.waitFor();
      assert.match(await why.innerText(), /Checks could not be read: GitHub error: Resource not accessible by personal access token \(403\)/);
      assert.doesNotMatch(await page.getByTestId("pr-review").innerText(), /No checks reported/);
      await why.getByRole("img", { name: "Checks could not be read" }).waitFor();
      await shots("pull-request-checks-unread");
      await page.keyboard.press("Escape");
      await page.getByTestId("pr-review").waitFor({ state: "detached" });
    });

    await step("on a phone the list still reads", async () => {
      await page.setViewportSize({ width: 390, height: 800 });
      await page.getByTestId("pull-requests").waitFor();
      await page.screenshot({ path: path.join(outDir, "pull-requests-phone.png") });
      await page.setViewportSize({ width: 1280, height: 800 });
    });

    await step("a session's head shows its pull request and state", async () => {
      await page.getByTestId("session-row").filter({ hasText: "Greeting work" }).click();
      const chip = page.getByTestId("session-pr");
      await chip.waitFor();
      assert.equal((await chip.innerText()).trim(), "#9 merged");
      assert.equal(await chip.getAttribute("href"), "https://github.com/team/demo/pull/9");
    });

  },
});

// An issue's "Attach a file" through the desktop route (fake_core.js with
// fake_issue_attachment_picks.js): the desktop's open-file dialog picks the
// file, whatever its size, and the core is sent its path; the attachment it
// answers joins the list, a cancelled dialog sends nothing and a refusal is
// shown in the tracker's words. With `--route web` over the page's websocket
// (fake_web_route.js) the browser's file input picks it instead, and a file
// too large to send as bytes is refused before anything is sent.
//   node issue_attachment_picks_test.mjs --dist <folder> --out <folder> --modules <node_modules> [--route web]
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const web = process.argv[process.argv.indexOf("--route") + 1] === "web";

await runDesktopRoute({
  profilePrefix: "quaverlin-issue-attachment-picks-",
  scripts: [...(web ? ["fake_web_route.js"] : []), "fake_held_answers.js", "fake_issue_attachment_picks.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeIssuePicks.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const choose = (path) => page.evaluate((p) => (window.__fakeIssuePicks.chosen = p), path);
    const detail = page.getByTestId("issue-detail");
    const panel = detail.getByTestId("issue-attachments");
    const add = panel.getByTestId("issue-attachment-add");

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("issue-open").filter({ hasText: "Broken footer" }).click();
    await panel.getByTestId("issue-attachment").filter({ hasText: "old-screenshot.png" }).waitFor();

    if (web) {
      await step("over the web remote the browser's file input picks the file, and one too large for bytes is refused", async () => {
        assert.equal(await panel.locator('input[name="issue-attachment-file"]').count(), 1);
        await panel.locator('input[name="issue-attachment-file"]').setInputFiles({
          name: "screen.mp4",
          mimeType: "video/mp4",
          buffer: Buffer.alloc(12 * 1024 * 1024, 7),
        });
        await panel.getByRole("alert").filter({ hasText: "screen.mp4 is larger than 10.0 MB; attach a smaller file." }).waitFor();
        assert.deepEqual(await calls("plugin:dialog|open"), []);
        assert.deepEqual(await calls("upload_issue_attachment_from_path"), []);
        assert.deepEqual(await calls("upload_issue_attachment"), []);
      });
      return;
    }

    await step("on the desktop the open-file dialog picks the file, and its path goes to the core", async () => {
      assert.equal(await panel.locator('input[type="file"]').count(), 0, "no browser file input on the desktop");
      assert.equal((await add.innerText()).trim(), "Attach a file");
      await choose("/home/me/videos/Screen Recording.mp4");
      await page.evaluate(() => window.__fakeIssuePicks.hold.add("upload_issue_attachment_from_path"));
      await add.click();
      await page.waitForFunction(() => window.__fakeIssuePicks.waiting.length === 1);
      assert.deepEqual(await calls("plugin:dialog|open"), [{ options: { title: "Attach a file", multiple: false } }]);
      assert.deepEqual(await calls("upload_issue_attachment_from_path"), [
        { projectId: "p1", issueId: "7", filePath: "/home/me/videos/Screen Recording.mp4" },
      ]);
      await add.filter({ hasText: "Working…" }).waitFor();
      assert.equal(await add.isDisabled(), true);
      await page.evaluate(() => {
        window.__fakeIssuePicks.hold.clear();
        window.__fakeIssuePicks.release();
      });
      await panel.getByTestId("issue-attachment").filter({ hasText: "Screen Recording.mp4" }).filter({ hasText: "30.0 MB" }).waitFor();
      assert.equal(await panel.getByTestId("issue-attachment").count(), 2);
      assert.equal(await add.isDisabled(), false);
      assert.deepEqual(await calls("upload_issue_attachment"), [], "nothing travels as bytes");
      await shots("issue-attachment-picked");
    });

    await step("a cancelled dialog sends nothing", async () => {
      await choose(null);
      await add.click();
      await page.waitForFunction(() => window.__fakeIssuePicks.calls.filter((c) => c.name === "plugin:dialog|open").length === 2);
      await add.filter({ hasText: "Attach a file" }).waitFor();
      assert.equal((await calls("upload_issue_attachment_from_path")).length, 1);
      assert.equal(await panel.getByRole("alert").count(), 0);
    });

    await step("a file the tracker refuses is named in its words and joins nothing", async () => {
      await choose("/home/me/locked.bin");
      await add.click();
      await panel.getByRole("alert").filter({ hasText: "Jira API error (403 Forbidden): You do not have permission to attach files." }).waitFor();
      assert.equal(await panel.getByTestId("issue-attachment").count(), 2);
      assert.deepEqual((await calls("upload_issue_attachment_from_path")).at(-1), { projectId: "p1", issueId: "7", filePath: "/home/me/locked.bin" });
    });
  },
});

// A release that only tags, through the desktop route with the stand-in
// bridge (fake_core.js with fake_release.js): its tag is checked before the
// branch goes to origin, and a tag the core refuses stops the release there,
// with the core's words; one it takes is checked, then the branch and the
// tag go out, in that order.
//   node release_tag_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-release-tag-",
  scripts: ["fake_release.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = () => page.evaluate(() => window.__fakeRelease.calls.map((c) => c.name));
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("project-release").click();
    const dialog = page.getByTestId("release-dialog");
    await dialog.getByTestId("release-no-files").waitFor();

    await step("a tag the core refuses stops the release before the branch goes to origin", async () => {
      const refusal = "'Release 2.0' is not a name git takes for a tag (no spaces, '..', '~', '^', ':', '?', '*', '[' or '\\')";
      await page.evaluate((r) => (window.__fakeRelease.refusal = r), refusal);
      await dialog.getByTestId("release-tag").fill("Release 2.0");
      await dialog.getByTestId("release-submit").click();
      await dialog.locator(".error-line", { hasText: refusal }).waitFor();
      assert.deepEqual(await calls(), ["git_check_release_tag"]);
      assert.deepEqual(await page.evaluate(() => window.__fakeRelease.calls[0].args), {
        path: "/work/demo",
        tagName: "Release 2.0",
        branch: "main",
      });
      await shots("release-tag-refused");
    });

    await step("a tag the core takes is checked, then the branch and the tag go to origin", async () => {
      await page.evaluate(() => {
        window.__fakeRelease.refusal = null;
        window.__fakeRelease.calls.length = 0;
      });
      await dialog.getByTestId("release-tag").fill("v2.0");
      await dialog.getByTestId("release-submit").click();
      await dialog.getByTestId("release-done").getByText("The tag v2.0 marks main's tip").waitFor();
      assert.deepEqual(await calls(), ["git_check_release_tag", "push_project_branch", "git_create_tag"]);
    });
  },
});

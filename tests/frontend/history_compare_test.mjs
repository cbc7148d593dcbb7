// History's Compare through the desktop route, with a stand-in of the
// shell's bridge (fake_core.js with fake_history_compare.js): a binary
// file's change shows as a binary file, neither as git's notice drawn as a
// line of the file nor as no change; a text file's shows its lines; the
// semantic view of a file too large to diff says so, with its size.
//   node history_compare_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-history-compare-",
  scripts: ["fake_history_compare.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const viewer = page.getByTestId("history-viewer");
    const diff = viewer.getByTestId("history-file-diff");
    const compare = async (file) => {
      await viewer.locator('input[name="compare-file"]').fill(file);
      await viewer.getByTestId("compare-submit").click();
    };

    await step("the project's history compares main with HEAD", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).first().click();
      await page.getByTestId("project-history").click();
      await viewer.getByRole("tab", { name: "Compare" }).click();
      await viewer.locator('select[name="compare-base"] option', { hasText: "main" }).waitFor({ state: "attached" });
      await viewer.locator('select[name="compare-base"]').selectOption("main");
      await viewer.locator('select[name="compare-head"]').selectOption("HEAD");
    });

    await step("a text file's change shows its lines", async () => {
      await compare("notes.txt");
      await diff.locator(".diff-line.add", { hasText: "a new line" }).waitFor();
    });

    await step("a binary file's change shows as a binary file", async () => {
      await compare("logo.png");
      await diff.getByText("logo.png is a binary file.").waitFor();
      assert.equal(await diff.locator(".diff-line").count(), 0, "git's notice is no line of the file");
      assert.equal(await diff.getByText("No textual change.").count(), 0);
      await shots("40-history-compare-binary");
    });

    await step("the semantic view of a file too large to diff says so, as the Changes pane does", async () => {
      await compare("dump.sql");
      await diff.locator(".diff-line.add", { hasText: "row zero" }).waitFor();
      await diff.getByRole("radio", { name: "Semantic" }).click();
      await diff.getByTestId("diff-too-large").filter({ hasText: "dump.sql is too large to diff here: 17.0 MiB, past the 16.0 MiB a diff shows." }).waitFor();
      assert.equal(await diff.locator(".error-line").count(), 0);
    });
  },
});

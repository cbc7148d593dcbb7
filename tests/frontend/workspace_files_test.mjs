// A session's worktree browsed from the Files view beside its changes,
// through the desktop route with the stand-in bridge (fake_core.js with
// fake_workspace_files.js, which holds chosen answers and lets them go in the
// order a test asks), or with `--route web` over the page's websocket as the
// web remote answers (fake_web_route.js): the list narrows as the filter is
// typed and draws at most its first rows; a text file shows its content, a
// name with a '%' goes back in the exact form it was listed in, a binary file
// says so with its size, an image shows as the image; answers that come late
// (another session's list, a file chosen before) are not shown under what
// is chosen now; the list follows the session's events, and the changes
// behind the Files view are read only once it is left. On the desktop, Open in
// editor from a change's diff names a file that is not UTF-8 by its exact name.
//   node workspace_files_test.mjs --dist <folder> --out <folder> --modules <node_modules> [--route web]
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const web = process.argv[process.argv.indexOf("--route") + 1] === "web";
const prefix = web ? "workspace-files-web" : "workspace-files";

await runDesktopRoute({
  profilePrefix: `quaverlin-${prefix}-`,
  scripts: [...(web ? ["fake_web_route.js"] : []), "fake_held_answers.js", "fake_workspace_files.js", "fake_core.js"],
  body: async ({ page, step: anyStep, shots }) => {
    const alpha = "w1-0000-4000-8000-00000000file";
    const beta = "w2-0000-4000-8000-00000000file";
    const calls = (name) => page.evaluate((n) => window.__workspaceFiles.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const hold = (name) => page.evaluate((n) => window.__workspaceFiles.hold.add(n), name);
    const waiting = (count) => page.waitForFunction((n) => window.__workspaceFiles.waiting.length === n, count);
    // Until the page has done all it does with what it was just given.
    const settle = () => page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
    const release = async (i) => {
      await page.evaluate((n) => window.__workspaceFiles.release(n), i);
      await settle();
    };
    // Each step ends with nothing held, whatever became of it.
    const step = (name, run) =>
      anyStep(name, async () => {
        try {
          await run();
        } finally {
          await page.evaluate(() => {
            window.__workspaceFiles.hold.clear();
            while (window.__workspaceFiles.waiting.length) window.__workspaceFiles.release(0);
          });
          await settle();
        }
      });
    const view = page.getByTestId("workspace-files");
    const rows = view.getByTestId("workspace-file");
    const filter = view.getByTestId("workspace-files-filter");
    const file = view.getByTestId("workspace-file-view");
    const content = file.getByTestId("workspace-file-content");
    const facts = file.getByTestId("workspace-file-facts");
    const shownPaths = () => rows.allInnerTexts();
    const openSession = async (title) => {
      await page.getByTestId("session-row").filter({ hasText: title }).click();
      await page.locator(".session-title", { hasText: title }).waitFor();
    };
    const openFiles = async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes", exact: true }).click();
      await page.getByTestId("changes-view-files").click();
      await view.waitFor();
    };
    const pick = async (words, path) => {
      await filter.fill(words);
      await rows.filter({ hasText: path }).click();
      await file.locator(".file-diff-head", { hasText: path }).waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("Files beside Changes lists the worktree's files, draws at most 2000 rows and says how many more the filter hides", async () => {
      await openSession("alpha");
      await openFiles();
      await view.getByTestId("workspace-files-more").waitFor();
      assert.equal(await rows.count(), 2000);
      assert.equal(await view.getByTestId("workspace-files-more").innerText(), "505 more — refine the filter");
      assert.deepEqual(await calls("list_workspace_files"), [{ sessionId: alpha }]);
      await filter.fill("file-02");
      await rows.first().waitFor();
      assert.equal(await rows.count(), 100);
      assert.equal(await view.getByTestId("workspace-files-more").count(), 0);
      await filter.fill("no such file");
      await view.getByText("No file matches the filter.").waitFor();
    });

    await step("a text file chosen from the filtered list shows its size and its content, read-only in numbered lines", async () => {
      await pick("main ts", "src/main.ts");
      assert.deepEqual(await shownPaths(), ["src/main.ts"]);
      await content.getByText("export function main(): void {").waitFor();
      assert.equal(await facts.innerText(), "117 B");
      assert.equal(await content.getAttribute("data-lines"), "6");
      assert.equal(await content.locator(".diff-line").nth(3).locator(".ln").innerText(), "4");
      assert.equal(await content.locator(".tok-kw", { hasText: "export" }).count(), 1);
      assert.equal(await file.locator("textarea, input").count(), 0);
      assert.deepEqual((await calls("get_workspace_file_content")).at(-1), { sessionId: alpha, filePath: "src/main.ts" });
      await shots(`${prefix}-text`);

      await pick("100%", "docs/100%.txt");
      await content.getByText("a hundred percent").waitFor();
      assert.deepEqual((await calls("get_workspace_file_info")).at(-1), { sessionId: alpha, filePath: "docs/100%25.txt" });
    });

    await step("a binary file says it is binary and its size, and its content is not read", async () => {
      const before = (await calls("get_workspace_file_content")).length;
      await pick("blob", "data/blob.bin");
      await facts.waitFor();
      assert.equal(await facts.innerText(), "binary · 68.4 KB");
      await file.getByText("A binary file of 68.4 KB.").waitFor();
      assert.equal(await content.count(), 0);
      assert.equal((await calls("get_workspace_file_content")).length, before);
    });

    await step("an image is shown as the image, read as base64", async () => {
      await pick("logo", "assets/logo.png");
      const img = file.locator("img.workspace-image");
      await img.waitFor();
      assert.match(await facts.innerText(), /^binary · \d+ B$/);
      await page.waitForFunction(() => document.querySelector("img.workspace-image")?.naturalWidth === 48);
      assert.match(await img.getAttribute("src"), /^data:image\/png;base64,iVBOR/);
      assert.deepEqual((await calls("get_workspace_file_content")).at(-1), { sessionId: alpha, filePath: "assets/logo.png", binary: true });
      await shots(`${prefix}-image`);
    });

    await step("the filter and the keyboard: down from the filter to the first row, Enter opens it", async () => {
      await filter.fill("readme");
      await rows.first().waitFor();
      await filter.press("ArrowDown");
      await page.waitForFunction(() => document.activeElement?.matches('[data-testid="workspace-file"]'));
      await page.keyboard.press("Enter");
      await content.getByText("Hello from alpha.").waitFor();
    });

    await step("a file chosen before whose answer comes late is not shown under the one chosen since", async () => {
      // The two files whose names hold an "m".
      await filter.fill("m");
      await rows.filter({ hasText: "src/main.ts" }).click();
      await content.getByText("export function main").waitFor();
      await hold("get_workspace_file_content");
      await rows.filter({ hasText: "README.md" }).click();
      await waiting(1);
      // While the next file is read, nothing of the one before shows under its name.
      assert.equal(await file.locator(".file-diff-head .mono").innerText(), "README.md");
      assert.equal(await content.count(), 0);
      await rows.filter({ hasText: "src/main.ts" }).click();
      await waiting(2);
      await rows.filter({ hasText: "README.md" }).click();
      await waiting(3);
      await release(2);
      await content.getByText("Hello from alpha.").waitFor();
      await release(1);
      await release(0);
      assert.equal(await content.getByText("export function main").count(), 0);
      assert.equal(await content.getByText("Hello from alpha.").count(), 1);
      assert.equal(await file.locator(".file-diff-head .mono").innerText(), "README.md");
    });

    await step("another session's list that comes late is not shown under the session opened since", async () => {
      await hold("list_workspace_files");
      await openSession("beta");
      await waiting(1);
      await openSession("alpha");
      await view.waitFor();
      await waiting(2);
      await openSession("beta");
      await view.waitFor();
      await waiting(3);
      await release(2);
      await rows.filter({ hasText: "BETA.md" }).waitFor();
      await release(0);
      await release(0);
      assert.deepEqual(await shownPaths(), ["BETA.md", "lib/beta.py"]);
      assert.equal(await file.count(), 0);
      await pick("beta", "lib/beta.py");
      await content.getByText("return 'beta'").waitFor();
      assert.deepEqual((await calls("get_workspace_file_content")).at(-1), { sessionId: beta, filePath: "lib/beta.py" });
    });

    await step("a change in the worktree lists its files again and reads the chosen file again", async () => {
      await page.evaluate((id) => {
        window.__workspaceFiles.trees[id]["NEW.md"] = "new\n";
        window.__workspaceFiles.trees[id]["lib/beta.py"] = "def beta():\n    return 'beta, changed'\n";
        window.__fakeCore.emit("session:workspace_changed", { sessionId: id });
      }, beta);
      await filter.fill("");
      await rows.filter({ hasText: "NEW.md" }).waitFor();
      await content.getByText("return 'beta, changed'").waitFor();
      // Another session's change reads nothing here again.
      const listed = (await calls("list_workspace_files")).length;
      await page.evaluate((id) => window.__fakeCore.emit("session:workspace_changed", { sessionId: id }), alpha);
      await settle();
      assert.equal((await calls("list_workspace_files")).length, listed);
    });

    await step("behind the Files view the changes are not read on the session's events; back, they are read once", async () => {
      const changes = async () => (await calls("get_workspace_changes")).length;
      const before = await changes();
      // Two changes, each heard by the list in front.
      for (let i = 0; i < 2; i++) {
        const listed = (await calls("list_workspace_files")).length;
        await page.evaluate((id) => window.__fakeCore.emit("session:workspace_changed", { sessionId: id }), beta);
        await page.waitForFunction((n) => window.__workspaceFiles.calls.filter((c) => c.name === "list_workspace_files").length > n, listed);
        await settle();
      }
      assert.equal(await changes(), before);
      await page.getByTestId("changes-view-changes").click();
      await page.locator('section.pane[aria-label="Changes"]').waitFor();
      await page.waitForFunction((n) => window.__workspaceFiles.calls.filter((c) => c.name === "get_workspace_changes").length === n, before + 1);
      await settle();
      assert.equal(await changes(), before + 1);
      // Away and back with nothing changed meanwhile reads nothing again.
      await page.getByTestId("changes-view-files").click();
      await view.waitFor();
      await page.getByTestId("changes-view-changes").click();
      await page.locator('section.pane[aria-label="Changes"]').waitFor();
      await settle();
      assert.equal(await changes(), before + 1);
      // Shown, the changes follow the session's events again.
      await page.evaluate((id) => window.__fakeCore.emit("session:workspace_changed", { sessionId: id }), beta);
      await page.waitForFunction((n) => window.__workspaceFiles.calls.filter((c) => c.name === "get_workspace_changes").length === n, before + 2);
      await page.getByTestId("changes-view-files").click();
      await view.waitFor();
    });

    await step("on a phone the Files view is the Changes tab's, and Changes is one click back", async () => {
      await page.setViewportSize({ width: 390, height: 800 });
      await page.locator(".phone-tabs").getByRole("tab", { name: "Changes" }).click();
      await view.waitFor();
      await shots(`${prefix}-phone`);
      await page.getByTestId("changes-view-changes").click();
      await page.locator('section.pane[aria-label="Changes"]').waitFor();
      await page.setViewportSize({ width: 1280, height: 800 });
    });

    // Only the desktop window starts an editor.
    if (!web) {
      await step("Open in editor from a diff names the file by its exact name, as the diff reads it", async () => {
        await openSession("alpha");
        const row = page.locator(".change-row", { hasText: "caf\uFFFD.txt" });
        await row.click();
        const line = page.getByTestId("diff").locator(".diff-line.add", { hasText: "un caf\u00E9 noir" });
        await line.getByTestId("open-at-line").click();
        await page.waitForFunction(() => window.__fakeCore.opened.length > 0);
        assert.deepEqual((await page.evaluate(() => window.__fakeCore.opened)).at(-1), { path: "/work/demo-alpha", file: "caf%E9.txt", line: 1 });
        await row.click();
      });
    }
  },
});

// Files attached to the texts of a pull request and of an issue through the
// desktop route, with the stand-in bridge (fake_core.js with
// fake_text_attachments.js): a file pasted or dropped into a pull request's
// description is uploaded for the pull request, one upload per file sent side
// by side, and its link goes in at the cursor; a pasted text stays text; a
// file too large to send as bytes says how to attach it instead; "Attach
// files" opens the desktop's open-file dialog (several files, the Images,
// Videos and Documents groups) and sends the chosen paths one after another,
// a refused one named with the core's reason; an issue's new description and
// its comment take files the same way, for the issue; nothing is sent while
// an upload for its text runs, and no upload starts while it is sent; another
// issue opened shows neither the last one's draft nor its late answer.
//   node text_attachments_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-text-attachments-",
  scripts: ["fake_held_answers.js", "fake_text_attachments.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = (name) => page.evaluate((n) => window.__fakeAttachments.calls.filter((c) => c.name === n).map((c) => c.args), name);
    const waiting = () => page.evaluate(() => window.__fakeAttachments.waiting.map((w) => w.name));
    const hold = (name) => page.evaluate((n) => window.__fakeAttachments.hold.add(n), name);
    const unhold = (name) => page.evaluate((n) => window.__fakeAttachments.hold.delete(n), name);
    const release = (i = 0) => page.evaluate((at) => window.__fakeAttachments.release(at), i);
    const choose = (paths) => page.evaluate((p) => (window.__fakeAttachments.chosen = p), paths);
    const waitCalls = (name, count) =>
      page.waitForFunction(([n, c]) => window.__fakeAttachments.calls.filter((x) => x.name === n).length >= c, [name, count]);
    // A paste or a drop on `area` carrying `text`, or files ({name, type, size}),
    // the cursor first put at `at` (the end when not given).
    const fire = (area, kind, what) =>
      area.evaluate(
        (el, [kind, what]) => {
          el.focus();
          const at = what.at ?? el.value.length;
          el.setSelectionRange(at, at);
          const data = new DataTransfer();
          if (what.text !== undefined) data.setData("text/plain", what.text);
          for (const f of what.files ?? []) {
            const bytes = new Uint8Array(f.size ?? 4);
            bytes.set([0x89, 0x50, 0x4e, 0x47].slice(0, bytes.length));
            data.items.add(new File([bytes], f.name, f.type ? { type: f.type } : {}));
          }
          const event =
            kind === "paste"
              ? new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true })
              : new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
          el.dispatchEvent(event);
        },
        [kind, what],
      );
    // Waits (as long as a step does) for `area` to hold `text`.
    const valueHas = (area, text) =>
      area.evaluate(
        (el, t) =>
          new Promise((done, no) => {
            const until = Date.now() + 10000;
            const check = () =>
              el.value.includes(t) ? done(true) : Date.now() > until ? no(new Error(`no "${t}" in: ${el.value}`)) : setTimeout(check, 20);
            check();
          }),
        text,
      );

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.getByTestId("create-session").click();
    await page.locator(".session-view").waitFor();
    const dialog = page.getByRole("dialog", { name: "Open a pull request" });
    const description = dialog.getByTestId("pr-description");

    await step("the pull request's description offers to attach files", async () => {
      await page.getByTestId("open-pr").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="pr-description"]')?.value.startsWith("## Changes"));
      assert.equal((await dialog.getByTestId("pr-description-attach-add").innerText()).trim(), "Attach files");
      await dialog.getByTestId("pr-description-attach").filter({ hasText: "or drop or paste them into the text" }).waitFor();
    });

    await step("a pasted image is uploaded for the pull request and its link goes in at the cursor", async () => {
      await fire(description, "paste", { at: "## Changes".length, files: [{ name: "screenshot.png", type: "image/png", size: 6 }] });
      await valueHas(description, "![screenshot.png]");
      assert.equal(await description.inputValue(), "## Changes\n\n![screenshot.png](https://files.example/1/screenshot.png)\n\n- Add the login page");
      const [sent] = await calls("upload_attachment");
      assert.deepEqual(
        { projectId: sent.projectId, fileName: sent.fileName, contentType: sent.contentType, context: sent.context },
        { projectId: "p1", fileName: "screenshot.png", contentType: "image/png", context: "pull_request" },
      );
      assert.deepEqual([...Buffer.from(sent.data, "base64")], [0x89, 0x50, 0x4e, 0x47, 0, 0]);
      // The cursor stands after the link: the next one goes below it.
      assert.equal(await description.evaluate((el) => el.selectionStart), "## Changes\n\n![screenshot.png](https://files.example/1/screenshot.png)".length);
    });

    await step("a pasted text stays text", async () => {
      await fire(description, "paste", { text: "just words" });
      assert.equal((await calls("upload_attachment")).length, 1, "nothing was uploaded");
    });

    await step("dropped files are uploaded side by side, each link in as its answer comes", async () => {
      await hold("upload_attachment");
      await fire(description, "drop", { files: [{ name: "a.png", type: "image/png" }, { name: "b.pdf", type: "application/pdf" }] });
      // Both are sent before either is answered.
      await waitCalls("upload_attachment", 3);
      assert.deepEqual(await waiting(), ["upload_attachment", "upload_attachment"]);
      assert.deepEqual((await calls("upload_attachment")).slice(1).map((c) => [c.fileName, c.contentType, c.context]), [
        ["a.png", "image/png", "pull_request"],
        ["b.pdf", "application/pdf", "pull_request"],
      ]);
      await dialog.getByTestId("pr-description-attach-add").filter({ hasText: "Uploading 2 files…" }).waitFor();
      // Nothing opens before the links are in the description.
      const submit = dialog.getByTestId("pr-submit");
      assert.equal(await submit.isDisabled(), true);
      assert.equal((await submit.innerText()).trim(), "Uploading…");
      await release(1);
      await valueHas(description, "[b.pdf]");
      await release(0);
      await valueHas(description, "![a.png]");
      await unhold("upload_attachment");
      assert.match(await description.inputValue(), /- Add the login page\n\n\[b\.pdf\]\(https:\/\/files\.example\/2\/b\.pdf\)\n\n!\[a\.png\]\(https:\/\/files\.example\/3\/a\.png\)$/);
      await dialog.getByTestId("pr-description-attach-add").filter({ hasText: "Attach files" }).waitFor();
    });

    await step("a file too large to send as bytes is refused before it is sent, saying how to attach it", async () => {
      await fire(description, "drop", { files: [{ name: "screen.mp4", type: "video/mp4", size: 10 * 1024 * 1024 + 1 }] });
      await dialog
        .getByTestId("pr-description-attach")
        .getByRole("alert")
        .filter({ hasText: "screen.mp4 is larger than 10.0 MB; attach it with “Attach files”, which sends it from the disk." })
        .waitFor();
      assert.equal((await calls("upload_attachment")).length, 3);
    });

    await step("Attach files opens the open-file dialog and sends the chosen paths one after another", async () => {
      await choose(["/home/me/Screen.PNG", "/home/me/build.log", "/home/me/notes.docx"]);
      await hold("upload_attachment_from_path");
      await dialog.getByTestId("pr-description-attach-add").click();
      await waitCalls("upload_attachment_from_path", 1);
      const [asked] = await calls("plugin:dialog|open");
      assert.deepEqual(asked, {
        options: {
          title: "Attach files",
          multiple: true,
          filters: [
            { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] },
            { name: "Videos", extensions: ["mp4", "webm", "mov"] },
            { name: "Documents", extensions: ["pdf", "txt", "md", "csv", "log"] },
          ],
        },
      });
      // The next one is sent once the first is answered.
      assert.equal((await calls("upload_attachment_from_path")).length, 1);
      await release();
      await waitCalls("upload_attachment_from_path", 2);
      await valueHas(description, "![Screen.PNG]");
      await unhold("upload_attachment_from_path");
      await release();
      await valueHas(description, "[build.log]");
      await dialog.getByTestId("pr-description-attach").getByRole("alert").filter({ hasText: "notes.docx: Unsupported file type: docx" }).waitFor();
      assert.deepEqual(await calls("upload_attachment_from_path"), [
        { projectId: "p1", filePath: "/home/me/Screen.PNG", context: "pull_request" },
        { projectId: "p1", filePath: "/home/me/build.log", context: "pull_request" },
        { projectId: "p1", filePath: "/home/me/notes.docx", context: "pull_request" },
      ]);
      await shots("pull-request-attachments");
    });

    await step("a cancelled dialog sends nothing", async () => {
      await choose(null);
      await dialog.getByTestId("pr-description-attach-add").click();
      await page.waitForFunction(() => window.__fakeAttachments.calls.filter((c) => c.name === "plugin:dialog|open").length === 2);
      await dialog.getByTestId("pr-description-attach-add").filter({ hasText: "Attach files" }).waitFor();
      assert.equal((await calls("upload_attachment_from_path")).length, 3);
      assert.equal(await dialog.getByTestId("pr-description-attach").getByRole("alert").count(), 0, "the last failure is cleared");
    });

    await step("the pull request opens with the links in its description", async () => {
      await dialog.getByTestId("pr-submit").click();
      await dialog.getByTestId("pr-created").waitFor();
      const [request] = await calls("create_pull_request");
      assert.match(request.description, /!\[screenshot\.png\]\(https:\/\/files\.example\/1\/screenshot\.png\)/);
      assert.match(request.description, /\[build\.log\]\(https:\/\/files\.example\/5\/build\.log\)$/);
      await dialog.getByRole("button", { name: "Close" }).last().click();
      await dialog.waitFor({ state: "detached" });
    });

    await step("an issue's comment takes pasted files and chosen ones, for the issue", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("issue-open").filter({ hasText: "Broken footer" }).click();
      const detail = page.getByTestId("issue-detail");
      const comment = detail.locator('textarea[name="issue-comment"]');
      await comment.fill("See this");
      await fire(comment, "paste", { files: [{ name: "image.png", type: "image/png" }] });
      await valueHas(comment, "![image.png]");
      assert.deepEqual((await calls("upload_attachment")).slice(-1).map((c) => [c.fileName, c.context]), [["image.png", "issue"]]);
      await choose(["/home/me/trace.txt"]);
      await detail.getByTestId("comment-attach-add").click();
      await valueHas(comment, "[trace.txt]");
      assert.deepEqual((await calls("upload_attachment_from_path")).at(-1), { projectId: "p1", filePath: "/home/me/trace.txt", context: "issue" });
      await detail.getByTestId("issue-comment-send").click();
      await detail.getByTestId("issue-comment").filter({ hasText: "trace.txt" }).waitFor();
      assert.match((await calls("add_issue_comment"))[0].body, /^See this\n\n!\[image\.png\]\(https:\/\/files\.example\/\d+\/image\.png\)\n\n\[trace\.txt\]\(https:\/\/files\.example\/\d+\/trace\.txt\)$/);
      await shots("issue-comment-attachments");
    });

    await step("a comment waits for its uploads, and no upload starts while it is sent", async () => {
      const detail = page.getByTestId("issue-detail");
      const comment = detail.locator('textarea[name="issue-comment"]');
      const send = detail.getByTestId("issue-comment-send");
      await comment.fill("Also");
      await hold("upload_attachment");
      await fire(comment, "paste", { files: [{ name: "more.png", type: "image/png" }] });
      await page.waitForFunction(() => window.__fakeAttachments.waiting.length === 1);
      await send.filter({ hasText: "Uploading…" }).waitFor();
      assert.equal(await send.isDisabled(), true);
      await release();
      await unhold("upload_attachment");
      await valueHas(comment, "![more.png]");
      await hold("add_issue_comment");
      await send.click();
      await page.waitForFunction(() => window.__fakeAttachments.waiting.length === 1);
      const uploads = (await calls("upload_attachment")).length;
      await fire(comment, "paste", { files: [{ name: "late.png", type: "image/png" }] });
      await detail.getByTestId("comment-attach").getByRole("alert").filter({ hasText: "The text is being sent; attach the files once it is." }).waitFor();
      assert.equal((await calls("upload_attachment")).length, uploads);
      await release();
      await unhold("add_issue_comment");
      // The comment shows as Markdown: the image stands in it by its name.
      await detail.getByTestId("issue-comment").locator('img[alt="more.png"]').waitFor();
      assert.match((await calls("add_issue_comment")).at(-1).body, /^Also\n\n!\[more\.png\]\(https:\/\/files\.example\/\d+\/more\.png\)$/);
      assert.equal(await comment.inputValue(), "");
    });

    await step("another issue opened shows nothing of the last one: not its draft, nor its late answer", async () => {
      const detail = page.getByTestId("issue-detail");
      const comment = detail.locator('textarea[name="issue-comment"]');
      await comment.fill("A draft for #7");
      await hold("update_issue");
      await detail.getByTestId("issue-toggle").click();
      await page.waitForFunction(() => window.__fakeAttachments.waiting.length === 1);
      await page.getByTestId("issue-open").filter({ hasText: "Slow search" }).click();
      await detail.locator("h3", { hasText: "#9 Slow search" }).waitFor();
      assert.equal(await comment.inputValue(), "");
      assert.equal(await detail.getByTestId("issue-comment-send").isDisabled(), true);
      await release();
      await unhold("update_issue");
      // The answer for #7 is not shown under #9, whose own controls stay its own.
      await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
      assert.equal((await detail.locator("h3").innerText()).trim(), "#9 Slow search");
      assert.equal((await detail.getByTestId("issue-toggle").innerText()).trim(), "Close issue");
      assert.equal(await detail.getByTestId("issue-toggle").isDisabled(), false);
      await comment.fill("For #9");
      await detail.getByTestId("issue-comment-send").click();
      await detail.getByTestId("issue-comment").filter({ hasText: "For #9" }).waitFor();
      assert.deepEqual((await calls("add_issue_comment")).at(-1), { projectId: "p1", issueId: "9", body: "For #9" });
    });

    await step("a new issue's description takes dropped files for the issue", async () => {
      await page.getByTestId("issue-new").click();
      const form = page.getByRole("dialog", { name: "New issue" });
      await form.locator('input[name="issue-title"]').fill("Footer overlaps");
      const text = form.locator('textarea[name="issue-description"]');
      await text.fill("Look:");
      await fire(text, "drop", { files: [{ name: "footer.png", type: "image/png" }] });
      await valueHas(text, "![footer.png]");
      assert.deepEqual((await calls("upload_attachment")).slice(-1).map((c) => [c.fileName, c.context]), [["footer.png", "issue"]]);
      await form.getByTestId("issue-description-attach-add").waitFor();
      await page.getByTestId("issue-form-submit").click();
      await form.waitFor({ state: "detached" });
      assert.match((await calls("create_issue"))[0].description, /^Look:\n\n!\[footer\.png\]\(https:\/\/files\.example\/\d+\/footer\.png\)$/);
    });

    await step("an answer that comes once its text is gone goes nowhere", async () => {
      await page.getByTestId("issue-new").click();
      const form = page.getByRole("dialog", { name: "New issue" });
      await hold("upload_attachment");
      await fire(form.locator('textarea[name="issue-description"]'), "paste", { files: [{ name: "late.png", type: "image/png" }] });
      await page.waitForFunction(() => window.__fakeAttachments.waiting.length === 1);
      await page.keyboard.press("Escape");
      await form.waitFor({ state: "detached" });
      await release();
      await unhold("upload_attachment");
      await page.getByTestId("issue-new").click();
      assert.equal(await page.getByRole("dialog", { name: "New issue" }).locator('textarea[name="issue-description"]').inputValue(), "");
      await page.keyboard.press("Escape");
    });
  },
});

// An image pasted into an agent's terminal through the desktop route, with a
// stand-in of the shell's bridge (fake_core.js with fake_pasted_image.js):
// the image's bytes go to the core, which answers the path of the file it
// wrote, and the path is pasted as text is, bracketed when the agent asked
// for it; a text paste stays text, and an image over the limit is refused
// with why, before it is sent.
//   node pasted_image_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-pasted-image-",
  scripts: ["fake_pasted_image.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    let id = "";
    // A paste event into the terminal carrying `text`, or an image file of
    // `size` bytes (its first ones a PNG's signature) without text.
    const paste = (what) =>
      page.locator(".xterm textarea").evaluate((area, what) => {
        const data = new DataTransfer();
        if (what.text !== undefined) data.setData("text/plain", what.text);
        if (what.size !== undefined) {
          const bytes = new Uint8Array(what.size);
          bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff]);
          data.items.add(new File([bytes], "screenshot.png", { type: "image/png" }));
        }
        area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, what);
    const sent = () => page.evaluate(() => window.__fakeCore.sent.join(""));

    await step("a new session opens with its agent's terminal, which asks for bracketed pastes", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
      id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => window.__fakeCore.emit(`pty:data:${sessionId}`, Array.from(new TextEncoder().encode("\x1b[?2004hpaste here\r\n"))), id);
      await page.locator(".xterm-rows", { hasText: "paste here" }).waitFor();
      await page.evaluate(() => (window.__fakeCore.sent = []));
    });

    await step("a pasted image goes to the core as bytes and its file's path is pasted", async () => {
      await paste({ size: 16 });
      const path = `/data/pasted-images/${id}/quaverlin-paste-1.png`;
      await page.waitForFunction((path) => window.__fakeCore.sent.join("").includes(path), path);
      assert.equal(await sent(), `\x1b[200~${path}\x1b[201~`);
      const calls = await page.evaluate(() => window.__fakeCore.pastedImages);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].sessionId, id);
      assert.equal(calls[0].mimeType, "image/png");
      // As base64 text: the bridge carries JSON, where an array would take a value per byte.
      assert.equal(typeof calls[0].data, "string");
      assert.deepEqual([...Buffer.from(calls[0].data, "base64")],
                       [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0, 0, 0, 0, 0, 0]);
      await page.evaluate(() => (window.__fakeCore.sent = []));
    });

    await step("a text paste stays text", async () => {
      await paste({ text: "just words" });
      await page.waitForFunction(() => window.__fakeCore.sent.join("").includes("words"));
      assert.equal(await sent(), "\x1b[200~just words\x1b[201~");
      assert.equal(await page.evaluate(() => window.__fakeCore.pastedImages.length), 1, "no image was sent");
      await page.evaluate(() => (window.__fakeCore.sent = []));
    });

    await step("an image over the limit is refused with why, and not sent", async () => {
      await paste({ size: 15 * 1024 * 1024 + 1 });
      await page.getByText("The image is too large to paste").waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.pastedImages.length), 1);
      assert.equal(await sent(), "");
      await shots("50-pasted-image-too-large");
    });
  },
});

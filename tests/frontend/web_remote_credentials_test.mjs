// Settings → Web remote switched on for the first time, through the desktop
// route (fake_core.js with fake_web_remote_credentials.js): the empty user
// name and password are drawn (8 and 16 random letters and digits) so that
// the save starts the server; the password shows as dots until asked for;
// credentials the user typed, or drawn before, are kept.
//   node web_remote_credentials_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-web-remote-credentials-",
  scripts: ["fake_web_remote_credentials.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("open-settings").click();
    await page.locator(".settings-sections").getByRole("button", { name: "Web remote" }).click();
    const form = page.getByTestId("settings-form");
    const enabled = form.locator('input[name="web_remote.enabled"]');
    const username = form.locator('input[name="web_remote.username"]');
    const password = form.locator('input[name="web_remote.password"]');
    const show = form.getByTestId("show-web_remote.password");
    const address = form.getByTestId("web-remote-address");
    const saved = () => page.evaluate(() => window.__fakeWebRemoteCredentials.saved.at(-1));
    const save = async () => {
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
    };
    let drawn;

    await step("before it is switched on, the credentials are empty and the password is hidden", async () => {
      await form.getByTestId("web-remote-off").waitFor();
      assert.equal(await username.inputValue(), "");
      assert.equal(await password.inputValue(), "");
      assert.equal(await password.getAttribute("type"), "password");
    });

    await step("switched on, a user name of 8 and a password of 16 letters and digits are drawn", async () => {
      await enabled.check();
      drawn = { username: await username.inputValue(), password: await password.inputValue() };
      assert.match(drawn.username, /^[a-z0-9]{8}$/);
      assert.match(drawn.password, /^[A-Za-z0-9]{16}$/);
      assert.equal(await password.getAttribute("type"), "password");
      await shots("62a-web-remote-credentials-drawn");
    });

    await step("the password shows when asked for, and hides again", async () => {
      await show.click();
      assert.equal(await password.getAttribute("type"), "text");
      assert.equal(await password.inputValue(), drawn.password);
      await show.click();
      assert.equal(await password.getAttribute("type"), "password");
    });

    await step("saved, the server starts with the drawn credentials", async () => {
      await save();
      assert.deepEqual(await saved(), { enabled: true, port: 9800, ...drawn });
      await address.filter({ hasText: "https://192.0.2.7:9800" }).waitFor();
      assert.equal(await form.locator(".error-line").count(), 0);
    });

    await step("switched off and on again, the credentials are kept", async () => {
      await enabled.uncheck();
      await save();
      await form.getByTestId("web-remote-off").waitFor();
      await enabled.check();
      assert.equal(await username.inputValue(), drawn.username);
      assert.equal(await password.inputValue(), drawn.password);
      await save();
      assert.deepEqual(await saved(), { enabled: true, port: 9800, ...drawn });
      await address.waitFor();
    });

    await step("a user name typed is kept, and only the empty password is drawn", async () => {
      await enabled.uncheck();
      await username.fill("me");
      await password.fill("");
      await save();
      await enabled.check();
      assert.equal(await username.inputValue(), "me");
      const again = await password.inputValue();
      assert.match(again, /^[A-Za-z0-9]{16}$/);
      assert.notEqual(again, drawn.password);
      await save();
      assert.deepEqual(await saved(), { enabled: true, port: 9800, username: "me", password: again });
      await address.waitFor();
    });
  },
});

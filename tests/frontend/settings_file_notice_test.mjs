// Settings through the desktop route with a config.yaml that did not read at
// start-up (fake_core.js with fake_settings_file.js): the page says so above
// everything and why; once the file is mended, the save that reads it again
// is refused in the core's words, the notice goes and the form shows the
// file's settings.
//   node settings_file_notice_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-settings-file-notice-",
  scripts: ["fake_settings_file.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("open-settings").click();
    const notice = page.getByTestId("settings-file-unreadable");
    const form = page.getByTestId("settings-form");

    await step("the page says config.yaml does not read, and why", async () => {
      await notice.filter({ hasText: "config.yaml does not read: Failed to parse config file: keybindings.up" }).waitFor();
      assert.match(await notice.innerText(), /runs on the default settings until it is mended/);
      await shots("61a-settings-file-unreadable");
    });

    await step("once mended, a save reads the file again instead of saving the defaults over it", async () => {
      await page.evaluate(() => window.__fakeSettingsFile.mend());
      await form.locator('input[name="appearance.mono_font"]').fill("Iosevka");
      await page.getByTestId("save-settings").click();
      await form.locator(".error-line", { hasText: "its settings were read again: open them again" }).waitFor();
      await notice.waitFor({ state: "detached" });
    });

    await step("opened again, the form shows the mended file", async () => {
      await page.getByRole("tab", { name: "Agents" }).click();
      await page.getByRole("tab", { name: "config.yaml" }).click();
      assert.equal(await form.locator('input[name="appearance.mono_font"]').inputValue(), "Hack");
    });
  },
});

// Settings → Storage through the desktop route, with the stand-in bridge
// (fake_core.js) answering storage as the core does
// (fake_storage_allowed_hosts.js): a provider refused for its link-local
// host passes its connection test once the host is named in the view's
// allowed hosts, with nothing typed anywhere else.
//   node storage_allowed_hosts_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-storage-allowed-hosts-",
  scripts: ["fake_storage_allowed_hosts.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Storage" }).click();
    const row = page.getByTestId("storage-provider-row");
    const hosts = page.getByTestId("storage-allowed-hosts");

    await step("a provider at a link-local host is refused, naming the setting", async () => {
      await row.getByTestId("test-storage-connection").click();
      await row.locator(".error-line", { hasText: "storage_allowed_endpoint_hosts" }).waitFor();
    });

    await step("the allowed hosts are shown and saved in the view", async () => {
      const input = hosts.locator('input[name="storage-allowed-hosts"]');
      await input.waitFor();
      assert.equal(await input.inputValue(), "");
      assert.ok(await hosts.getByTestId("save-storage-allowed-hosts").isDisabled(), "nothing to save before a change");
      await input.fill("printer.local, NAS.local");
      await hosts.getByTestId("save-storage-allowed-hosts").click();
      await hosts.getByRole("status").filter({ hasText: "Saved." }).waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.appSettings.storage_allowed_endpoint_hosts), "printer.local, NAS.local");
      await shots("storage-allowed-hosts");
    });

    await step("the same provider's test then succeeds", async () => {
      await row.getByTestId("test-storage-connection").click();
      await row.getByTestId("storage-test-result").filter({ hasText: "The bucket answers." }).waitFor();
      assert.equal(await row.locator(".error-line").count(), 0);
    });
  },
});

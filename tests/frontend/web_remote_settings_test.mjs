// Settings → Web remote through the desktop route, with the stand-in bridge
// (fake_core.js) and a web remote that follows each save as the core's does
// (fake_web_remote.js): the panel shows the server as it runs, read again
// after each save, not as the settings have it, an address its certificate
// cannot cover is marked as such, a save whose server could not start says
// so, and an emptied number field is not saved.
//   node web_remote_settings_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-web-remote-settings-",
  scripts: ["fake_web_remote.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("open-settings").click();
    await page.locator(".settings-sections").getByRole("button", { name: "Web remote" }).click();
    const form = page.getByTestId("settings-form");
    const off = form.getByText("The web remote is off.");
    const address = form.locator("p", { hasText: "Reach this workspace at" });
    const save = async () => {
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
    };

    await step("switched on in the settings but not running, the web remote shows no address", async () => {
      await off.waitFor();
      assert.equal(await address.count(), 0);
    });

    await step("a save that starts the server shows the address it answers at", async () => {
      await form.locator('input[name="web_remote.port"]').fill("9810");
      await form.locator('input[name="web_remote.password"]').fill("pw");
      await save();
      await address.filter({ hasText: "https://192.0.2.7:9810" }).waitFor();
      await form.getByTestId("web-remote-ca-fingerprint").filter({ hasText: "AB:CD:EF" }).waitFor();
      await shots("60a-web-remote-running");
    });

    await step("an address the certificate cannot cover is marked as such, with what works instead", async () => {
      const warning = form.getByTestId("web-remote-address-uncovered");
      const others = form.getByTestId("web-remote-uncovered-names");
      const restartWith = async (port, uncovered) => {
        await page.evaluate((names) => (window.__fakeWebRemote.uncovered = names), uncovered);
        await form.locator('input[name="web_remote.port"]').fill(port);
        await save();
        await address.filter({ hasText: `https://192.0.2.7:${port}` }).waitFor();
      };

      // The address shown is not covered: a warning beside it, the rest quietly.
      await restartWith("9813", ["192.0.2.7", "devbox.corp.example.com"]);
      await warning.waitFor();
      const said = await warning.innerText();
      assert.match(said, /cannot cover 192\.0\.2\.7/);
      for (const way of ["private address of this machine", "SSH tunnel", "TLS-terminating proxy"]) assert.ok(said.includes(way), way);
      assert.equal(await others.innerText(), "Also not covered by the certificate: devbox.corp.example.com");
      await shots("60d-web-remote-address-uncovered");

      // The address shown is covered: no warning, the names left out still listed.
      await restartWith("9810", ["devbox.corp.example.com"]);
      assert.equal(await warning.count(), 0);
      assert.equal(await others.innerText(), "Not covered by the certificate: devbox.corp.example.com");

      // All covered: neither line.
      await restartWith("9814", []);
      assert.equal(await warning.count(), 0);
      assert.equal(await others.count(), 0);
      await page.evaluate(() => (window.__fakeWebRemote.uncovered = []));
    });

    await step("a save whose server cannot start says so, and no address is shown", async () => {
      await page.evaluate(() => window.__fakeWebRemote.taken.push(9811));
      await form.locator('input[name="web_remote.port"]').fill("9811");
      await save();
      await form.locator(".error-line", { hasText: "the web remote could not start" }).waitFor();
      await off.waitFor();
      assert.equal(await address.count(), 0);
      await shots("60b-web-remote-not-started");
    });

    await step("switched off and saved, the web remote is off", async () => {
      await form.locator('input[name="web_remote.port"]').fill("9810");
      await save();
      await address.waitFor();
      assert.equal(await form.locator(".error-line").count(), 0);
      await form.locator('input[name="web_remote.enabled"]').uncheck();
      await save();
      await off.waitFor();
      assert.equal(await page.evaluate(() => window.__fakeWebRemote.server), null);
    });

    await step("an emptied port is shown as no number and keeps the form from saving", async () => {
      const port = form.locator('input[name="web_remote.port"]');
      const saveButton = page.getByTestId("save-settings");
      const unsaved = form.getByTestId("settings-invalid-unsaved");
      await form.locator('input[name="web_remote.username"]').fill("someone");
      await port.fill("");
      await form.locator(".error-line", { hasText: "Enter a number" }).waitFor();
      assert.equal(await port.getAttribute("aria-invalid"), "true");
      await unsaved.filter({ hasText: "web_remote.port" }).waitFor();
      assert.equal(await saveButton.isDisabled(), true);
      await shots("60c-web-remote-port-emptied");
      // Drawn again, the field still shows it holds no number.
      await page.locator(".settings-sections").getByRole("button", { name: "General" }).click();
      await page.locator(".settings-sections").getByRole("button", { name: "Web remote" }).click();
      assert.equal(await port.inputValue(), "");
      assert.equal(await port.getAttribute("aria-invalid"), "true");
      assert.equal(await saveButton.isDisabled(), true);
      assert.equal(await page.evaluate(() => window.__fakeCore.config.web_remote.port), 9810);

      await port.fill("9812");
      assert.equal(await port.getAttribute("aria-invalid"), null);
      assert.equal(await unsaved.count(), 0);
      await save();
      assert.deepEqual(
        await page.evaluate(() => {
          const { port, username } = window.__fakeCore.config.web_remote;
          return { port, username };
        }),
        { port: 9812, username: "someone" },
      );
    });
  },
});

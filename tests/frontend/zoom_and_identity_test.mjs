// The window's zoom, the preferred shell and a repository's git identity,
// through the desktop route with the stand-in bridge (fake_core.js with
// fake_zoom_and_identity.js): the stored zoom is applied again at start, the
// zoom keys and Settings apply and keep a factor within the shell's range,
// the zoom keys are known to the clash check, the preferred shell is offered
// though the file names none, and a project whose repository has no identity
// says what its commits would carry and takes one.
//   node zoom_and_identity_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-zoom-and-identity-",
  scripts: ["fake_zoom_and_identity.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const fake = (read) => page.evaluate(read);
    const zooms = () => fake(() => window.__zoomAndIdentity.zooms);
    // The factor applied and kept after the `n`th zoom.
    const zoomed = async (n, factor) => {
      await page.waitForFunction((n) => window.__zoomAndIdentity.zooms.length >= n && window.__zoomAndIdentity.written.length >= n - 1, n);
      assert.equal((await zooms())[n - 1], factor);
      assert.deepEqual((await fake(() => window.__zoomAndIdentity.written)).at(-1), { key: "ui_zoom", value: String(factor) });
    };
    const press = (init, target = "body") =>
      page.evaluate(
        ({ init, target }) => document.querySelector(target).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })),
        { init, target },
      );
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("the zoom kept from the last time is applied again at start, and nothing is written for it", async () => {
      await page.waitForFunction(() => window.__zoomAndIdentity.zooms.length === 1);
      assert.deepEqual(await zooms(), [1.25]);
      assert.deepEqual(await fake(() => window.__zoomAndIdentity.written), []);
    });

    await step("the zoom keys step the factor from the one applied, keep it, and stop at the shell's range", async () => {
      await page.keyboard.press("Control+Shift+Equal");
      await zoomed(2, 1.35);
      // Outside the terminal Control alone works too, as in a browser.
      await page.keyboard.press("Control+Minus");
      await zoomed(3, 1.25);
      await page.keyboard.press("Control+0");
      await zoomed(4, 1);
      for (let i = 0; i < 3; i++) await page.keyboard.press("Control+Minus");
      await zoomed(7, 0.75);
      assert.deepEqual((await zooms()).slice(4), [0.9, 0.8, 0.75]);
    });

    await step("in the terminal Control alone with a zoom key stays the program's; the window's chord zooms", async () => {
      await page.evaluate(() => {
        const term = document.createElement("div");
        term.className = "xterm";
        term.innerHTML = '<textarea id="in-terminal"></textarea>';
        document.body.append(term);
      });
      try {
        const before = (await zooms()).length;
        assert.equal(await press({ ctrlKey: true, key: "=", code: "Equal" }, "#in-terminal"), true, "not taken from the terminal");
        assert.equal(await press({ ctrlKey: true, shiftKey: true, key: "+", code: "Equal" }, "#in-terminal"), false);
        await zoomed(before + 1, 0.85);
      } finally {
        await page.evaluate(() => document.querySelector(".xterm")?.remove());
      }
    });

    await step("Settings → Appearance shows the zoom and sets it at once", async () => {
      await page.getByTestId("open-settings").click();
      const control = page.getByTestId("zoom-setting");
      await control.getByTestId("zoom-value").filter({ hasText: "85 %" }).waitFor();
      await control.getByTestId("zoom-in").click();
      await zoomed(9, 0.95);
      await control.getByTestId("zoom-value").filter({ hasText: "95 %" }).waitFor();
      await control.getByTestId("zoom-reset").click();
      await zoomed(10, 1);
      assert.equal(await control.getByTestId("zoom-reset").isDisabled(), true);
      await shots("settings-zoom");
    });

    await step("the preferred shell is offered though the file names none; empty, the login shell runs", async () => {
      const form = page.getByTestId("settings-form");
      const field = form.locator('input[name="appearance.preferred_shell"]');
      await field.waitFor();
      assert.equal(await field.inputValue(), "");
      assert.equal(await field.getAttribute("placeholder"), "the login shell (/bin/bash)");
      assert.equal(await page.getByTestId("save-settings").isDisabled(), true, "an untouched field changes nothing");
      await field.fill("/usr/bin/fish");
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
      assert.equal(await fake(() => window.__fakeCore.config.appearance.preferred_shell), "/usr/bin/fish");
      await field.fill("");
      await page.getByTestId("save-settings").click();
      await page.waitForFunction(() => !("preferred_shell" in window.__fakeCore.config.appearance));
    });

    await step("a chord setting on a zoom key is told as taken", async () => {
      await page.evaluate(() => {
        const state = window.__fakeCore;
        state.config = { ...state.config, keybindings: { modifier_key: "", new_session: "s" } };
        state.emit("settings:portable_config_updated", null);
      });
      await page.locator(".settings-sections").getByRole("button", { name: "Keybindings" }).click();
      const form = page.getByTestId("settings-form");
      await form.locator('input[name="keybindings.new_session"]').fill("-");
      await form.getByTestId("key-clash-new_session").filter({ hasText: "already used by zooming out" }).waitFor();
      assert.equal(await page.getByTestId("save-settings").isDisabled(), true);
      await page.getByRole("button", { name: "Revert" }).click();
    });

    await step("a repository without an identity says its commits would take the placeholder author, and takes one", async () => {
      await page.locator(".settings-sections").getByRole("button", { name: "Repositories" }).click();
      const identity = page.getByTestId("git-identity-demo");
      await identity.getByTestId("git-identity-missing").filter({ hasText: "Quaverlin User <user@quaverlin.invalid>" }).waitFor();
      await shots("settings-git-identity-missing");
      await identity.locator('input[name="git-name-demo"]').fill("Ada Lovelace");
      await identity.locator('input[name="git-email-demo"]').fill("ada@example.com");
      await identity.getByTestId("save-git-identity-demo").click();
      await identity.locator(".ok").waitFor();
      assert.deepEqual(await fake(() => window.__zoomAndIdentity.identities), [{ path: "/work/demo", name: "Ada Lovelace", email: "ada@example.com" }]);
      assert.equal(await identity.getByTestId("git-identity-missing").count(), 0);
      // One value emptied goes along as none: the repository loses it, and the notice says so.
      await identity.locator('input[name="git-email-demo"]').fill("");
      await identity.getByTestId("save-git-identity-demo").click();
      await identity.getByTestId("git-identity-missing").filter({ hasText: "No e-mail address is set" }).waitFor();
      assert.deepEqual((await fake(() => window.__zoomAndIdentity.identities)).at(-1), { path: "/work/demo", name: "Ada Lovelace", email: null });
    });
  },
});

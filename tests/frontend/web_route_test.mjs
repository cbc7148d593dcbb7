// The front end as the web remote serves it, with the stand-in bridge
// (fake_core.js with fake_reached_features.js) answered over the page's
// websocket as the core's web remote answers (fake_web_route.js): views offer
// nothing the web remote refuses (an installed theme to apply, the local
// domains' set-up, a base update's merge program), and call no command only
// the desktop shell knows.
//   node web_route_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-web-route-",
  scripts: ["fake_web_route.js", "fake_reached_features.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const calls = () => page.evaluate(() => [...window.__fakeWebRoute.calls]);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("project-row").first().waitFor();

    await step("the installed themes are shown, the one in use marked, with nothing offered to apply", async () => {
      await page.evaluate(() => {
        const themes = [
          { id: "acme.night-owl/Night-Owl", label: "Night Owl", theme_type: "dark", file_path: "/themes/Night Owl.json" },
          { id: "acme.night-owl/Light-Owl", label: "Light Owl", theme_type: "light", file_path: "/themes/Light Owl.json" },
        ];
        Object.assign(window.__fakeCore.config.appearance, {
          installed_themes: [{ extension_id: "acme.night-owl", name: "Night Owl", publisher: "acme", version: "2.0.0", themes }],
          theme_id: "acme.night-owl/Night-Owl",
        });
      });
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Themes" }).click();
      const themes = page.getByTestId("themes");
      const row = themes.getByTestId("theme-row").filter({ hasText: "Night Owl" });
      await row.getByTestId("theme-applied").filter({ hasText: "Night Owl" }).waitFor();
      await row.getByTestId("theme-offered").filter({ hasText: "Light Owl" }).waitFor();
      await themes.getByTestId("themes-read-only").filter({ hasText: "desktop window" }).waitFor();
      assert.equal(await themes.getByTestId("apply-theme").count(), 0);
      assert.equal(await themes.getByTestId("use-built-in-theme").count(), 0);
      assert.ok(!(await calls()).includes("update_portable_config"));
      await shots("web-route-themes");
    });

    await step("Settings → Local domains shows what the set-up would change and says it is done from the desktop window, offering no set-up", async () => {
      await page.getByRole("tab", { name: "Local domains" }).click();
      const setup = page.getByTestId("domain-setup");
      await setup.getByTestId("domain-changes").waitFor();
      await setup.getByTestId("setup-domains-desktop-only").filter({ hasText: "Set up local domains from the desktop window" }).waitFor();
      assert.equal(await setup.getByTestId("setup-domains").count(), 0);
      assert.equal(await setup.locator(".error-line").count(), 0);
      assert.ok(!(await calls()).includes("setup_domain_system"));
      await shots("web-route-domains");
    });

    await step("the About dialog the desktop's menu opens shows no version and no error", async () => {
      await page.evaluate(() => window.__fakeCore.emit("menu:about", null));
      const about = page.getByRole("dialog", { name: "About Quaverlin" });
      await about.getByText(/A workspace for software development/).waitFor();
      // Preact runs a view's effects after the next frame: two frames on, the
      // dialog's have run, and their calls have gone out.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0))));
      assert.equal(await about.getByTestId("about-version").count(), 0);
      assert.equal(await about.locator(".error-line").count(), 0);
      assert.ok(!(await calls()).includes("plugin:app|version"));
      await page.keyboard.press("Escape");
      await about.waitFor({ state: "detached" });
    });

    await step("a blocked base update offers no merge program, which would open on the desktop machine", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Base" }).click();
      await page.getByRole("button", { name: "Update from base" }).click();
      await page.getByRole("button", { name: "Replay now" }).click();
      const files = page.locator(".blocked-files");
      await files.locator(".blocked-file", { hasText: "notes.txt" }).waitFor();
      assert.equal(await files.getByTestId("edit-merge").count(), 2, "the merge is written in the page instead");
      assert.equal(await files.getByTestId("open-merge-tool").count(), 0);
      assert.ok(!(await calls()).some((name) => name.startsWith("launch_")));
      await shots("web-route-base-update-blocked");
    });
  },
});

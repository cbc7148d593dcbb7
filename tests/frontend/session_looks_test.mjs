// The session view's looks from the appearance settings, through the desktop
// route with the stand-in bridge (fake_core.js with fake_session_looks.js):
// the agent's terminal takes the agent font and the shell the terminal font,
// the tiling and sliding layouts keep the window gap between their panes
// (2 px while the settings set none) and show their key hints at the foot
// while the status bar is on, each as the settings change, and Settings →
// Appearance offers all three.
//   node session_looks_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { changeSettingsOf, runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-session-looks-",
  scripts: ["fake_session_looks.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    // A measure of the view (fake_session_looks.js) once it is `want`; a
    // view that never gets there fails with what it showed last.
    const measured = async (name, arg, want) => {
      const read = () => page.evaluate(([name, arg]) => window.__sessionLooks.measure[name](arg), [name, arg]);
      try {
        await page.waitForFunction(
          ([name, arg, want]) => JSON.stringify(window.__sessionLooks.measure[name](arg)) === JSON.stringify(want),
          [name, arg, want],
        );
      } catch {
        assert.deepEqual(await read(), want, `${name} ${arg ?? ""}`);
      }
    };
    // A terminal's font once it is `family` (first in its list) at `size`.
    const font = async (which, family, size) => {
      try {
        await page.waitForFunction(
          ([which, family, size]) => {
            const f = window.__sessionLooks.measure.font(which);
            return !!f && f.family.startsWith(`"${family}"`) && f.size === size;
          },
          [which, family, size],
        );
      } catch {
        assert.deepEqual(await page.evaluate((which) => window.__sessionLooks.measure.font(which), which), { family, size }, which);
      }
    };
    // A change of the settings as the core sends it; the next step begins
    // once the window has read them again.
    const changeSettings = (change) => changeSettingsOf(page, "__sessionLooks", change);
    const layout = async (mode) => {
      await page.getByTestId(`layout-${mode}`).click();
      await page.locator(`.session-view.mode-${mode}`).waitFor();
    };
    const bar = page.getByTestId("wm-status-bar");
    const openSession = async () => {
      await page.getByTestId("session-row").filter({ hasText: "looks" }).click();
      await page.locator(".session-title", { hasText: "looks" }).waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await openSession();

    await step("the agent's terminal takes the agent font, the shell the terminal font", async () => {
      await font("agent", "Noto Sans Mono", "17px");
      await page.getByTestId("open-shell").click();
      await font("shell", "DejaVu Sans Mono", "11px");
      await page.getByTestId("terminal-tabs").getByRole("tab", { name: "Agent" }).click();
      await font("agent", "Noto Sans Mono", "17px");
    });

    await step("a changed agent font reaches the open agent terminal and leaves the shell's alone", async () => {
      await changeSettings({ appearance: { agent_font: { font: "Liberation Mono", font_size: 15, font_weight: 400, line_height: 1.5 } } });
      await font("agent", "Liberation Mono", "15px");
      await font("shell", "DejaVu Sans Mono", "11px");
    });

    await step("the tiling and sliding layouts keep 2 px between their panes while the settings set no gap, and the gap set once it is", async () => {
      for (const [gap, mode] of [[2, "htile"], [2, "vtile"], [2, "split"], [2, "slide"], [12, "slide"], [12, "split"], [12, "vtile"], [12, "htile"]]) {
        if (gap === 12 && mode === "slide") await changeSettings({ appearance: { window_gap: 12 } });
        await layout(mode);
        await measured("gap", mode, mode === "slide" ? [gap, gap, gap] : gap);
      }
      await shots("session-looks-htile-gap-12");
    });

    await step("the status bar shows the layout's keys at the foot of the tiling and sliding layouts, and none in the tabs", async () => {
      await layout("htile");
      await bar.waitFor();
      let shown = await page.evaluate(() => window.__sessionLooks.measure.bar());
      assert.equal(shown.atFoot, true);
      for (const part of ["Ctrl+Shift+\\ next layout", "Ctrl+Shift+[Ctrl+Shift+] previous / next view", "Ctrl+Shift+Enter swap terminal and panes", "Ctrl+Shift+` shell"]) {
        assert.ok(shown.text.includes(part), `${part} in ${shown.text}`);
      }
      await layout("slide");
      shown = await page.evaluate(() => window.__sessionLooks.measure.bar());
      assert.ok(shown.text.includes("Ctrl+Shift+HCtrl+Shift+L slide back / on"), shown.text);
      assert.ok(!shown.text.includes("swap"), shown.text);
      await shots("session-looks-slide");
      await layout("tabs");
      assert.equal(await bar.count(), 0);
      // The hints follow the keybinding settings.
      await layout("split");
      await changeSettings({ keybindings: { wm_cycle_layout: "y" } });
      await bar.filter({ hasText: "Ctrl+Shift+Y next layout" }).waitFor();
    });

    await step("with the status bar off the layouts show none, and the terminal takes its room", async () => {
      const bodyBottom = () => page.evaluate(() => document.querySelector(".session-body").getBoundingClientRect().bottom);
      const withBar = await bodyBottom();
      await changeSettings({ appearance: { wm_status_bar: false } });
      await bar.waitFor({ state: "detached" });
      assert.ok((await bodyBottom()) > withBar);
      await layout("htile");
      assert.equal(await bar.count(), 0);
      await shots("session-looks-no-status-bar");
      await changeSettings({ appearance: { wm_status_bar: true } });
      await bar.waitFor();
    });

    await step("Settings → Appearance offers the agent font, the window gap and the status bar, and the layouts follow a save", async () => {
      await page.getByTestId("open-settings").click();
      const form = page.getByTestId("settings-form");
      await form.locator('input[name="appearance.agent_font.font"]').waitFor();
      assert.equal(await form.locator('input[name="appearance.agent_font.font"]').getAttribute("list"), "monospace-fonts");
      assert.equal(await form.locator('input[name="appearance.agent_font.font_size"]').inputValue(), "15");
      const gapField = form.locator('input[name="appearance.window_gap"]');
      assert.equal(await gapField.inputValue(), "12");
      assert.equal(await form.locator('[name="appearance.window_gap"]').count(), 1);
      const statusBar = form.locator('input[name="appearance.wm_status_bar"]');
      assert.equal(await statusBar.isChecked(), true);
      await gapField.fill("20");
      await statusBar.uncheck();
      await gapField.evaluate((field) => field.scrollIntoView({ block: "center" }));
      await shots("session-looks-settings");
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
      const saved = await page.evaluate(() => window.__fakeCore.config.appearance);
      assert.equal(saved.window_gap, 20);
      assert.equal(saved.wm_status_bar, false);
      await openSession();
      await measured("gap", "htile", 20);
      await bar.waitFor({ state: "detached" });

      // Emptied, the gap leaves the file and the layouts keep their 2 px.
      await page.getByTestId("open-settings").click();
      await gapField.fill("");
      await statusBar.check();
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
      const again = await page.evaluate(() => window.__fakeCore.config.appearance);
      assert.equal("window_gap" in again, false);
      assert.equal(again.wm_status_bar, true);
      await openSession();
      await measured("gap", "htile", 2);
      await bar.waitFor();
    });
  },
});

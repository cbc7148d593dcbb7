// The settings the window acts on itself, through the desktop route with the
// stand-in bridge (fake_core.js with fake_keys_and_settings.js): the
// window's chords follow the key's value on any layout, a chord key another
// chord uses is told in Settings and not saved, the palette shows no
// shortcut an earlier chord takes, the push key publishes, the fields of no
// effect are not offered, the notification switches are kept, and the shell
// panel and the diff views follow the appearance settings.
//   node keys_and_settings_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { changeSettingsOf, runDesktopRoute, tellAgentStates } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-keys-and-settings-",
  scripts: ["fake_notifications.js", "fake_keys_and_settings.js", "fake_core.js"],
  body: async ({ page, step }) => {
    const fake = (read) => page.evaluate(read);
    // The window's events for the open session a key press raised.
    const pressed = (init, target = "body") =>
      page.evaluate(
        ({ init, target }) => {
          const names = ["quaverlin:integrate", "quaverlin:checkpoint", "quaverlin:cycle-layout", "quaverlin:publish"];
          const heard = [];
          const note = (e) => heard.push(e.type.slice("quaverlin:".length));
          for (const n of names) window.addEventListener(n, note);
          try {
            document.querySelector(target).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
          } finally {
            for (const n of names) window.removeEventListener(n, note);
          }
          return heard;
        },
        { init, target },
      );
    // A change of the settings as the core sends it; the next step begins
    // once the window has read them again.
    const changeSettings = (change) => changeSettingsOf(page, "__keysAndSettings", change);
    // The integrate key opens its dialog: it is closed again.
    const closeDialog = async () => {
      const dialog = page.locator(".overlay");
      if ((await dialog.count()) === 0) return;
      await dialog.getByRole("button", { name: "Close" }).first().click();
      await dialog.waitFor({ state: "detached" });
    };
    const openSession = async (title) => {
      await page.getByTestId("session-row").filter({ hasText: title }).click();
      await page.locator(".session-title", { hasText: title }).waitFor();
    };
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await openSession("alpha");

    await step("a window chord is the key pressed, wherever the layout puts it; the key's place stands in only where its value cannot name it", async () => {
      const chord = { ctrlKey: true, shiftKey: true };
      const cases = [
        // QWERTY as before: the letter, and Shift's punctuation by its place.
        [{ key: "M", code: "KeyM" }, ["integrate"]],
        [{ key: "|", code: "Backslash" }, ["cycle-layout"]],
        // AZERTY: M lies where QWERTY has ";", and Shift+"," is "?" on KeyM.
        [{ key: "M", code: "Semicolon" }, ["integrate"]],
        [{ key: "?", code: "KeyM" }, []],
        // Dvorak: T lies on QWERTY's K, the checkpoint key.
        [{ key: "T", code: "KeyK" }, []],
        [{ key: "K", code: "KeyV" }, ["checkpoint"]],
        // A Cyrillic layout: the letter on M's place.
        [{ key: "Ь", code: "KeyM" }, ["integrate"]],
      ];
      for (const [init, want] of cases) assert.deepEqual(await pressed({ ...chord, ...init }), want, JSON.stringify(init));
      await closeDialog();
    });

    await step("the push key's default is the palette's: the palette opens on it and shows no push shortcut", async () => {
      assert.deepEqual(await pressed({ ctrlKey: true, shiftKey: true, key: "P", code: "KeyP" }), []);
      const palette = page.locator(".palette-list");
      await palette.waitFor();
      const row = palette.getByRole("option").filter({ hasText: "Publish the session's latest checkpoint" });
      await row.waitFor();
      assert.equal(await row.locator("kbd").count(), 0);
      assert.equal(await palette.getByRole("option").filter({ hasText: "Save a checkpoint" }).locator("kbd").textContent(), "Ctrl+Shift+K");
      await page.keyboard.press("Escape");
      await palette.waitFor({ state: "detached" });
    });

    await step("Settings tell a chord key another chord uses, and keep a changed one from being saved", async () => {
      await page.getByTestId("open-settings").click();
      await page.locator(".settings-sections").getByRole("button", { name: "Keybindings" }).click();
      const form = page.getByTestId("settings-form");
      const save = page.getByTestId("save-settings");
      await form.getByTestId("key-clash-git_push").filter({ hasText: "already used by the command palette" }).waitFor();
      // The plain keys of the views share keys by design.
      assert.equal(await form.getByTestId("key-clash-up").count(), 0);
      await form.locator('input[name="keybindings.new_session"]').fill("k");
      await form.getByTestId("key-clash-new_session").filter({ hasText: "already used by New checkpoint" }).waitFor();
      await form.getByTestId("key-clash-new_checkpoint").filter({ hasText: "already used by New session" }).waitFor();
      await form.getByTestId("key-clash-unsaved").waitFor();
      assert.equal(await save.isDisabled(), true);
      await form.locator('input[name="keybindings.new_session"]').fill("g");
      await form.getByTestId("key-clash-new_session").filter({ hasText: "already used by the next waiting session" }).waitFor();
      assert.equal(await save.isDisabled(), true);
      await form.locator('input[name="keybindings.new_session"]').fill("s");
      await form.locator('input[name="keybindings.git_push"]').fill("o");
      await form.getByTestId("key-clash-git_push").waitFor({ state: "detached" });
      assert.equal(await form.getByTestId("key-clash-unsaved").count(), 0);
      assert.equal(await save.isDisabled(), false);
    });

    await step("the keybindings of no effect yet are not offered, and a save keeps their values", async () => {
      const form = page.getByTestId("settings-form");
      for (const name of ["inject_context", "chat_scroll_up", "chat_scroll_down", "wm_focus_mod", "wm_resize_mod", "wm_swap_mod", "wm_dir_left", "wm_dir_right", "wm_dir_up", "wm_dir_down"]) {
        assert.equal(await form.locator(`[name="keybindings.${name}"]`).count(), 0, name);
      }
      assert.equal(await form.locator('input[name="keybindings.git_push"]').count(), 1);
      const reads = await fake(() => window.__keysAndSettings.configReads);
      await page.getByTestId("save-settings").click();
      await form.locator(".ok").waitFor();
      const saved = await fake(() => window.__fakeCore.config.keybindings);
      assert.equal(saved.git_push, "o");
      assert.equal(saved.inject_context, "i");
      assert.equal(saved.wm_dir_up, "k");
      assert.equal(saved.wm_swap_mod, "mod+alt");
      await page.waitForFunction((n) => window.__keysAndSettings.configReads > n, reads);
    });

    await step("the push key publishes the open session as the Publish button does, and the palette shows it", async () => {
      await openSession("alpha");
      await page.getByTestId("palette-open").click();
      const row = page.locator(".palette-list").getByRole("option").filter({ hasText: "Publish the session's latest checkpoint" });
      assert.equal(await row.locator("kbd").textContent(), "Ctrl+Shift+O");
      await page.keyboard.press("Escape");
      await page.locator(".palette-list").waitFor({ state: "detached" });
      await page.keyboard.press("Control+Shift+O");
      await page.waitForFunction(() => window.__keysAndSettings.published.length === 1);
      const [asked] = await fake(() => window.__keysAndSettings.published);
      assert.equal(asked.sessionId, "s1-0000-4000-8000-000000keys00");
      assert.equal(asked.targetCheckpointId, await fake(() => window.__fakeCore.checkpoints.at(-1).id));
      await page.getByText("Publishing needs a remote branch").waitFor();
    });

    await step("with Shift as the modifier, Shift and a key is the chord, except where it types text", async () => {
      await changeSettings({ keybindings: { modifier_key: "shift" } });
      assert.deepEqual(await pressed({ shiftKey: true, key: "M", code: "KeyM" }), ["integrate"]);
      assert.deepEqual(await pressed({ ctrlKey: true, shiftKey: true, key: "M", code: "KeyM" }), []);
      await page.evaluate(() => {
        const field = document.createElement("input");
        field.id = "typing-here";
        document.body.append(field);
      });
      assert.deepEqual(await pressed({ shiftKey: true, key: "M", code: "KeyM" }, "#typing-here"), []);
      await page.evaluate(() => document.getElementById("typing-here").remove());
      await changeSettings({ keybindings: { modifier_key: "" } });
      assert.deepEqual(await pressed({ ctrlKey: true, shiftKey: true, key: "M", code: "KeyM" }), ["integrate"]);
      await closeDialog();
    });

    await step("a session waiting is announced only as the notification switches let it", async () => {
      const told = (title, ...states) => tellAgentStates(page, title, ...states);
      const wait = (title, state) => told(title, "working", state);
      await page.evaluate(() => (window.__notifications.hidden = true));
      try {
        // Switched off (as read at start).
        await wait("beta", "permission");
        await changeSettings({ notifications: { enabled: true, on_permission_needed: false, on_task_complete: false } });
        await wait("beta", "permission");
        // A finished task (back at the prompt after working) needs its own switch.
        await wait("beta", "waiting");
        // A wait that does not say what for needs both.
        await changeSettings({ notifications: { on_task_complete: true } });
        await told("beta", "idle", "input");
        await changeSettings({ notifications: { on_permission_needed: true, on_task_complete: false } });
        await wait("alpha", "permission");
        await wait("beta", "idle");
        await changeSettings({ notifications: { on_permission_needed: false, on_task_complete: true } });
        await wait("alpha", "waiting");
        // Events come in order: none but alpha's two were announced.
        await page.waitForFunction(() => window.__notifications.notes.length > 1);
        assert.deepEqual(await fake(() => window.__notifications.notes), ["alpha asks for permission", "alpha finished its task"]);
      } finally {
        await page.evaluate(() => (window.__notifications.hidden = false));
      }
    });

    await step("the shell panel runs the preferred shell, and the diff views take the diff font", async () => {
      await page.getByTestId("open-shell").click();
      await page.waitForFunction(() => window.__keysAndSettings.spawned.includes("/bin/zsh"));
      const size = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--diff-font-size").trim());
      assert.equal(size, "16px");
      await changeSettings({ appearance: { diff_font: { font: "Noto Sans Mono", font_size: 14, font_weight: 400, line_height: 1.5 } } });
      const font = await page.evaluate(() => ({
        size: getComputedStyle(document.documentElement).getPropertyValue("--diff-font-size").trim(),
        family: getComputedStyle(document.documentElement).getPropertyValue("--diff-font").trim(),
      }));
      assert.equal(font.size, "14px");
      assert.match(font.family, /Noto Sans Mono/);
    });
  },
});

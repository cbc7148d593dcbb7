// The tray's dot and the desktop notifications through the desktop route,
// with the stand-in bridge (fake_core.js with fake_tray_attention.js): an
// agent that finished its task in a session not looked at gives the green
// "task_complete", one that asks for permission the "permission" that wins
// over it, and opening the session (or showing the window again over it)
// takes the finished task's dot away; the notifications say which it is;
// an agent whose terminal went while the window missed events loses its dot
// once the list is read again.
//   node tray_attention_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute, tellAgentStates } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-tray-attention-",
  scripts: ["fake_notifications.js", "fake_tray_attention.js", "fake_core.js"],
  body: async ({ page, step }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const told = (title, ...states) => tellAgentStates(page, title, ...states);
    // Every state the tray was given, once there are `count` of them.
    const trayStates = (count) =>
      page.waitForFunction((n) => window.__fakeCore.trayStates.length >= n && window.__fakeCore.trayStates, count).then((h) => h.jsonValue());
    const openSession = async (title) => {
      await page.getByTestId("session-row").filter({ hasText: title }).click();
      await page.locator(".session-title", { hasText: title }).waitFor();
    };
    const shown = [];
    const expectTray = async (...next) => {
      shown.push(...next);
      assert.deepEqual(await trayStates(shown.length), shown);
    };

    await step("no dot while every agent is idle", async () => {
      await openSession("third");
      await expectTray("idle");
    });

    await step("an agent back at its prompt after working, in a session in the background, gives the finished task's dot", async () => {
      await told("first", "working", "waiting");
      await expectTray("task_complete");
    });

    await step("an agent asking for permission wins over a finished task, and the finished task shows again once it is answered", async () => {
      await told("second", "working", "permission");
      await expectTray("permission");
      await told("second", "working");
      await expectTray("task_complete");
    });

    await step("opening the session takes its finished task's dot away", async () => {
      await openSession("first");
      await expectTray("idle");
    });

    await step("a task finished in the session looked at leaves no dot; one gone quiet in the background does", async () => {
      // "first" is open and the window visible: its finish is seen.
      await told("first", "working", "idle");
      await told("second", "idle");
      await expectTray("task_complete");
      // Had the open session's finish stayed, opening "second" would leave it.
      await openSession("second");
      await expectTray("idle");
    });

    await step("with the window in the background the notifications tell a finished task from a permission, and showing the window again over the session takes its dot away", async () => {
      await page.evaluate(() => (window.__notifications.hidden = true));
      try {
        await told("first", "working", "permission");
        await expectTray("permission");
        // "second" is the session open, but the window is not shown.
        await told("second", "working", "waiting");
        await told("first", "working");
        await expectTray("task_complete");
        assert.deepEqual(await page.evaluate(() => window.__notifications.notes), ["first asks for permission", "second finished its task"]);
      } finally {
        await page.evaluate(() => {
          window.__notifications.hidden = false;
          document.dispatchEvent(new Event("visibilitychange"));
        });
      }
      await expectTray("idle");
    });

    await step("an agent let go of while the window missed its events asks for nothing once the list is read again", async () => {
      await told("first", "working", "permission");
      await expectTray("permission");
      await page.getByTestId("session-row").filter({ hasText: "first" }).locator(".dot-waiting").waitFor();
      // Its terminal killed (a restore, say) with no word reaching the window:
      // the core's row carries no state for it any more.
      await page.evaluate(() => {
        window.__fakeCore.sessions.find((s) => s.title === "first").pty_state = null;
        window.__fakeCore.emit("web_remote:events_missed", { missed: 300 });
      });
      await expectTray("idle");
      await page.getByTestId("session-row").filter({ hasText: "first" }).locator(".dot-waiting").waitFor({ state: "detached" });
      // "second" still waits, as its row says.
      await page.getByTestId("session-row").filter({ hasText: "second" }).locator(".dot-waiting").waitFor();
      await page.waitForFunction(() => document.title === "(1) Quaverlin");
    });
  },
});

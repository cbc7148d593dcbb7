// The session list in pages through the desktop route, against the stand-in
// of the shell's bridge (fake_core.js) holding 250 sessions
// (fake_session_population.js): the first page shows, the next ones come as
// the tree scrolls or on "Show more", events for sessions past the pages
// loaded neither wipe nor repeat rows, the palette finds sessions past the
// pages loaded, a new session shows at once, and sessions past the pages
// loaded that were deleted while the window missed events leave once the
// list is read again.
//   node session_paging_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import path from "node:path";
import { runDesktopRoute } from "./desktop_harness.mjs";

const id = (i) => `0000${String(i).padStart(3, "0")}-0000-4000-8000-000000000000`;

await runDesktopRoute({
  profilePrefix: "quaverlin-session-paging-",
  scripts: ["fake_session_population.js", "fake_core.js"],
  body: async ({ page, step, shots, outDir }) => {
    const rows = page.getByTestId("session-row");
    // Every row's name, checked for repeats.
    const names = async () => {
      const all = await rows.locator(".session-name").allInnerTexts();
      assert.equal(new Set(all).size, all.length, `a session shows twice: ${all.length} rows`);
      return all;
    };
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__fakePopulation.emit(e, p), [event, payload]);
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("the first page of the list shows, and no more is asked for", async () => {
      await page.getByTestId("project-row").filter({ hasText: "later" }).waitFor();
      await rows.filter({ hasText: "task-099" }).waitFor();
      await page.getByTestId("more-sessions").waitFor();
      assert.equal((await names()).length, 100);
      assert.equal(await rows.filter({ hasText: "task-100" }).count(), 0);
      const asked = await page.evaluate(() => window.__fakeCore.listAsked);
      assert.ok(asked.every((a) => a.offset === 0 && a.limit > 0 && a.limit <= 101), JSON.stringify(asked));
      await shots("40-session-list-first-page");
    });

    await step("a project whose sessions lie past the pages loaded does not say it has none", async () => {
      // From the palette: scrolling the tree down to the project would load the next page.
      await page.keyboard.press("Control+Shift+P");
      await page.locator(".palette-input").fill("go to project later");
      await page.keyboard.press("Enter");
      await page.getByText("more are further down the list").waitFor();
      assert.equal(await page.getByText("No sessions yet").count(), 0);
      await shots("40b-project-past-the-pages");
    });

    await step("events for sessions past the pages loaded keep the rows loaded", async () => {
      await page.evaluate((sid) => (window.__fakeCore.sessions.find((s) => s.id === sid).title = "renamed-130"), id(130));
      await emit("sessions:updated", { session_id: id(130), title: "renamed-130" });
      await emit("session:state_changed", { sessionId: id(140), state: "working" });
      await emit("session:workspace_changed", { sessionId: id(140) });
      await page.waitForTimeout(300);
      const shown = await names();
      assert.equal(shown.length, 100);
      assert.ok(shown.includes("task-000") && shown.includes("task-099"));
    });

    await step("the next page comes as the tree scrolls to its end", async () => {
      await page.getByTestId("more-sessions").scrollIntoViewIfNeeded();
      await rows.filter({ hasText: "task-199" }).waitFor();
      const shown = await names();
      assert.equal(shown.length, 200);
      // The rename told by the event shows in its row, once.
      assert.ok(shown.includes("renamed-130") && !shown.includes("task-130"));
      assert.deepEqual((await page.evaluate(() => window.__fakeCore.listAsked)).at(-1), { offset: 100, limit: 101 });
    });

    await step("a session past the pages loaded that waits for the user shows, and opens", async () => {
      // A shell's prompt is not its session's agent waiting: handled first, asks for nothing.
      await emit("session:state_changed", { sessionId: `${id(241)}::shell:1`, state: "permission" });
      await emit("session:state_changed", { sessionId: id(240), state: "permission" });
      const row = rows.filter({ hasText: "task-240" });
      await row.waitFor();
      const asked = await page.evaluate(() => window.__fakePopulation.sessionAsked);
      assert.ok(asked.includes(id(240)) && !asked.some((sid) => sid.includes("::")), JSON.stringify(asked));
      await page.locator(".tree-row.project", { hasText: "later" }).locator(".badge", { hasText: "1" }).waitFor();
      // The chord to the session waiting for the user reaches it.
      await page.locator(".brand").click();
      await page.keyboard.press("Control+Shift+G");
      await page.locator(".session-view").waitFor();
      await page.locator(".session-title", { hasText: "task-240" }).waitFor();
      assert.equal((await names()).length, 201);
    });

    await step("'Show more' loads the last page, and the session shown early keeps one row", async () => {
      // Clicked where it stands, without scrolling it into view (which loads by itself).
      await page.getByTestId("more-sessions").dispatchEvent("click");
      await rows.filter({ hasText: "task-249" }).waitFor();
      await page.getByTestId("more-sessions").waitFor({ state: "detached" });
      assert.equal((await names()).length, 250);
      assert.equal(await rows.filter({ hasText: "task-240" }).count(), 1);
    });

    await step("a new session shows in the list at once and opens", async () => {
      await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.locator(".session-title", { hasText: "quiet-river" }).waitFor();
      await rows.filter({ hasText: "quiet-river" }).waitFor();
      await page.waitForTimeout(300);
      assert.equal((await names()).length, 251);
      await shots("41-session-list-all-pages");
    });

    await step("a deleted session leaves the list and the rest stay", async () => {
      await page.evaluate((sid) => {
        window.__fakeCore.sessions = window.__fakeCore.sessions.filter((s) => s.id !== sid);
      }, id(5));
      await emit("sessions:deleted", { session_id: id(5) });
      await rows.filter({ hasText: "task-005" }).waitFor({ state: "detached" });
      await page.waitForTimeout(300);
      assert.equal((await names()).length, 250);
    });

    await step("on a phone the tree lists the first page with its 'Show more'", async () => {
      await page.reload({ waitUntil: "load" });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.locator(".brand").click();
      await page.getByRole("button", { name: "Workspace" }).click().catch(() => {});
      await rows.filter({ hasText: "task-000" }).waitFor();
      for (const theme of ["dark", "light"]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        await page.screenshot({ path: path.join(outDir, `42-session-list-phone-${theme}.png`) });
      }
      await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
      await page.evaluate(() => (window.__fakeCore.listDelay = 1500));
      await page.getByTestId("more-sessions").scrollIntoViewIfNeeded();
      await page.getByTestId("more-sessions").filter({ hasText: "Loading sessions" }).waitFor();
      await page.screenshot({ path: path.join(outDir, "43-session-list-phone-loading-dark.png") });
      await page.evaluate(() => (window.__fakeCore.listDelay = 0));
      await rows.filter({ hasText: "task-199" }).waitFor();
      assert.ok((await names()).length >= 200);
      await page.setViewportSize({ width: 1280, height: 800 });
    });

    await step("the palette finds a session past the pages loaded, by its name or branch, and opens it", async () => {
      await page.reload({ waitUntil: "load" });
      await rows.filter({ hasText: "task-099" }).waitFor();
      assert.equal((await names()).length, 100);
      for (const typed of ["TASK-23", "quaverlin/task-238"]) {
        await page.keyboard.press("Control+Shift+P");
        await page.locator(".palette-input").fill(typed);
        await page.locator(".palette-list li", { hasText: "Open task-238" }).waitFor();
        await page.keyboard.press("Escape");
      }
      const asked = await page.evaluate(() => window.__fakeCore.searchAsked);
      assert.ok(asked.some((a) => a.query === "quaverlin/task-238" && a.limit > 0), JSON.stringify(asked));
      await page.keyboard.press("Control+Shift+P");
      await page.locator(".palette-input").fill("task-238");
      await page.locator(".palette-list li", { hasText: "Open task-238" }).waitFor();
      await shots("40c-palette-finds-a-session-past-the-pages");
      await page.keyboard.press("Enter");
      await page.locator(".session-title", { hasText: "task-238" }).waitFor();
      // The list's pages stay as they were: one more row, the session opened.
      assert.equal((await names()).length, 101);
      assert.equal(await rows.filter({ hasText: "task-100" }).count(), 0);
    });

    await step("sessions past the pages loaded, deleted while the window missed events, leave once the list is read again; one the core fails to read stays", async () => {
      // task-238 is open; the others are told of by events. Each is what
      // the core answers for it once its events were missed.
      const cases = [
        { n: 238, deleted: true },
        { n: 236, failure: { code: "database", message: "database is locked" } },
        { n: 237, deleted: true, failure: { code: "not_found", message: `Not found: Session ${id(237)}` } },
      ];
      for (const c of cases.slice(1)) {
        await page.evaluate((sid) => window.__fakePopulation.emit("sessions:created", window.__fakeCore.sessions.find((s) => s.id === sid)), id(c.n));
        await rows.filter({ hasText: `task-${c.n}` }).waitFor();
      }
      assert.equal((await names()).length, 103);
      await page.evaluate((cases) => {
        for (const c of cases) {
          if (c.failure) window.__fakePopulation.failures[c.id] = c.failure;
          if (c.deleted) window.__fakeCore.sessions = window.__fakeCore.sessions.filter((s) => s.id !== c.id);
        }
        window.__fakePopulation.emit("web_remote:events_missed", { missed: 300 });
      }, cases.map((c) => ({ ...c, id: id(c.n) })));
      for (const c of cases.filter((c) => c.deleted)) await rows.filter({ hasText: `task-${c.n}` }).waitFor({ state: "detached" });
      await page.locator(".session-title", { hasText: "task-238" }).waitFor({ state: "detached" });
      // The one the core failed to read was asked before the last one that
      // left, and the stand-in answers in the order asked.
      const asked = await page.evaluate(() => window.__fakePopulation.sessionAsked);
      assert.ok(asked.lastIndexOf(id(236)) >= 0 && asked.lastIndexOf(id(236)) < asked.lastIndexOf(id(237)), JSON.stringify(asked.slice(-6)));
      assert.equal(await rows.filter({ hasText: "task-236" }).count(), 1);
      assert.equal((await names()).length, 101);
    });
  },
});

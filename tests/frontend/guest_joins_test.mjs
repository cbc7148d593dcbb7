// A guest's views of joined shared sessions through the desktop route, with
// the stand-in bridge (fake_core.js) and its joins (fake_guest_joins.js): the
// guest's terminal leaves the host's queries to the host's terminal, read-only
// or writable, and joining another session leaves the one shown, whose state
// stays behind with it.
//   node guest_joins_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

// What a program asks of its terminal: cursor and status reports, device
// attributes, mode and setting reports, colours.
const queries = [
  "\x1b[6n",
  "\x1b[c",
  "\x1b[>c",
  "\x1b[5n",
  "\x1b[?6n",
  "\x1b[4$p",
  "\x1b[?2004$p",
  "\x1bP$qm\x1b\\",
  "\x1b]10;?\x07",
  "\x1b]11;?\x1b\\",
  "\x1b]12;?\x07",
  "\x1b]4;1;?\x07",
].join("");

await runDesktopRoute({
  profilePrefix: "quaverlin-guest-joins-",
  scripts: ["fake_guest_joins.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const joins = () => page.evaluate(() => ({ left: window.__fakeJoins.left, writes: window.__fakeJoins.writes }));
    const rows = page.getByTestId("guest-terminal").locator(".xterm-rows");
    const join = async (code, host) => {
      await page.getByTestId("join-open").click();
      await page.getByTestId("join-link").fill(`quaverlin://share?code=${code}&token=${"ab".repeat(32)}`);
      await page.getByTestId("join-submit").click();
      await page.locator(".session-title", { hasText: `${host}'s session` }).waitFor();
      await rows.filter({ hasText: `${host.toLowerCase()}$` }).waitFor();
    };

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.evaluate(() => {
      window.__QUAVERLIN_AUTH__ = { token: async () => "guest-jwt" };
    });

    await step("a read-only guest's terminal answers none of the host's queries, so no blocked input is shown", async () => {
      await join("AAAA-1111", "Ann");
      await page.evaluate((q) => window.__fakeJoins.show("shared-1", `${q}queried\r\n`), queries);
      await rows.filter({ hasText: "queried" }).waitFor();
      assert.equal(await page.getByTestId("guest-read-only").count(), 0);
      assert.deepEqual((await joins()).writes, []);
    });

    await step("a read-only guest's clicks and focus go nowhere where the host's program asked for their reports", async () => {
      // Focus reports, and mouse reports in the SGR and the older encoding.
      for (const modes of ["\x1b[?1004h\x1b[?1000h\x1b[?1006h", "\x1b[?1006l"]) {
        await page.evaluate((m) => window.__fakeJoins.show("shared-1", `${m}reports on\r\n`), modes);
        await rows.filter({ hasText: "reports on" }).last().waitFor();
        await page.locator(".xterm").click();
        await page.locator(".xterm").click({ position: { x: 30, y: 20 } });
        await page.getByTestId("join-open").focus();
        await page.locator(".xterm").click();
      }
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50))));
      assert.equal(await page.getByTestId("guest-read-only").count(), 0);
      assert.deepEqual((await joins()).writes, []);
      await page.evaluate(() => window.__fakeJoins.show("shared-1", "\x1b[?1004l\x1b[?1000lreports off\r\n"));
      await rows.filter({ hasText: "reports off" }).waitFor();
    });

    await step("a writable guest's terminal sends the host only what the guest types", async () => {
      await page.evaluate(() => window.__fakeJoins.emit("sharing:permission_changed", { localId: "shared-1", canWrite: true }));
      await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
      await page.evaluate((q) => window.__fakeJoins.show("shared-1", `${q}asked again\r\n`), queries);
      await rows.filter({ hasText: "asked again" }).waitFor();
      await page.locator(".xterm").click();
      await page.keyboard.type("z");
      // Writes go out in order: an answer would have gone before the key.
      await page.waitForFunction(() => window.__fakeJoins.writes.some((w) => w.text.includes("z")));
      const { writes } = await joins();
      assert.deepEqual(writes.map((w) => w.text).join(""), "z");
    });

    await step("joining another session leaves the one shown, and the new one's view starts from its own join", async () => {
      const ann = (event, payload) => page.evaluate(([e, p]) => window.__fakeJoins.emit(e, p), [event, payload]);
      await ann("sharing:presence", { sessionId: "shared-1", guests: [{ guest_id: "g1", display_name: "Cy", can_write: true }, { guest_id: "g9", display_name: "Di", can_write: false }] });
      await page.locator(".chip", { hasText: "2 guest(s)" }).waitFor();
      await ann("sharing:session_ended", { localId: "shared-1" });
      await page.getByTestId("guest-ended").waitFor();
      await join("BBBB-2222", "Ben");
      assert.deepEqual((await joins()).left, ["shared-1"]);
      await page.getByTestId("guest-mode").filter({ hasText: "You can write" }).waitFor();
      assert.equal(await page.getByTestId("guest-ended").count(), 0);
      assert.equal(await page.locator(".chip", { hasText: "guest(s)" }).count(), 0);
      assert.equal(await rows.filter({ hasText: "queried" }).count(), 0);
    });

    await step("a session that cannot be left is said so, and the one joined after it shown all the same", async () => {
      await page.evaluate(() => window.__fakeJoins.failLeave.add("shared-2"));
      await join("CCCC-3333", "Cy");
      assert.deepEqual((await joins()).left, ["shared-1", "shared-2"]);
      await page.locator(".error-line", { hasText: "Leaving Ben's session failed" }).waitFor();
      await page.getByTestId("guest-mode").filter({ hasText: "Read only" }).waitFor();
      await shots("45-guest-leave-failed");
    });
  },
});

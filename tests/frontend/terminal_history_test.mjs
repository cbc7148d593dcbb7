// A session's terminal history through the desktop route, with a stand-in of
// the shell's bridge (fake_core.js with fake_terminal_history.js): the lines
// that scroll past the agent's terminal reach the core with pty_append_history,
// a few seconds after they scrolled or when the view closes, each line once,
// trimmed, blank ones left out, a wrapped line whole, one time stamp per
// append; the session's shell sends none; after the program started again the
// terminal shows the stored history above what runs now, and sends none of it
// again. With `--route web`, over the page's websocket as the web remote
// answers (fake_web_route.js): a page of the desktop program's web remote
// sends none (the desktop window keeps the history), one of the headless
// program's own server keeps it as the desktop window does.
//   node terminal_history_test.mjs --dist <folder> --out <folder> --modules <node_modules> [--route web]
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const web = process.argv[process.argv.indexOf("--route") + 1] === "web";

await runDesktopRoute({
  profilePrefix: "quaverlin-terminal-history-",
  scripts: [...(web ? ["fake_web_route.js"] : []), "fake_terminal_history.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    const sessionId = "h1-0000-4000-8000-000000000000";
    const shellId = `${sessionId}::shell:1`;
    const view = page.getByTestId("session-view");
    const agentRows = view.locator(".centre-terminal").first().locator(".xterm-rows");
    const openSession = async (title) => {
      await page.getByTestId("session-row").filter({ hasText: title }).click();
      await view.waitFor();
    };
    const output = (id, text) =>
      page.evaluate(([id, text]) => window.__fakeCore.emit(`pty:data:${id}`, Array.from(new TextEncoder().encode(text))), [id, text]);
    const appends = () => page.evaluate(() => window.__fakeHistory.appends);
    const sentTexts = (list) => list.filter((a) => a.sessionId === sessionId).flatMap((a) => a.lines.map((l) => l.text));
    // Numbered lines, some with trailing blanks, a blank line after every tenth,
    // and after the 50th one line wider than the terminal.
    const lines = (word, count) => {
      const out = [];
      const kept = [];
      for (let n = 1; n <= count; n++) {
        out.push(`${word} ${n}${n % 2 ? "   " : ""}`);
        kept.push(`${word} ${n}`);
        if (n % 10 === 0) out.push("    ");
        if (n === 50) {
          const wide = `wide-${"x".repeat(300)}-end`;
          out.push(wide);
          kept.push(wide);
        }
      }
      return { text: out.join("\r\n") + "\r\n", kept };
    };
    const first = lines("line", 120);
    const tail = lines("tail", 100);
    const expected = ["fake agent ready", ...first.kept, ...tail.kept];
    let stored = [];

    if (web) {
      await step("a page of the desktop program's web remote appends nothing: the desktop window keeps the history", async () => {
        await page.goto("http://quaverlin.test/", { waitUntil: "load" });
        await openSession("long-story");
        await agentRows.filter({ hasText: "fake agent ready" }).waitFor();
        await output(sessionId, first.text);
        await agentRows.filter({ hasText: "line 120" }).waitFor();
        // Closing the view sends what waits, if this page sends at all.
        await openSession("other-work");
        await page.waitForFunction(() => window.__fakeHistory.statusAsks > 0);
        await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
        assert.deepEqual(await appends(), []);
        assert.equal((await page.evaluate(() => window.__fakeWebRoute.calls)).filter((name) => name === "pty_append_history").length, 0);
        // From here on the page is one of the headless program's server.
        await page.evaluate(() => sessionStorage.setItem("fake-remote-tls", "0"));
      });
    }

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await openSession("long-story");
    await agentRows.filter({ hasText: "fake agent ready" }).waitFor();

    await step("lines that scrolled past the agent's terminal are appended a few seconds later, trimmed, without blank ones, a wide line whole", async () => {
      await output(sessionId, first.text);
      await page.waitForFunction(() => window.__fakeHistory.appends.length > 0);
      const all = await appends();
      for (const a of all) {
        assert.equal(a.sessionId, sessionId);
        assert.ok(a.lines.length > 0);
        assert.equal(new Set(a.lines.map((l) => l.ts)).size, 1, "one time stamp per append");
        assert.ok(Math.abs(a.lines[0].ts - Date.now()) < 60000, `a time stamp in milliseconds: ${a.lines[0].ts}`);
      }
      const sent = sentTexts(all);
      // The screen's lines wait until they scroll past it too.
      assert.ok(sent.length >= 60 && sent.length < expected.length, `${sent.length} lines sent`);
      assert.deepEqual(sent, expected.slice(0, sent.length));
    });

    await step("the session's shell keeps no history", async () => {
      await view.getByTestId("open-shell").click();
      const shell = view.getByTestId("shell-terminal");
      await shell.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      await output(shellId, lines("shell", 120).text);
      await shell.locator(".xterm-rows", { hasText: "shell 120" }).waitFor();
      await view.getByTestId("end-shell").click();
      await shell.waitFor({ state: "detached" });
      assert.deepEqual((await appends()).filter((a) => a.sessionId !== sessionId), []);
    });

    await step("closing the view sends what scrolled past since, each line once", async () => {
      await agentRows.filter({ hasText: "line 120" }).waitFor();
      await output(sessionId, tail.text);
      await agentRows.filter({ hasText: "tail 100" }).waitFor();
      await openSession("other-work");
      await page.waitForFunction((id) => window.__fakeHistory.appends.some((a) => a.sessionId === id && a.lines.some((l) => l.text === "tail 50")), sessionId);
      const sent = sentTexts(await appends());
      assert.deepEqual(sent, expected.slice(0, sent.length));
      stored = sent;
    });

    await step("after the program started again the terminal shows the stored history, marked, above the agent's new output", async () => {
      await page.reload({ waitUntil: "load" });
      await openSession("long-story");
      await agentRows.filter({ hasText: "fake agent ready" }).waitFor();
      assert.ok((await page.evaluate(() => window.__fakeHistory.reads)).includes(sessionId));
      const shown = (await agentRows.innerText()).replace(/\u00a0/g, " ");
      const last = shown.indexOf(stored.at(-1));
      const end = shown.indexOf("End of the saved history");
      assert.ok(last >= 0 && end > last && shown.lastIndexOf("fake agent ready") > end, shown);
      await shots("60-terminal-history-shown");
    });

    await step("the history shown is not sent again; what runs now is", async () => {
      const before = (await appends()).length;
      await output(sessionId, lines("again", 100).text);
      await page.waitForFunction((n) => window.__fakeHistory.appends.length > n, before);
      const sent = sentTexts((await appends()).slice(before));
      const now = ["fake agent ready", ...lines("again", 100).kept];
      assert.ok(sent.length > 0);
      assert.deepEqual(sent, now.slice(0, sent.length));
    });
  },
});

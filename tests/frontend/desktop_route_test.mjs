// The session view through the desktop route: the built front end loaded in
// Chromium from its build folder, with a stand-in of the desktop shell's
// bridge (fake_core.js) that answers the session commands from memory. It
// creates a session, types in the agent's terminal, opens the diff, saves and
// restores a checkpoint, saves a setting, and checks the phone layout; the
// screenshots of the session view go to the output folder.
//   node desktop_route_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import path from "node:path";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-desktop-route-",
  scripts: ["fake_core.js"],
  body: async ({ page, step, shots, outDir }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });

    await step("the desktop route connects and lists the projects", async () => {
      await page.locator(".conn-open").waitFor();
      await page.getByTestId("project-row").filter({ hasText: "demo" }).waitFor();
    });

    await step("on the desktop a project's file is stored from the machine and a stored copy saved as a file", async () => {
      await page.getByTestId("project-row").first().click();
      const stored = page.getByTestId("stored-files");
      await stored.filter({ hasText: "Nothing is stored yet." }).waitFor();
      await stored.locator('input[name="stored-file-pattern"]').fill(".env");
      await stored.locator('input[name="stored-file-from"]').fill("/home/me/missing.env");
      await stored.getByTestId("import-stored-file").click();
      await stored.locator(".error-line", { hasText: "Failed to read file: No such file or directory" }).waitFor();
      // An open session whose worktree did not get it is named, beside the store.
      const skipped = ".env was not written to the worktree /home/me/.quaverlin/w/ab12 of session s1: .env is a symbolic link";
      await page.evaluate((warning) => (window.__fakeCore.storedFileWarnings = [warning]), skipped);
      await stored.locator('input[name="stored-file-from"]').fill("/home/me/project.env");
      await stored.getByTestId("import-stored-file").click();
      await stored.getByTestId("stored-file-sync-warning").filter({ hasText: skipped }).waitFor();
      await stored.getByRole("status").filter({ hasText: ".env is stored, but not every open session has it:" }).waitFor();
      await page.evaluate(() => (window.__fakeCore.storedFileWarnings = []));
      await stored.getByTestId("import-stored-file").click();
      await stored.getByRole("status").filter({ hasText: ".env is stored." }).waitFor();
      assert.equal(await stored.getByTestId("stored-file-sync-warning").count(), 0);
      const row = stored.getByTestId("stored-file").filter({ hasText: ".env" });
      await row.waitFor();
      await row.getByTestId("export-stored-file").click();
      await row.locator('input[name="stored-file-save-to"]').fill("/home/me/copy.env");
      await row.getByTestId("confirm-export-stored-file").click();
      await stored.getByRole("status").filter({ hasText: "Saved .env to /home/me/copy.env." }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.exportedFiles), [{ pattern: ".env", savePath: "/home/me/copy.env" }]);
      await page.screenshot({ path: path.join(outDir, "20b-stored-files-dark.png") });
    });

    await step("a new session opens with its agent's terminal", async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
      await page.getByTestId("session-row").filter({ hasText: "quiet-river" }).waitFor();
    });

    await step("typing reaches the agent and its answer shows; the state dot follows", async () => {
      await page.locator(".xterm").click();
      await page.keyboard.type("add a greeting");
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: "agent heard: add a greeting" }).waitFor({ timeout: 10000 });
      await page.getByTestId("session-row").locator(".dot-waiting").waitFor();
      await page.locator(".tree-row.project .badge", { hasText: "1" }).waitFor();
      assert.equal(await page.title(), "(1) Quaverlin");
    });

    await step("Ctrl+\\ is held back once with a warning, then sent", async () => {
      const quits = () => page.evaluate(() => window.__fakeCore.writes.filter((b) => b === 0x1c).length);
      await page.locator(".xterm").click();
      await page.keyboard.press("Control+Backslash");
      await page.getByTestId("quit-warning").filter({ hasText: "SIGQUIT" }).waitFor();
      assert.equal(await quits(), 0, "the first press is not sent");
      await shots("21b-quit-warning");
      await page.locator(".xterm").click();
      await page.keyboard.press("Control+Backslash");
      await page.waitForFunction(() => window.__fakeCore.writes.includes(0x1c));
      await page.evaluate(() => (window.__fakeCore.writes = []));
    });

    await step("output the terminal already shows is written once, whatever event brings it again", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => window.__fakeCore.resend(sessionId, 40), id);
      await page.evaluate((sessionId) => window.__fakeCore.resend(sessionId, 5), id);
      await page.waitForTimeout(300);
      const shown = await page.locator(".xterm-rows").innerText();
      assert.equal(shown.split("agent heard: add a greeting").length - 1, 1, `the terminal shows ${JSON.stringify(shown)}`);
    });

    await step("a hole in the output is filled with the part missing, after what the terminal shows", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => window.__fakeCore.skip(sessionId, "\r\nfirst half|second half\r\n"), id);
      await page.locator(".xterm-rows", { hasText: "first half|second half" }).waitFor();
      const shown = await page.locator(".xterm-rows").innerText();
      assert.equal(shown.split("agent heard: add a greeting").length - 1, 1, `earlier output shows once: ${JSON.stringify(shown)}`);
      assert.equal(shown.split("second half").length - 1, 1, `the part after the hole shows once: ${JSON.stringify(shown)}`);
      const asked = await page.evaluate(() => window.__fakeCore.scrollbackAsked);
      assert.ok(asked.some((a) => a.run === 1 && Number.isInteger(a.since)), `asked ${JSON.stringify(asked)}`);
    });

    await step("started again, the terminal answers no query of its scroll-back and gives the agent the size it took while starting", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const answers = () => page.evaluate(() => window.__fakeCore.sent.filter((t) => /\x1b\[\d+;\d+R/.test(t)));
      // A query while the program runs is answered.
      await page.evaluate((sessionId) => window.__fakeCore.emit(`pty:data:${sessionId}`, Array.from(new TextEncoder().encode("where?\x1b[6n\r\n"))), id);
      await page.waitForFunction(() => window.__fakeCore.sent.some((t) => /\x1b\[\d+;\d+R/.test(t)));
      await page.evaluate((sessionId) => window.__fakeCore.emit(`pty:exit:${sessionId}`, null), id);
      await page.getByTestId("restart-agent").waitFor();
      await page.evaluate(() => {
        window.__fakeCore.sent = [];
        window.__fakeCore.resizes = [];
        window.__fakeCore.holdSpawn = true;
      });
      await page.getByTestId("restart-agent").click();
      await page.waitForFunction((sessionId) => window.__fakeCore.spawning === sessionId, id);
      // Narrower while it starts: the core, which knows no terminal yet, drops the resize.
      const viewport = page.viewportSize();
      await page.setViewportSize({ width: viewport.width - 200, height: viewport.height - 100 });
      await page.waitForFunction(() => window.__fakeCore.resizes.some((r) => r.spawning && r.cols !== window.__fakeCore.spawnAsked.cols));
      const asked = await page.evaluate(() => window.__fakeCore.resizes.at(-1));
      const before = await page.evaluate(() => {
        window.__fakeCore.holdSpawn = false;
        window.__fakeCore.releaseSpawn();
        return window.__fakeCore.resizes.length;
      });
      await page.waitForFunction((n) => window.__fakeCore.resizes.length > n, before);
      const after = await page.evaluate((n) => window.__fakeCore.resizes[n], before);
      assert.deepEqual([after.spawning, after.cols, after.rows], [false, asked.cols, asked.rows], "the size asked while it started follows the start");
      // What is typed after the scroll-back went out after anything it answered.
      await page.locator(".xterm-rows", { hasText: "where?" }).waitFor();
      await page.locator(".xterm").click();
      await page.keyboard.type("q");
      await page.waitForFunction(() => window.__fakeCore.sent.some((t) => t.includes("q")));
      assert.deepEqual(await answers(), [], "the scroll-back's query was answered when it came, not again");
      await page.setViewportSize(viewport);
      await page.evaluate(() => (window.__fakeCore.writes = []));
    });

    await step("a paste cannot end its own bracketing: its control characters are dropped", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => window.__fakeCore.emit(`pty:data:${sessionId}`, Array.from(new TextEncoder().encode("\x1b[?2004hbracketed\r\n"))), id);
      await page.locator(".xterm-rows", { hasText: "bracketed" }).waitFor();
      await page.evaluate(() => (window.__fakeCore.sent = []));
      await page.locator(".xterm textarea").evaluate((area) => {
        const data = new DataTransfer();
        data.setData("text/plain", "a\x1b[201~b\x07\tc");
        area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await page.waitForFunction(() => window.__fakeCore.sent.join("").includes("c"));
      assert.equal(await page.evaluate(() => window.__fakeCore.sent.join("")), "\x1b[200~a[201~b\tc\x1b[201~");
      await page.evaluate((sessionId) => window.__fakeCore.emit(`pty:data:${sessionId}`, Array.from(new TextEncoder().encode("\x1b[?2004l"))), id);
      await page.evaluate(() => (window.__fakeCore.writes = []));
    });

    await step("the change shows as a diff", async () => {
      const row = page.locator(".change-row", { hasText: "notes.txt" });
      await row.waitFor({ timeout: 5000 });
      await row.click();
      await page.getByTestId("diff").locator(".diff-line.add", { hasText: "add a greeting" }).waitFor();
      await shots("20-session-diff");
      // The desktop window opens the file in the editor at the line clicked.
      await page.getByTestId("diff").locator(".diff-line.add", { hasText: "add a greeting" }).getByTestId("open-at-line").click();
      await page.waitForFunction(() => window.__fakeCore.opened.length > 0);
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.opened), [{ path: "/work/demo-worktree", file: "notes.txt", line: 1 }]);
      await page.getByRole("radio", { name: "Side by side" }).click();
      await page.getByTestId("diff").locator(".split-row .half.add", { hasText: "add a greeting" }).getByTestId("open-at-line").click();
      await page.waitForFunction(() => window.__fakeCore.opened.length > 1);
      assert.equal((await page.evaluate(() => window.__fakeCore.opened))[1].line, 1);
      await page.getByRole("radio", { name: "Unified" }).click();
      await page.getByRole("radio", { name: "Semantic" }).click();
      await page.getByTestId("semantic-diff").locator(".op-move").waitFor();
      await page.getByTestId("semantic-diff").locator("tr.moved").first().waitFor();
      // Operations and moves are said in words, without the grammar's node kinds.
      const operations = await page.getByTestId("semantic-diff").locator(".operations").innerText();
      assert.match(operations, /function greet moved/);
      assert.match(operations, /'name' to 'who'/);
      assert.doesNotMatch(operations, /function_declaration|identifier/);
      assert.equal(await page.getByTestId("semantic-diff").locator("tr.moved").first().getAttribute("title"), "function greet moved");
      // A line whose spacing alone changed is muted and says so.
      const spacing = page.getByTestId("semantic-diff").locator("tr.sbs-layout");
      await spacing.waitFor();
      assert.match(await spacing.innerText(), /only spacing changed/);
      assert.equal(await page.getByTestId("semantic-diff").locator("tr.sbs-modified:not(.sbs-layout)").count(), 1);
      await shots("20b-session-semantic-diff");
      await page.getByRole("radio", { name: "Unified" }).click();
    });

    await step("a checkpoint is saved, and restoring it asks first", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
      await page.locator('input[name="checkpoint-title"]').fill("Greeting added");
      await page.getByTestId("create-checkpoint").click();
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "Greeting added" }).waitFor();
      await page.locator(".xterm").click();
      await page.keyboard.type("second thought");
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: "agent heard: second thought" }).waitFor();
      await page.getByTestId("restore-checkpoint").first().click();
      await page.locator(".confirm").waitFor();
      // The files the restore replaces are named before the click.
      await page.locator(".confirm").getByTestId("unsaved-files").filter({ hasText: "notes.txt" }).waitFor();
      await shots("21-session-timeline");
      await page.evaluate(() => {
        window.__fakeCore.restoreRecoveryFolder = "/home/me/.quaverlin/recovery/s1/restore-1";
        window.__fakeCore.restoreStillChanging = ["build/out.log"];
      });
      await page.getByTestId("confirm-restore").click();
      await page.locator(".confirm").waitFor({ state: "detached" });
      const notes = await page.evaluate(() => window.__fakeCore.notes);
      assert.deepEqual(notes, ["add a greeting"]);
      // Where the ignored files in the way went is told.
      const moved = page.getByTestId("restore-note").filter({ hasText: "moved to /home/me/.quaverlin/recovery/s1/restore-1" });
      await moved.waitFor();
      // So are the files the WIP holds only as a read taken mid-write.
      const torn = page.getByTestId("restore-note").filter({ hasText: "kept as their last complete read: build/out.log" });
      await torn.waitFor();
      // Once: the answer and the restore's event say the same.
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      assert.equal(await page.getByTestId("restore-note").count(), 2);
      await shots("21a-session-restored");
      await page.evaluate(() => {
        delete window.__fakeCore.restoreRecoveryFolder;
        delete window.__fakeCore.restoreStillChanging;
      });
    });

    await step("a restore that fails shows in the session's head, once, whoever asked for it", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const raise = (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);
      const failed = page.locator(".session-view > .error-line", { hasText: "The checkpoint could not be restored: Working tree is busy" });
      const running = page.getByTestId("restore-running");
      // Asked here: said once, not again by the timeline.
      await page.evaluate(() => (window.__fakeCore.restoreFailure = "Working tree is busy"));
      await page.getByTestId("restore-checkpoint").first().click();
      await page.getByTestId("confirm-restore").click();
      await failed.waitFor();
      await page.getByTestId("confirm-restore").and(page.locator(":enabled")).waitFor();
      assert.equal(await page.locator(".error-line", { hasText: "Working tree is busy" }).count(), 1);
      await page.evaluate(() => delete window.__fakeCore.restoreFailure);
      await page.locator(".confirm").getByRole("button", { name: "Cancel" }).click();
      // Asked elsewhere (the agent's tools, another window): the timeline
      // waits while it runs, and a newer start takes the old failure away.
      await raise("session:restore_started", { session_id: id });
      await running.waitFor();
      await failed.waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("restore-checkpoint").first().isDisabled(), true);
      await raise("session:restore_failed", { session_id: id, error: "Working tree is busy" });
      await failed.waitFor();
      await running.waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("restore-checkpoint").first().isEnabled(), true);
      await shots("21c-session-restore-failed");
      await raise("session:restore_started", { session_id: id });
      await raise("session:restore_complete", { session_id: id });
      await failed.waitFor({ state: "detached" });
      await running.waitFor({ state: "detached" });
    });

    await step("an agent's restore, answered before it ran, tells in the session's head where ignored files went and which are torn", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const raise = (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);
      const notes = page.getByTestId("restore-notes");
      await raise("session:restore_started", { session_id: id });
      await notes.waitFor({ state: "detached" });
      await raise("session:restore_complete", { session_id: id, recoveryFolder: "/home/me/.quaverlin/recovery/s1/restore-2", stillChanging: ["db.sqlite", "out.log"] });
      await notes.getByTestId("restore-note").filter({ hasText: "moved to /home/me/.quaverlin/recovery/s1/restore-2" }).waitFor();
      await notes.getByTestId("restore-note").filter({ hasText: "kept as their last complete read: db.sqlite, out.log" }).waitFor();
      await notes.getByRole("button", { name: "Dismiss" }).click();
      await notes.waitFor({ state: "detached" });
    });

    await step("a restore whose end this page missed holds the timeline no longer once the page catches up", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const running = page.getByTestId("restore-running");
      await page.evaluate((sessionId) => window.__fakeCore.emit("session:restore_started", { session_id: sessionId }), id);
      await running.waitFor();
      assert.equal(await page.getByTestId("restore-checkpoint").first().isDisabled(), true);
      await page.evaluate(() => window.__fakeCore.emit("web_remote:events_missed", { missed: 12 }));
      await running.waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("restore-checkpoint").first().isEnabled(), true);
    });

    await step("a moved file reads old → new; unsaved files that cannot be read say why, and are read again when asked", async () => {
      await page.evaluate(() => {
        window.__fakeCore.moved = { from: "docs/old.md", to: "docs/new.md" };
        window.__fakeCore.statusFailure = "Git error: Reading the worktree's status failed: index.lock exists";
      });
      await page.getByTestId("restore-checkpoint").first().click();
      const confirm = page.locator(".confirm");
      await confirm
        .getByRole("alert")
        .filter({ hasText: "The worktree's unsaved files could not be read: Git error: Reading the worktree's status failed: index.lock exists" })
        .waitFor();
      await page.evaluate(() => delete window.__fakeCore.statusFailure);
      await confirm.getByRole("button", { name: "Read it again" }).click();
      await confirm.getByTestId("unsaved-files").locator("li", { hasText: "renamed docs/old.md → docs/new.md" }).waitFor();
      assert.equal(await confirm.getByRole("alert").count(), 0);
      await confirm.getByRole("button", { name: "Cancel" }).click();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes" }).click();
      await page.locator(".change-row", { hasText: "docs/old.md → docs/new.md" }).waitFor();
      await page.evaluate(() => delete window.__fakeCore.moved);
      await page.getByRole("button", { name: "Refresh changes" }).click();
      await page.locator(".change-row", { hasText: "docs/new.md" }).waitFor({ state: "detached" });
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    });

    await step("the recording plays back and scrubs", async () => {
      await page.getByTestId("play-recording").click();
      const player = page.getByTestId("recording-player");
      await player.locator(".xterm").waitFor();
      // The first frame shows before Play, and the checkpoint sits on the scrubber.
      await player.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      const mark = player.getByTestId("recording-checkpoint");
      assert.equal(await mark.count(), 1);
      assert.equal(await mark.getAttribute("title"), "Checkpoint: Greeting added");
      await mark.click();
      await player.locator(".xterm-rows", { hasText: "agent heard: add a greeting" }).waitFor();
      await player.getByLabel("Position in the recording").evaluate((el) => {
        el.value = "1.5";
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await player.locator(".xterm-rows", { hasText: "agent heard: add a greeting" }).waitFor();
      assert.equal(await player.locator(".xterm-rows", { hasText: "done" }).count(), 0, "nothing past the position shows");
      await page.screenshot({ path: path.join(outDir, "27-recording-dark.png") });
      await page.keyboard.press("Escape");
    });

    await step("on the desktop the recording is saved as a file, and a recording file plays in its place", async () => {
      await page.getByTestId("play-recording").click();
      const files = page.getByTestId("recording-files");
      const player = page.getByTestId("recording-player");
      await player.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      await files.locator('input[name="recording-save-to"]').fill("session.cast");
      await files.getByTestId("export-recording").click();
      await files.locator(".error-line", { hasText: "not an absolute path: session.cast" }).waitFor();
      await files.locator('input[name="recording-save-to"]').fill("/home/me/session.cast");
      await files.getByTestId("export-recording").click();
      await files.getByRole("status").filter({ hasText: "Saved a copy to /home/me/session.cast." }).waitFor();
      const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.exportedRecordings), [{ sessionId, destPath: "/home/me/session.cast" }]);

      await files.locator('input[name="recording-open"]').fill("/home/me/missing.cast");
      await files.getByTestId("import-recording").click();
      await page.locator(".dialog .error-line", { hasText: "Failed to read recording file" }).waitFor();
      await files.locator('input[name="recording-open"]').fill("/home/me/other.cast");
      await files.getByTestId("import-recording").click();
      await player.locator(".xterm-rows", { hasText: "recorded on another machine" }).waitFor();
      assert.equal(await player.getByTestId("recording-checkpoint").count(), 0, "another file carries no checkpoint of this session");
      await page.locator(".dialog", { hasText: "Recording file /home/me/other.cast" }).waitFor();
      await files.getByTestId("play-session-recording").click();
      await player.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
      await page.screenshot({ path: path.join(outDir, "27b-recording-files-dark.png") });
      await page.keyboard.press("Escape");
    });

    await step("a recording file's terminal size is bounded", async () => {
      await page.getByTestId("play-recording").click();
      const files = page.getByTestId("recording-files");
      const player = page.getByTestId("recording-player");
      await files.locator('input[name="recording-open"]').fill("/home/me/wide.cast");
      await files.getByTestId("import-recording").click();
      await page.locator(".dialog", { hasText: "Recording file /home/me/wide.cast" }).waitFor();
      await player.locator(".xterm-rows", { hasText: "-----" }).waitFor();
      const rows = await player.locator(".xterm-rows > div").evaluateAll((divs) => divs.slice(0, 2).map((d) => d.textContent.trim().length));
      assert.deepEqual(rows, [1000, 200], "the 5000 columns the file claims are cut to 1000");
      await page.keyboard.press("Escape");
    });

    await step("the checkpoint shortcut of the keybinding settings saves one; control keys in the terminal stay the terminal's", async () => {
      await page.locator(".xterm").click();
      await page.keyboard.press("Control+k");
      await page.waitForTimeout(200);
      const before = await page.evaluate(() => window.__fakeCore.checkpoints.length);
      await page.locator(".session-title").focus();
      await page.keyboard.press("Control+k");
      await page.getByText("Checkpoint saved.").waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.checkpoints.length), before + 1);
      // From the terminal the shortcut takes Shift, which no terminal key uses.
      await page.locator(".xterm").click();
      await page.keyboard.press("Control+Shift+K");
      await page.waitForFunction((n) => window.__fakeCore.checkpoints.length === n, before + 2);
      const sent = await page.evaluate(() => window.__fakeCore.writes);
      assert.ok(sent.includes(11), "Ctrl+K in the terminal reached the agent");
    });

    await step("publishing fails with the core's words where it was asked", async () => {
      await page.getByRole("button", { name: "Publish" }).click();
      await page.locator(".session-view > .error-line", { hasText: "Publishing needs a remote branch" }).waitFor();
    });

    await step("a machine without a network says so in the top bar until the network is back", async () => {
      const chip = page.getByTestId("network-offline");
      assert.equal(await chip.count(), 0, "nothing is said while the network is there");
      await page.evaluate(() => window.__fakeCore.emit("app:network_status", { online: false }));
      await chip.waitFor();
      assert.match(await chip.getAttribute("title"), /fetches, pushes and the forges wait/);
      await page.evaluate(() => window.__fakeCore.emit("app:network_status", { online: true }));
      await chip.waitFor({ state: "detached" });
    });

    await step("a project's configuration that did not reach origin is told wherever the user is", async () => {
      await page.evaluate(() =>
        window.__fakeCore.emit("config:sync_failed", { project_id: "p1", project_name: "demo", error: "origin refused the push: protected branch", reverted: false }),
      );
      const chip = page.getByTestId("config-sync-chip");
      await chip.filter({ hasText: "The configuration of demo is not synced" }).click();
      const notice = page.getByTestId("config-sync-failure");
      await notice.filter({ hasText: "saved here but not in step with origin: origin refused the push: protected branch" }).waitFor();
      await shots("29a-config-sync-failed");
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await chip.waitFor({ state: "detached" });
    });

    await step("a project's failure goes once its configuration is announced again, in step with origin", async () => {
      await page.evaluate(() => {
        window.__fakeCore.emit("config:sync_failed", { project_id: "p1", project_name: "demo", error: "origin did not answer", reverted: false });
        window.__fakeCore.emit("config:sync_failed", { project_id: "p2", project_name: "other", error: "origin did not answer", reverted: false });
      });
      const chip = page.getByTestId("config-sync-chip");
      await chip.filter({ hasText: "2 configurations are not synced" }).waitFor();
      // What a save, or the sync that finds the branch in step again, sends.
      await page.evaluate(() => window.__fakeCore.emit("project:config_updated", { project_id: "p1" }));
      await chip.filter({ hasText: "The configuration of other is not synced" }).waitFor();
      await page.evaluate(() => window.__fakeCore.emit("project:config_updated", { project_id: "p2" }));
      await chip.waitFor({ state: "detached" });
    });

    await step("the desktop's menu bar opens the settings and the dialog to add a project", async () => {
      await page.evaluate(() => window.__fakeCore.emit("menu:settings", null));
      await page.locator('[data-testid="open-settings"].active').waitFor();
      await page.getByTestId("open-settings").click();
      await page.evaluate(() => window.__fakeCore.emit("menu:import-folder", null));
      const dialog = page.getByRole("dialog", { name: "Add a project" });
      await dialog.getByRole("tab", { selected: true }).filter({ hasText: "Import" }).waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    });

    await step("a setting saved over the desktop route reaches the core", async () => {
      await page.getByTestId("open-settings").click();
      // The font fields offer the desktop's monospace fonts.
      assert.equal(await page.locator('input[name="appearance.mono_font"]').getAttribute("list"), "monospace-fonts");
      await page.locator('[data-testid="monospace-fonts"] option[value="DejaVu Sans Mono"]').waitFor({ state: "attached" });
      await page.locator('input[name="appearance.font_size"]').fill("15");
      await page.getByTestId("save-settings").click();
      await page.locator(".settings-form .ok").waitFor();
      const size = await page.evaluate(() => window.__fakeCore.config.appearance.font_size);
      assert.equal(size, 15);
      // Sent with the record the form read, for the core to keep what changed since.
      assert.equal(await page.evaluate(() => window.__fakeCore.savedBase?.appearance?.font_size), 13);
      // A form without edits shows the settings as another change left them.
      await page.evaluate(() => {
        const core = window.__fakeCore;
        core.config = { ...core.config, appearance: { ...core.config.appearance, mono_font: "Hack" } };
        core.emit("settings:portable_config_updated", null);
      });
      await page.waitForFunction(() => document.querySelector('input[name="appearance.mono_font"]')?.value === "Hack");
    });

    await step("an account connected in the browser that fails says why in the connect form", async () => {
      await page.locator(".settings-view .tabs").getByRole("tab", { name: "Accounts" }).click();
      const form = page.getByTestId("connect-account");
      await form.getByTestId("connect-in-browser").click();
      await form.getByTestId("connect-waiting").waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.oauthOpened), "github");
      await page.evaluate(() => {
        window.__fakeCore.connectResult = { provider: "github", hostname: "github.com", label: null, error: "Database is locked" };
      });
      await form.locator(".error-line", { hasText: "GitHub (github.com) could not be connected: Database is locked" }).waitFor();
      await form.getByTestId("connect-waiting").waitFor({ state: "detached" });
    });

    await step("the themes list follows themes installed elsewhere", async () => {
      await page.locator(".settings-view .tabs").getByRole("tab", { name: "Themes" }).click();
      const themes = page.getByTestId("themes");
      await themes.getByText("No theme extensions installed.").waitFor();
      await page.evaluate(() => {
        window.__fakeCore.config.appearance.installed_themes = [
          { extension_id: "x.night", name: "Night", publisher: "x", version: "1.0.0", themes: [{ id: "night", label: "Night", theme_type: "dark" }] },
        ];
        window.__fakeCore.emit("themes:changed", null);
      });
      await themes.getByTestId("theme-row").filter({ hasText: "Night" }).waitFor();
      await page.evaluate(() => delete window.__fakeCore.config.appearance.installed_themes);
      await page.locator(".settings-view .tabs").getByRole("tab", { name: "config.yaml" }).click();
    });

    await step("the MCP servers and skills lists follow changes made elsewhere", async () => {
      const tab = (name) => page.locator(".settings-view .tabs").getByRole("tab", { name }).click();
      await tab("MCP servers");
      const servers = page.getByTestId("mcp-servers");
      await servers.getByText("No MCP servers yet.").waitFor();
      await page.evaluate(() => {
        window.__fakeCore.mcpServers = [{ id: "m1", title: "docs", transportType: "stdio", packageIdentifier: "docs-server", envVars: [], syncedAgents: [], projectId: null, installedAt: "" }];
        window.__fakeCore.emit("mcp_servers:changed", { project_id: null });
      });
      await servers.getByTestId("mcp-server-row").filter({ hasText: "docs" }).waitFor();
      await tab("Skills");
      const skills = page.getByTestId("skills");
      await skills.getByText("No global skills yet.").waitFor();
      await page.evaluate(() => {
        window.__fakeCore.globalSkills = [{ name: "review", source: "team/skills", sourceUrl: "", installedAt: "" }];
        window.__fakeCore.emit("skills:changed", { project_id: "p1", global: true });
      });
      await skills.getByTestId("skill-row").filter({ hasText: "review" }).waitFor();
      await page.locator(".settings-view .tabs").getByRole("tab", { name: "config.yaml" }).click();
    });

    await step("a chord goes to the session waiting for the user, another to the tree, from the terminal too", async () => {
      // From the settings, where no session is open.
      assert.ok(await page.locator(".settings-view").isVisible());
      await page.getByTestId("session-row").locator(".dot-waiting").waitFor();
      await page.keyboard.press("Control+Shift+G");
      await page.locator(".session-view").waitFor({ timeout: 5000 });
      await page.locator(".tree-row.session.selected").locator(".dot-waiting").waitFor();
      await page.locator(".xterm").click();
      await page.locator(".xterm.focus").waitFor();
      await page.keyboard.press("Control+Shift+E");
      await page.waitForFunction(() => document.activeElement?.matches('[data-testid="session-row"].selected'), null, { timeout: 3000 });
      // The tree's keys work from there: Enter opens the row.
      await page.keyboard.press("Enter");
      await page.locator(".session-view").waitFor();
      const labels = await page.evaluate(() => [...document.querySelectorAll("kbd")].map((k) => k.textContent));
      assert.ok(labels.length > 0);
      await page.keyboard.press("Control+Shift+P");
      await page.locator(".palette-input").fill("waiting");
      assert.match(await page.locator(".palette").innerText(), /Go to the next session waiting for you[\s\S]*Ctrl\+Shift\+G/);
      await page.keyboard.press("Escape");
    });

    await step("on a phone the terminal takes the screen and the panes become tabs", async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.locator(".brand").click();
      await page.getByRole("button", { name: "Workspace" }).click();
      await page.getByTestId("session-row").first().click();
      await page.locator(".session-centre .xterm-rows", { hasText: "agent heard: add a greeting" }).waitFor();
      await page.waitForTimeout(300); // the drawer slides shut
      assert.equal(await page.locator(".session-panes").isVisible(), false);
      await page.screenshot({ path: path.join(outDir, "22-session-phone-dark.png") });
      await page.locator(".phone-tabs").getByRole("tab", { name: "Changes" }).click();
      await page.locator(".session-panes .change-row").first().waitFor();
      assert.equal(await page.locator(".session-centre").isVisible(), false);
      await page.screenshot({ path: path.join(outDir, "23-session-phone-changes-dark.png") });
      await page.setViewportSize({ width: 1280, height: 800 });
    });

    const blockedUpdate = async () => {
      await page.getByRole("button", { name: "Update from base" }).click();
      await page.getByRole("button", { name: "Replay now" }).click();
      await page.locator(".blocked-file", { hasText: "notes.txt" }).waitFor();
    };
    const chose = (file, label) => page.getByRole("radiogroup", { name: `Resolution of ${file}` }).getByLabel(label);

    await step("the base update stops on conflicted files and resumes with the user's choices", async () => {
      await page.getByTestId("session-row").first().click();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Base" }).click();
      await page.getByRole("button", { name: "Update from base" }).click();
      await page.getByTestId("base-rewritten").filter({ hasText: "1 commit(s) it no longer holds" }).waitFor();
      await page.getByRole("button", { name: "Replay now" }).click();
      await page.locator(".blocked-file", { hasText: "notes.txt" }).waitFor();
      await page.getByRole("button", { name: "notes.txt" }).click();
      // Both sides' changes are shown.
      await page.locator(".blocked-files .sbs-added", { hasText: "add a greeting" }).waitFor();
      await page.locator(".blocked-files .sbs-added", { hasText: "from the base" }).waitFor();
      await shots("25-base-update-blocked");
      const resume = page.getByRole("button", { name: "Continue update" });
      assert.equal(await resume.isDisabled(), true, "resuming needs a choice for every file");
      // Without a clean proposal the merge can only be written.
      assert.equal(await chose("util.py", "Use the merge").isDisabled(), true);
      await chose("notes.txt", "Use the merge").check();
      await chose("util.py", "Keep the session's").check();
      await resume.click();
      await page.getByText("Up to date:").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.resolutions), [
        { path: "notes.txt", choice: "merged" },
        { path: "util.py", choice: "ours" },
      ]);
      // The choices name the stop they were made for.
      const core = await page.evaluate(() => ({ resumedFor: window.__fakeCore.resumedFor, first: window.__fakeCore.checkpoints[0].id }));
      assert.equal(core.resumedFor, core.first);
    });

    await step("the merge editor starts from the proposal and the resume carries the text written", async () => {
      await blockedUpdate();
      assert.equal(await page.getByRole("button", { name: "Continue update" }).isDisabled(), true, "a new stop starts undecided");
      await page.getByTestId("edit-merge").first().click();
      const editor = page.getByTestId("merge-editor");
      await editor.locator(".sbs-added", { hasText: "from the base" }).first().waitFor();
      const merged = editor.locator('textarea[name="merged-text"]');
      assert.equal(await merged.inputValue(), "add a greeting\nfrom the base\n");
      await merged.fill("add a greeting\nfrom the base\nand mine\n");
      await shots("25b-merge-editor");
      await page.getByTestId("save-merge").click();
      await page.getByText("Your merge of this file will be used.").waitFor();
      await chose("util.py", "Take the base's").check();
      await page.getByRole("button", { name: "Continue update" }).click();
      await page.getByText("Up to date:").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.resolutions), [
        { path: "notes.txt", choice: "merged", customMergedText: "add a greeting\nfrom the base\nand mine\n" },
        { path: "util.py", choice: "theirs" },
      ]);
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.keptMarkers), []);
    });

    await step("a stop read straight after another (the events between them missed) starts undecided, and the resume names its own checkpoint", async () => {
      await blockedUpdate();
      await page.getByTestId("edit-merge").first().click();
      await page.getByTestId("merge-editor").locator('textarea[name="merged-text"]').fill("written for the first stop\n");
      await page.getByTestId("save-merge").click();
      const used = page.getByText("Your merge of this file will be used.");
      await used.waitFor();
      await chose("util.py", "Take the base's").check();
      const resume = page.getByRole("button", { name: "Continue update" });
      assert.equal(await resume.isEnabled(), true);
      // The run went on and stopped on the next checkpoint, on the same files.
      const next = "b".repeat(40);
      await page.evaluate((checkpointId) => {
        const core = window.__fakeCore;
        const sessionId = core.sessions[0].id;
        const { phase, activity } = core.baseUpdates[sessionId];
        core.baseUpdates[sessionId] = { sessionId, phase: { ...phase, blockedCheckpointId: checkpointId }, activity };
        core.emit("web_remote:events_missed", { missed: 3 });
      }, next);
      await used.waitFor({ state: "detached" });
      assert.equal(await resume.isDisabled(), true, "the next stop starts undecided");
      assert.equal(await chose("util.py", "Take the base's").isChecked(), false);
      await chose("notes.txt", "Keep the session's").check();
      await chose("util.py", "Keep the session's").check();
      await resume.click();
      await page.getByText("Up to date:").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.resolutions), [
        { path: "notes.txt", choice: "ours" },
        { path: "util.py", choice: "ours" },
      ]);
      assert.equal(await page.evaluate(() => window.__fakeCore.resumedFor), next);
    });

    await step("a merge that still holds conflict markers is used only once confirmed", async () => {
      await blockedUpdate();
      await page.getByTestId("edit-merge").nth(1).click();
      const editor = page.getByTestId("merge-editor");
      const merged = editor.locator('textarea[name="merged-text"]');
      assert.match(await merged.inputValue(), /^<<<<<<< ours\n/);
      await editor.getByText("still holds conflict markers").waitFor();
      await page.getByTestId("save-merge").click();
      await editor.getByRole("alert").filter({ hasText: "Use this text with its markers?" }).waitFor();
      await page.getByTestId("save-merge-with-markers").click();
      await chose("notes.txt", "Use the merge").check();
      await page.getByRole("button", { name: "Continue update" }).click();
      await page.getByText("Up to date:").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.keptMarkers), ["util.py"]);
    });

    await step("on the desktop a blocked file opens in the merge program, its refusal shown on the file, and the update goes on with what it saved", async () => {
      await blockedUpdate();
      const file = (path) => page.locator(".blocked-files > li").filter({ has: page.getByRole("button", { name: path, exact: true }) });
      assert.equal(await page.locator(".blocked-files").getByTestId("open-merge-tool").count(), 2, "each blocked file offers the merge program");
      const sessionId = await page.evaluate(() => window.__fakeCore.sessions[0].id);

      const refusal = "Invalid operation: No 3-way merge tool configured or detected. Configure one in Settings.";
      await page.evaluate((text) => (window.__fakeCore.baseMergeToolFailure = text), refusal);
      await file("notes.txt").getByTestId("open-merge-tool").click();
      await file("notes.txt").locator(".error-line", { hasText: refusal }).getByTestId("open-merge-tool-settings").waitFor();
      assert.equal(await file("util.py").locator(".error-line").count(), 0, "the refusal is shown on the file it was asked for");

      await page.evaluate(() => (window.__fakeCore.baseMergeToolFailure = null));
      const reads = await page.evaluate(() => window.__fakeCore.baseUpdateReads);
      await chose("notes.txt", "Keep the session's").check();
      await chose("util.py", "Take the base's").check();
      const resume = page.getByRole("button", { name: "Continue update" });
      assert.equal(await resume.isEnabled(), true);
      await file("util.py").getByTestId("open-merge-tool").click();
      await file("util.py").getByTestId("open-merge-tool").filter({ hasText: "In the merge tool…" }).waitFor();
      assert.equal(await resume.isDisabled(), true, "the update waits while the merge program is open");
      await file("util.py").scrollIntoViewIfNeeded();
      await shots("25c-base-update-merge-tool-open");
      await page.evaluate(() => window.__fakeCore.closeMergeTool());
      await file("util.py").getByText("The merge saved in the merge tool will be used.").waitFor();
      await page.locator(".activity", { hasText: "Hand-merged util.py" }).waitFor();
      assert.equal(await chose("util.py", "Use the merge").isChecked(), true);
      await page.waitForFunction((n) => window.__fakeCore.baseUpdateReads > n, reads);
      await file("util.py").scrollIntoViewIfNeeded();
      await shots("25d-base-update-merge-tool-saved");
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.baseMergeTools), [
        { sessionId, filePath: "notes.txt" },
        { sessionId, filePath: "util.py" },
      ]);

      await resume.click();
      await page.getByText("Up to date:").waitFor();
      // No text of the page's own: the core takes the merge the program saved.
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.resolutions), [
        { path: "notes.txt", choice: "ours" },
        { path: "util.py", choice: "merged" },
      ]);
    });

    await step("on the desktop a conflicted file opens in the merge program, and what it saved is marked resolved", async () => {
      await page.evaluate(() => (window.__fakeCore.merge = { state: "merge", conflicted_files: ["notes.txt"] }));
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Git" }).click();
      await page.getByRole("button", { name: "Refresh git" }).click();
      const merge = page.getByTestId("merge-in-progress");
      const row = merge.getByTestId("conflicted-files").locator("li", { hasText: "notes.txt" });
      await row.getByTestId("open-merge-tool").click();
      await page.waitForFunction(() => window.__fakeCore.mergeTools.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.mergeTools[0]), { path: "/work/demo-worktree", filePath: "notes.txt" });
      await page.evaluate(() => (window.__fakeCore.mergeToolSaved = true));
      await row.getByTestId("mark-resolved").click();
      await merge.filter({ hasText: "Every conflict is resolved" }).waitFor();
      await merge.getByTestId("complete-merge").click();
      await merge.waitFor({ state: "detached" });
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.mergeCommits), ["Merge into quaverlin/quiet-river"]);
      await page.getByTestId("git-commits").locator("li", { hasText: "Merge into quaverlin/quiet-river" }).waitFor();
    });

    await step("in a rebase, keeping this branch's version takes the commit being replayed", async () => {
      await page.evaluate(() => {
        window.__fakeCore.merge = { state: "rebase", conflicted_files: ["mine.txt", "upstream.txt"] };
        window.__fakeCore.conflictChoices = [];
      });
      await page.getByRole("button", { name: "Refresh git" }).click();
      const merge = page.getByTestId("merge-in-progress");
      const rows = merge.getByTestId("conflicted-files");
      await rows.locator("li", { hasText: "mine.txt" }).getByTestId("take-ours").click();
      await rows.locator("li", { hasText: "upstream.txt" }).getByTestId("take-theirs").click();
      await merge.filter({ hasText: "Every conflict is resolved" }).waitFor();
      // git's "theirs" in a rebase is the branch's own commit.
      assert.deepEqual(await page.evaluate(() => window.__fakeCore.conflictChoices), [
        { filePath: "mine.txt", strategy: "theirs" },
        { filePath: "upstream.txt", strategy: "ours" },
      ]);
      await page.evaluate(() => (window.__fakeCore.merge = null));
      await page.getByRole("button", { name: "Refresh git" }).click();
      await merge.waitFor({ state: "detached" });
    });

    await step("the environment pane shows the local address and live command output as text", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
      const logs = page.getByTestId("session-logs");
      await logs.locator(".log-stdout", { hasText: "listening on 5173" }).waitFor();
      await logs.locator(".log-stderr", { hasText: "<b>warning</b>: port busy" }).waitFor();
      assert.equal(await logs.locator("b").count(), 0, "outside text is not markup");
      // A non-web address from outside is never a link; the port's address stands in.
      assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
      await page.locator('a[href="http://localhost:5173/"]').waitFor();
      await page.screenshot({ path: path.join(outDir, "26-environment-dark.png") });
    });

    await step("the environment's log empties when the core clears it and when Clear is answered", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const pane = page.getByRole("region", { name: "Environment" });
      const logs = page.getByTestId("session-logs");
      const empty = pane.getByText("No command output yet.");
      // A new start of the commands clears the log: the core names the session by its bare id.
      await page.evaluate((sessionId) => window.__fakeCore.emit("session:logs_cleared", sessionId), id);
      await empty.waitFor();
      assert.equal(await logs.locator(".log").count(), 0);
      const line = (text) => ({ sessionId: id, log: { timestamp: new Date().toISOString(), stream: "stdout", command_name: "dev", line: text } });
      await page.evaluate((payload) => window.__fakeCore.emit("session:log", payload), line("ready again"));
      await logs.locator(".log-stdout", { hasText: "ready again" }).waitFor();
      // Clear empties the pane.
      await pane.getByRole("button", { name: "Clear" }).click();
      await empty.waitFor();
      assert.equal(await logs.locator(".log").count(), 0);
    });

    await step("the start-up commands offer Stop and Restart while the core says they run, whatever a start's news said", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const server = page.getByTestId("dev-server");
      const state = server.getByTestId("dev-server-state");
      await state.filter({ hasText: "Start-up commands running" }).waitFor();
      await server.getByTestId("restart-dev-server").waitFor();
      await server.getByTestId("stop-dev-server").click();
      await state.filter({ hasText: "Start-up commands stopped" }).waitFor();
      await server.getByTestId("start-dev-server").waitFor();
      // The news of a start whose commands do not run (a start that ran
      // none): the pane asks the core again and stays as its answer says.
      const asked = await page.evaluate(() => window.__fakeCore.commandsAsked);
      await page.evaluate(
        (sessionId) => window.__fakeCore.emit("sessions:updated", { session_id: sessionId, domain_active: true, subdomain: null, domain_url: null }),
        id,
      );
      await page.waitForFunction((before) => window.__fakeCore.commandsAsked > before, asked);
      assert.match(await state.innerText(), /Start-up commands stopped/);
      assert.equal(await server.getByTestId("stop-dev-server").count(), 0, "no Stop for commands that do not run");
      await server.getByTestId("start-dev-server").click();
      await state.filter({ hasText: "Start-up commands running" }).waitFor();
      await server.getByTestId("stop-dev-server").waitFor();
      await server.getByTestId("restart-dev-server").waitFor();
    });

    await step("a title typed once the list shows the last checkpoint, before the core's answer came, stays", async () => {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
      const title = page.locator('input[name="checkpoint-title"]');
      const save = page.getByTestId("create-checkpoint");
      await page.evaluate(() => (window.__fakeCore.checkpointReplyDelay = 800));
      await title.fill("Typed too early");
      await save.click();
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "Typed too early" }).waitFor();
      await title.fill("The next one");
      await save.and(page.locator(":enabled")).waitFor();
      await page.evaluate(() => (window.__fakeCore.checkpointReplyDelay = 0));
      assert.equal(await title.inputValue(), "The next one");
    });

    await step("a checkpoint the agent prepares waits in the timeline's composer until the user saves or dismisses it", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      const before = await page.evaluate(() => window.__fakeCore.checkpoints.length);
      const prepare = (title) =>
        page.evaluate(([sessionId, t]) => window.__fakeCore.emit("mcp:prepare_checkpoint", { session_id: sessionId, title: t, description: "Greets by name.\nTests pass." }), [id, title]);
      // Another pane is open when it comes: the timeline is brought into view.
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes" }).click();
      await prepare("Greeting by name");
      const proposal = page.getByTestId("checkpoint-proposal");
      await proposal.waitFor();
      assert.equal(await proposal.locator('input[name="checkpoint-title"]').inputValue(), "Greeting by name");
      assert.equal(await proposal.locator('textarea[name="checkpoint-description"]').inputValue(), "Greets by name.\nTests pass.");
      await shots("21d-checkpoint-proposal");
      await proposal.getByTestId("dismiss-checkpoint-proposal").click();
      await proposal.waitFor({ state: "detached" });
      assert.equal(await page.locator('input[name="checkpoint-title"]').inputValue(), "");
      await prepare("Greeting by name");
      await proposal.locator('input[name="checkpoint-title"]').fill("Greeting by name, edited");
      assert.equal(await page.evaluate(() => window.__fakeCore.checkpoints.length), before, "nothing is saved before the user's click");
      await proposal.getByTestId("create-checkpoint").click();
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "Greeting by name, edited" }).waitFor();
      await proposal.waitFor({ state: "detached" });
      const saved = await page.evaluate(() => window.__fakeCore.checkpoints.map(({ title, description }) => ({ title, description })));
      assert.deepEqual(saved.slice(before), [{ title: "Greeting by name, edited", description: "Greets by name.\nTests pass." }]);
    });

    await step("a finished base update's rewritten checkpoints show in the open timeline", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => {
        const core = window.__fakeCore;
        core.checkpoints = [...core.checkpoints, { ...core.checkpoints[0], id: "w".padEnd(40, "1"), kind: "wip", title: "Set aside by the update" }];
        core.emit("session:base_update_state", { sessionId, phase: { phase: "completed", completed: 1, durationMs: 10 }, activity: [] });
      }, id);
      await page.getByTestId("timeline").locator(".cp-title", { hasText: "Set aside by the update" }).waitFor({ timeout: 5000 });
    });

    await step("a merge the agent prepares opens the merge dialog, which asks before it merges", async () => {
      const id = await page.evaluate(() => window.__fakeCore.sessions[0].id);
      await page.evaluate((sessionId) => window.__fakeCore.emit("mcp:prepare_merge", { session_id: sessionId }), id);
      const dialog = page.getByRole("dialog", { name: "Merge to parent" });
      await dialog.getByTestId("merge-submit").waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    });

    await step("deleting a session says what would be lost and needs a second choice", async () => {
      await page.getByTestId("session-row").first().click();
      await page.getByTestId("delete-session").click();
      const dialog = page.getByTestId("delete-session-dialog");
      await dialog.locator(".losses li", { hasText: "uncommitted changes" }).waitFor();
      await dialog.getByTestId("unsaved-files").filter({ hasText: "notes.txt" }).waitFor();
      await page.screenshot({ path: path.join(outDir, "24-delete-session-dark.png") });
      await dialog.getByText("Also delete the branch on the remote").click();
      await page.getByTestId("confirm-delete-session").click();
      await page.getByTestId("session-row").waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__fakeCore.sessions.length), 0);
      // Origin kept the branch: the user hears it once the session's view is gone.
      const warning = page.getByTestId("deletion-warning");
      await warning.waitFor();
      assert.match(await warning.innerText(), /The branch '.+' was not deleted on origin: hook declined/);
      await shots("28-deletion-warning");
      await page.getByTestId("deletion-warnings").getByRole("button", { name: "Dismiss" }).click();
      await page.getByTestId("deletion-warnings").waitFor({ state: "detached" });
    });

    // Last: the offer stays on the page until the restart ends it.
    await step("a newer version is offered, installed, and the program restarts; the menu's About names the version", async () => {
      await page.evaluate(() => (window.__fakeCore.updateFailure = "the signature was made with another key than the updater's"));
      await page.evaluate(() => window.__fakeCore.emit("update-available", { version: "0.5.0", body: "Faster diffs." }));
      const notice = page.getByTestId("update-notice");
      await notice.filter({ hasText: "Quaverlin 0.5.0 is available." }).waitFor();
      await shots("29-update-notice");
      await notice.getByTestId("install-update").click();
      await notice.locator(".error-line", { hasText: "another key than the updater's" }).waitFor();
      assert.equal(await page.evaluate(() => window.__fakeCore.restarted ?? false), false, "no restart after a failed installation");
      await page.evaluate(() => (window.__fakeCore.updateFailure = null));
      await notice.getByTestId("install-update").click();
      await page.waitForFunction(() => window.__fakeCore.restarted === true);
      assert.equal(await page.evaluate(() => window.__fakeCore.updateInstalled), true);

      await page.evaluate(() => window.__fakeCore.emit("menu:about", null));
      const about = page.getByRole("dialog", { name: "About Quaverlin" });
      await about.getByTestId("about-version").filter({ hasText: "Version 0.4.1" }).waitFor();
      await shots("29b-about");
      await page.keyboard.press("Escape");
      await about.waitFor({ state: "detached" });

      // Help → Send Feedback: the words with the version, to the clipboard.
      await page.evaluate(() => document.addEventListener("copy", (e) => (window.__copied = e.target.value ?? null)));
      await page.evaluate(() => window.__fakeCore.emit("menu:feedback", null));
      const feedback = page.getByRole("dialog", { name: "Send feedback" });
      assert.equal(await feedback.getByTestId("feedback-copy").isDisabled(), true, "nothing to copy yet");
      await feedback.getByTestId("feedback-text").fill("The tree loses its scroll position.");
      await feedback.getByTestId("feedback-copy").click();
      await feedback.getByTestId("feedback-copied").waitFor();
      await shots("29d-feedback");
      const copied = await page.evaluate(() => window.__copied);
      assert.match(copied, /^The tree loses its scroll position\.\n\n---\nQuaverlin 0\.4\.1\n/);
      await page.keyboard.press("Escape");
      await feedback.waitFor({ state: "detached" });
    });

    await step("a .env save that did not reach a session's worktree says which, instead of that every session has it", async () => {
      await page.getByTestId("project-row").first().click();
      const stored = page.getByTestId("stored-files");
      await stored.getByTestId("stored-file").filter({ hasText: ".env" }).getByTestId("edit-env-file").click();
      const editor = stored.getByTestId("env-editor");
      await editor.getByTestId("add-env-entry").click();
      await editor.locator('input[name="env-key-0"]').fill("API_KEY");
      await editor.locator('input[name="env-value-0"]').fill("s3cret");
      const skipped = ".env was not written to the worktree /home/me/.quaverlin/w/ab12 of session s1: .env is a symbolic link";
      await page.evaluate((warning) => (window.__fakeCore.envFileWarnings = [warning]), skipped);
      await editor.getByTestId("save-env-file").click();
      await editor.getByTestId("env-sync-warning").filter({ hasText: skipped }).waitFor();
      assert.equal(await stored.getByText("the open sessions have it now").count(), 0);
      await shots("29c-env-save-warning");
      // Saved again once every worktree takes it: the editor closes and says so.
      await page.evaluate(() => (window.__fakeCore.envFileWarnings = []));
      await editor.getByTestId("save-env-file").click();
      await stored.getByRole("status").filter({ hasText: "Saved .env; the open sessions have it now." }).waitFor();
      await editor.waitFor({ state: "detached" });
    });
  },
});

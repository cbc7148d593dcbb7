// A session's layout, in a real browser against `quaverlin --headless`: the
// terminal and the panes side by side, stacked, one at a time as tabs,
// sliding in over the terminal, or the terminal beside two panes at once,
// with the panes shown, kept by the core for each session (it stands after a
// reload), and a new session starting as the last one was laid out.
//   node session_layout_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { chmodSync, existsSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { newSessionFromTree, openProgramPage, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("session-layout");
const step = steps.step;

const program = {};
let context;
let origin;
try {
  // Two long files whose changes lie far apart, for the keys that go from
  // change to change: one diff drawn whole, one drawn as it scrolls.
  const numbered = (count) => Array.from({ length: count }, (_, i) => `line ${i + 1}`);
  origin = await startGitOrigin(
    makeOrigin(root, undefined, { "README.md": "# Demo\n", "long.txt": numbered(1300).join("\n") + "\n", "huge.txt": numbered(3000).join("\n") + "\n" }),
  );
  const agent = path.join(root, "fake-agent");
  writeFileSync(agent, '#!/bin/sh\necho "fake agent ready"\ncat >/dev/null\n');
  chmodSync(agent, 0o755);
  // Keys left empty in the settings keep their defaults ("v" and " ", "y").
  await startProgram(args.quaverlin, root, {}, program, 'keybindings:\n  visual_mode: ""\n  yank: []\n');
  await prepare(WebSocket, program, [
    ["clone_repository", { clone_url: `http://127.0.0.1:${origin.port}/team/demo.git`, owner: "team", repo_name: "demo" }],
    ["create_agent_config", { config: { name: "Fake agent", agent_type: "fake-cli", executable_path: agent } }],
  ]);

  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;

  const view = page.getByTestId("session-view");
  const newSession = async () => {
    await newSessionFromTree(page, "demo");
    return (await page.locator(".session-title").innerText()).trim();
  };
  const open = async (title) => {
    await page.getByTestId("session-row").filter({ hasText: title }).click();
    await page.locator(".session-title", { hasText: title }).waitFor();
  };
  const mode = async () => (await view.getAttribute("class")).match(/mode-(\w+)/)?.[1];
  const waitForMode = async (want) => {
    await page.locator(`[data-testid="session-view"].mode-${want}`).waitFor();
  };
  const box = (selector) => view.locator(selector).boundingBox();
  const paneTab = (name) => view.locator(".session-panes > .tabs").getByRole("tab", { name });

  let first;
  let second;
  await step("a session laid out stacked with the Timeline shown opens so again after a reload", async () => {
    first = await newSession();
    assert.equal(await mode(), "htile", "side by side to begin with");
    const [centre, panes] = [await box(".session-centre"), await box(".session-panes")];
    assert.ok(panes.x >= centre.x + centre.width - 1, "the panes beside the terminal");
    await view.getByTestId("layout-vtile").click();
    await paneTab("Timeline").click();
    await waitForMode("vtile");
    const [top, below] = [await box(".session-centre"), await box(".session-panes")];
    assert.ok(below.y >= top.y + top.height - 1, "the panes under the terminal");
    assert.ok(below.height > 0.3 * (top.height + below.height), `the panes have room of their own: ${below.height} of ${top.height + below.height}`);
    assert.ok(below.y + below.height <= 801, "and stay in the window");
    await themeShots(page, outDir, "session-layout", "01-stacked");

    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await open(first);
    await waitForMode("vtile");
    assert.equal(await paneTab("Timeline").getAttribute("aria-selected"), "true");
  });

  await step("a new session starts as the last one was laid out; as tabs it shows the terminal or one pane", async () => {
    second = await newSession();
    await waitForMode("vtile");
    await view.getByTestId("layout-tabs").click();
    await waitForMode("tabs");
    const tabs = view.locator(".tabs.phone-tabs");
    await tabs.getByRole("tab", { name: "Git" }).click();
    await view.locator(".session-panes").getByRole("region", { name: "Git" }).waitFor();
    assert.equal(await view.locator(".session-centre").isVisible(), false, "the terminal waits behind its tab");
    await themeShots(page, outDir, "session-layout", "02-tabs");
    await tabs.getByRole("tab", { name: "Terminal" }).click();
    await view.locator(".session-centre").waitFor();
    assert.equal(await view.locator(".session-panes").isVisible(), false, "the panes wait behind theirs");
  });

  await step("each session keeps its own layout", async () => {
    await open(first);
    await waitForMode("vtile");
    assert.equal(await paneTab("Timeline").getAttribute("aria-selected"), "true");
    await open(second);
    await waitForMode("tabs");
    await view.locator(".session-centre").waitFor();
  });

  await step("split shows two panes at once, each chosen apart, and stands after a reload", async () => {
    await open(first);
    await view.getByTestId("layout-split").click();
    await waitForMode("split");
    const top = view.getByTestId("pane-tabs");
    const lower = view.getByTestId("second-pane-tabs");
    assert.equal(await top.getByRole("tab", { name: "Timeline" }).getAttribute("aria-selected"), "true", "the pane shown before stays on top");
    await lower.getByRole("tab", { name: "Git" }).click();
    await view.getByTestId("second-pane").getByRole("region", { name: "Git" }).waitFor();
    const [centre, upper, second] = [await box(".session-centre"), await box(".session-panes > .pane-scroll:not(.second-pane)"), await box('[data-testid="second-pane"]')];
    assert.ok(upper.x >= centre.x + centre.width - 1, "the panes beside the terminal");
    assert.ok(second.y >= upper.y + upper.height - 1, "the second pane under the first");
    assert.ok(second.height > 100 && upper.height > 100, `both have room: ${upper.height} and ${second.height}`);
    await themeShots(page, outDir, "session-layout", "03-split");
    // The pane the other one shows, chosen on top, changes places with it.
    await top.getByRole("tab", { name: "Git" }).click();
    await lower.getByRole("tab", { name: "Timeline", selected: true }).waitFor();
    assert.equal(await top.getByRole("tab", { name: "Git" }).getAttribute("aria-selected"), "true");

    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await open(first);
    await waitForMode("split");
    assert.equal(await view.getByTestId("pane-tabs").getByRole("tab", { name: "Git" }).getAttribute("aria-selected"), "true");
    assert.equal(await view.getByTestId("second-pane-tabs").getByRole("tab", { name: "Timeline" }).getAttribute("aria-selected"), "true");
  });

  await step("slide leaves the terminal the whole width and brings the panes in over it and away", async () => {
    await open(first);
    await view.getByTestId("layout-slide").click();
    await waitForMode("slide");
    const panes = view.locator(".session-panes");
    await panes.getByRole("region", { name: "Git" }).waitFor();
    const [body, centre, over] = [await box(".session-body"), await box(".session-centre"), await box(".session-panes")];
    assert.ok(centre.width >= body.width - 1, `the terminal takes the whole width: ${centre.width} of ${body.width}`);
    assert.ok(over.x < centre.x + centre.width && over.x + over.width <= body.x + body.width + 1, "the panes lie over its right side");
    assert.equal(await view.getByTestId("second-pane").count(), 0, "one pane only");
    await themeShots(page, outDir, "session-layout", "04-slide");
    await view.getByRole("button", { name: "Toggle panes" }).click();
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".session-panes")).visibility === "hidden");
    assert.ok((await box(".session-centre")).width >= body.width - 1, "the terminal keeps its width");
    await view.getByRole("button", { name: "Toggle panes" }).click();
    await panes.getByRole("region", { name: "Git" }).waitFor();
  });

  await step("the sliding keys go from the terminal through the panes and back; the layout key goes to the next layout", async () => {
    const shown = () => page.evaluate(() => getComputedStyle(document.querySelector(".session-panes")).visibility !== "hidden");
    const region = (name) => view.locator(".session-panes").getByRole("region", { name });
    await page.keyboard.press("Control+Shift+L");
    await region("Base").waitFor();
    for (const name of ["Git", "Timeline", "Changes"]) {
      await page.keyboard.press("Control+Shift+H");
      await region(name).waitFor();
    }
    await page.keyboard.press("Control+Shift+H");
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".session-panes")).visibility === "hidden");
    await page.keyboard.press("Control+Shift+H");
    assert.equal(await shown(), false, "the terminal alone is the first view");
    await page.keyboard.press("Control+Shift+L");
    await region("Changes").waitFor();
    assert.equal(await shown(), true);
    // From the last layout of the head's row to the first.
    await page.keyboard.press("Control+Shift+Backslash");
    await waitForMode("split");
    await page.keyboard.press("Control+Shift+Backslash");
    await waitForMode("htile");
    // Elsewhere than the sliding layout the sliding keys change nothing.
    await page.keyboard.press("Control+Shift+L");
    await waitForMode("htile");
    assert.equal(await paneTab("Changes").getAttribute("aria-selected"), "true");
  });

  await step("the swap key trades the places of the terminal and the panes, in the tiling layouts only, and it stands after a reload", async () => {
    const session = page.locator('[data-testid="session-view"]');
    const places = async () => {
      const [centre, panes] = [await box(".session-centre"), await box(".session-panes")];
      return { centre, panes };
    };
    await page.keyboard.press("Control+Shift+Enter");
    await page.locator('[data-testid="session-view"].swapped').waitFor();
    let { centre, panes } = await places();
    assert.ok(panes.x + panes.width <= centre.x + 1 && panes.width > centre.width, `the panes on the left in the larger place: ${JSON.stringify({ centre, panes })}`);
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await open(first);
    await page.locator('[data-testid="session-view"].swapped').waitFor();
    await view.getByTestId("layout-vtile").click();
    await waitForMode("vtile");
    ({ centre, panes } = await places());
    assert.ok(panes.y + panes.height <= centre.y + 1 && panes.height > centre.height, "stacked, the panes above in the larger place");
    await themeShots(page, outDir, "session-layout", "07-swapped");
    await view.getByTestId("layout-tabs").click();
    await waitForMode("tabs");
    assert.doesNotMatch(await session.getAttribute("class"), /swapped/, "as tabs there are no places to trade");
    await view.getByTestId("layout-htile").click();
    await waitForMode("htile");
    await view.locator(".xterm").first().click();
    await page.keyboard.press("Control+Shift+Enter");
    await page.waitForFunction(() => !document.querySelector('[data-testid="session-view"]').classList.contains("swapped"));
    ({ centre, panes } = await places());
    assert.ok(panes.x >= centre.x + centre.width - 1, "back beside the terminal");
  });

  await step("the focus keys take the keyboard from the terminal to each pane shown and round again", async () => {
    await open(first);
    await view.getByTestId("layout-split").click();
    await waitForMode("split");
    await view.locator(".xterm").click();
    const where = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        if (el?.closest(".xterm")) return "terminal";
        if (el?.closest('[data-testid="second-pane-tabs"]')) return `second:${el.textContent}`;
        if (el?.closest('[data-testid="pane-tabs"]')) return `pane:${el.textContent}`;
        return el?.tagName ?? "none";
      });
    const pane = await view.getByTestId("pane-tabs").locator('[aria-selected="true"]').innerText();
    const second = await view.getByTestId("second-pane-tabs").locator('[aria-selected="true"]').innerText();
    for (const want of [`pane:${pane}`, `second:${second}`, "terminal"]) {
      await page.keyboard.press("Control+Shift+BracketRight");
      assert.equal(await where(), want);
    }
    await page.keyboard.press("Control+Shift+BracketLeft");
    assert.equal(await where(), `second:${second}`);
    // The update key shows the Base pane, where the update asks before it runs.
    await page.keyboard.press("Control+Shift+U");
    await view.locator(".session-panes > .pane-scroll:not(.second-pane)").getByRole("region", { name: "Base" }).waitFor();
    assert.equal(await view.getByTestId("pane-tabs").getByRole("tab", { name: "Base" }).getAttribute("aria-selected"), "true");
    // From the head (the layout's button) the first view is the terminal;
    // side by side two views take turns.
    await view.getByTestId("layout-htile").click();
    await waitForMode("htile");
    for (const want of ["terminal", "pane:Base", "terminal"]) {
      await page.keyboard.press("Control+Shift+BracketRight");
      assert.equal(await where(), want);
    }
  });

  await step("the change keys go from change to change of the diff on screen and back", async () => {
    await open(first);
    await view.getByTestId("layout-htile").click();
    await waitForMode("htile");
    await paneTab("Changes").click();
    // Written into every session's worktree: asking the core which one is
    // this session's would take a second client, which takes the page's place.
    const worktrees = path.join(root, "home", "w");
    // Blocks of changed lines: [first line, count].
    const changeBlocks = (file, count, blocks) => {
      const lines = numbered(count);
      for (const [start, length] of blocks) for (let i = start; i < start + length; i++) lines[i] = `changed ${i + 1}`;
      for (const name of readdirSync(worktrees)) writeFileSync(path.join(worktrees, name, file), lines.join("\n") + "\n");
    };
    const refresh = () => view.getByRole("button", { name: "Refresh changes" }).click();
    const longRow = view.locator(".change-row", { hasText: "long.txt" });
    const hugeRow = view.locator(".change-row", { hasText: "huge.txt" });
    // A row keeps its file when a fresh list puts another before it: the
    // row about to be clicked must not turn into another file's.
    changeBlocks("long.txt", 1300, [[100, 40], [600, 40], [1200, 40]]);
    await refresh();
    const firstRow = await longRow.elementHandle();
    changeBlocks("huge.txt", 3000, [[100, 300], [2500, 300]]);
    await refresh();
    await hugeRow.waitFor();
    assert.match(await firstRow.textContent(), /long\.txt/, "the row shown first still shows its file");
    await firstRow.dispose();
    // Where each change start stands below the top of what scrolls it, in pixels.
    const offsets = (diff) =>
      diff.evaluate((pre) => {
        const scroller = pre.classList.contains("virtual") ? pre : pre.closest(".pane-scroll");
        const top = scroller.getBoundingClientRect().top;
        return [...pre.querySelectorAll("[data-change-start]")].map((row) => Math.round(row.getBoundingClientRect().top - top));
      });
    const atTop = async (diff, text) => {
      await page.waitForFunction(
        ([text]) => {
          const row = [...document.querySelectorAll("[data-change-start]")].find((r) => r.textContent.includes(text));
          const pre = row?.closest("pre");
          if (!row || !pre) return false;
          const scroller = pre.classList.contains("virtual") ? pre : pre.closest(".pane-scroll");
          return Math.abs(row.getBoundingClientRect().top - scroller.getBoundingClientRect().top) <= 2;
        },
        [text],
        { timeout: 5000 },
      );
    };

    await longRow.click();
    const long = view.getByTestId("diff").filter({ has: page.locator(".diff-line", { hasText: "changed 101" }) });
    await long.waitFor();
    assert.equal((await offsets(long)).length, 3, "a start for each block of changes");
    await view.locator(".file-diff-head .mono", { hasText: "long.txt" }).click();
    for (const text of ["-line 101", "-line 601", "-line 1201"]) {
      await page.keyboard.press(".");
      await atTop(long, text);
    }
    await page.keyboard.press(",");
    await atTop(long, "-line 601");
    await longRow.click();

    await hugeRow.click();
    const huge = view.locator("pre.virtual[data-testid='diff']");
    await huge.waitFor();
    assert.equal(await huge.getAttribute("data-changes").then((v) => v.split(",").length), 2, "the long diff lists both blocks");
    await view.locator(".file-diff-head .mono", { hasText: "huge.txt" }).click();
    await page.keyboard.press(".");
    await atTop(huge, "-line 101");
    await page.keyboard.press(".");
    await atTop(huge, "-line 2501");
    await page.keyboard.press(",");
    await atTop(huge, "-line 101");
    await hugeRow.click();
  });

  await step("lines chosen in a diff from the keyboard are copied as a piece of the diff, in one column, side by side and scrolled", async () => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const press = async (...keys) => {
      for (const key of keys) await page.keyboard.press(key);
    };
    // Copies with `key` and gives what reached the clipboard.
    const copy = async (key, lines) => {
      await press(key);
      await view.locator(".diff-copied", { hasText: `Copied ${lines} line${lines === 1 ? "" : "s"}` }).waitFor();
      return clipboard();
    };
    const longRow = view.locator(".change-row", { hasText: "long.txt" });
    const hugeRow = view.locator(".change-row", { hasText: "huge.txt" });
    await longRow.click();
    const long = view.getByTestId("diff").filter({ has: page.locator(".diff-line", { hasText: "changed 101" }) });
    await long.locator(".diff-line", { hasText: "-line 101" }).click();
    await press("v", "j", "ArrowDown");
    assert.equal(await long.locator(".diff-line.selected").count(), 3, "the cursor's line and the two below it");
    await themeShots(page, outDir, "session-layout", "06-line-selection");
    assert.equal(await copy("y", 3), "-line 101\n-line 102\n-line 103\n");
    assert.equal(await long.locator(".diff-line.selected").count(), 0, "copying ends the selection");
    // Escape leaves a selection; the space copies the cursor's line alone.
    await press("v", "k", "Escape");
    assert.equal(await long.locator(".diff-line.selected").count(), 0);
    assert.equal(await copy(" ", 1), "-line 102\n");

    // Side by side, a row holds a removed and an added line: both are
    // copied, in the unified diff's order.
    const longFile = view.locator(".file-diff", { has: page.locator(".file-diff-head .mono", { hasText: "long.txt" }) });
    await longFile.getByRole("radio", { name: "Side by side" }).click();
    const split = view.locator("pre.diff.split");
    await split.locator(".diff-line", { hasText: "changed 101" }).click();
    await press("v", "j");
    assert.equal(await copy("y", 2), "-line 101\n-line 102\n+changed 101\n+changed 102\n");
    // In the semantic view the same: the old side's lines, then the new side's.
    await longFile.getByRole("radio", { name: "Semantic" }).click();
    const semantic = longFile.getByTestId("semantic-diff");
    await semantic.locator("tr", { hasText: "changed 101" }).click();
    await press("k", "v", "j", "j");
    assert.equal(await semantic.locator("tr.selected").count(), 3);
    assert.equal(await copy("y", 3), " line 100\n-line 101\n-line 102\n+changed 101\n+changed 102\n");
    await longFile.getByRole("radio", { name: "Unified" }).click();

    // The list of files from the keyboard: up to the other file, right opens
    // its diff and goes into it, left back to the file.
    await longRow.focus();
    await page.keyboard.press("k");
    assert.equal(await hugeRow.evaluate((el) => el === document.activeElement), true, "up goes to the file above");
    await page.keyboard.press("l");
    const huge = view.locator("pre.virtual[data-testid='diff']");
    await huge.waitFor();
    await page.keyboard.press("l");
    assert.equal(await huge.evaluate((el) => el === document.activeElement), true, "right goes into the diff");
    // A long diff draws only the rows near what it shows: the cursor goes
    // past them, and the selection still copies every line.
    await press("j", "v", ...Array(249).fill("j"));
    const lines = (await copy("y", 250)).split("\n");
    assert.equal(lines.length, 251);
    assert.equal(lines[0], "--- a/huge.txt");
    assert.ok(lines.includes("-line 101") && lines.includes("-line 240"), lines.slice(0, 5).join(" | "));
    assert.ok(await huge.locator(".diff-line.cursor").isVisible(), "the cursor's line is drawn and in view");
    await page.keyboard.press("h");
    assert.equal(await hugeRow.evaluate((el) => el === document.activeElement), true, "left goes back to the file");
    await page.keyboard.press("h");
    await huge.waitFor({ state: "detached" });
    await longRow.click();
  });

  await step("the session's own shell runs in its worktree beside the agent, stands after a reload, and ends when closed", async () => {
    await open(first);
    await view.getByTestId("open-shell").click();
    const shell = view.getByTestId("shell-terminal");
    await shell.locator(".xterm").waitFor();
    await shell.locator(".xterm").click();
    await page.keyboard.type("echo shell-$((6*7)) $$ $PWD");
    await page.keyboard.press("Enter");
    const answer = shell.locator(".xterm-rows", { hasText: /shell-42 \d+ / });
    await answer.waitFor({ timeout: 10000 });
    const [, pid, cwd] = (await answer.innerText()).replace(/\s+/g, " ").match(/shell-42 (\d+) (\S+)/);
    assert.ok(cwd.startsWith(path.join(root, "home", "w") + path.sep), `the shell runs in the session's worktree: ${cwd}`);
    assert.equal(await view.locator(".centre-terminal").first().isVisible(), false, "the agent waits behind its tab");
    const tabs = view.getByTestId("terminal-tabs");
    await tabs.getByRole("tab", { name: "Agent" }).click();
    await view.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor();
    assert.equal(await shell.isVisible(), false);

    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await open(first);
    await tabs.getByRole("tab", { name: "Shell" }).click();
    await shell.locator(".xterm-rows", { hasText: "shell-42" }).waitFor({ timeout: 10000 });
    // (At a phone's width the shell's line editor redraws over the lines
    // above its prompt, as in any terminal: the shots come after the checks.)
    await themeShots(page, outDir, "session-layout", "05-shell");
    // The shell key goes back to the agent, and to the shell again.
    await page.keyboard.press("Control+Shift+Backquote");
    await page.waitForFunction(() => !document.querySelector('[data-testid="shell-terminal"]')?.getClientRects().length);
    await page.keyboard.press("Control+Shift+Backquote");
    await shell.locator(".xterm-rows").waitFor();
    assert.equal(await shell.isVisible(), true);

    await view.getByTestId("end-shell").click();
    await tabs.waitFor({ state: "detached" });
    const deadline = Date.now() + 10000;
    while (existsSync(`/proc/${pid}`) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(existsSync(`/proc/${pid}`), false, `the shell's process ${pid} has ended`);
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, origin, root });
}
steps.finish();

// Settings → Agents: letting an agent use Quaverlin's tools without asking, in
// a real browser against `quaverlin --headless`. Ticking an agent's box
// stores the flag and writes the allowance into that CLI's own settings
// (Claude Code's settings.json, next to the user's own rule); unticking
// takes it out again. An agent added with the box ticked starts allowed
// (Codex's config.toml). A change the core refuses is shown in the row and
// the box goes back to what is stored.
//   node agent_auto_approve_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openBrowser, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("agent-auto-approve");
const step = steps.step;

const claudeDir = path.join(root, "user", ".claude");
const claudeSettings = path.join(claudeDir, "settings.json");
const codexHome = path.join(root, "user", ".codex");
const codexConfig = path.join(codexHome, "config.toml");
const RULE = "mcp__quaverlin__*";

// Until `check` gives something other than undefined, or fails with what it
// saw last; the allowance is written after the command has answered.
async function eventually(what, check) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const seen = await check();
    if (seen !== undefined) return seen;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not happen`);
}

const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);

const program = {};
let context;
try {
  // The user's own Claude Code settings, which must survive every change.
  mkdirSync(claudeDir, { recursive: true });
  writeFileSync(claudeSettings, JSON.stringify({ permissions: { allow: ["Bash(ls)"] }, model: "opus" }, null, 2));
  await startProgram(args.quaverlin, root, { CLAUDE_CONFIG_DIR: claudeDir, CODEX_HOME: codexHome }, program);
  const [claude] = await prepare(WebSocket, program, [
    ["create_agent_config", { config: { name: "Claude Code", agent_type: "claude-code", executable_path: "claude" } }],
  ]);

  const browser = await openBrowser(chromium, root, { viewport: { width: 1280, height: 800 }, timeout: 15000 });
  context = browser.context;
  const { page, pageErrors } = browser;
  steps.page = page;

  // The page's own socket, passed through: what it sends is kept, and the
  // test asks the core over the same connection (a second client would take
  // the workspace over from the page).
  const sent = [];
  let toProgram = null;
  const asked = new Map();
  let nextAsk = 1_000_000;
  await page.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    toProgram = server;
    ws.onMessage((message) => {
      if (typeof message === "string") sent.push(message);
      server.send(message);
    });
    server.onMessage((message) => {
      if (typeof message === "string") {
        let frame = null;
        try {
          frame = JSON.parse(message);
        } catch {
          // Not JSON: the page's.
        }
        const waiting = frame && asked.get(frame.id);
        if (waiting) {
          asked.delete(frame.id);
          return frame.error !== undefined ? waiting.reject(new Error(JSON.stringify(frame.error))) : waiting.resolve(frame.result ?? null);
        }
      }
      ws.send(message);
    });
  });
  const ask = (command, params = {}) =>
    new Promise((resolve, reject) => {
      const id = nextAsk++;
      asked.set(id, { resolve, reject });
      toProgram.send(JSON.stringify({ id, command, params }));
    });
  const stored = async (id) => (await ask("list_agent_configs")).find((c) => c.id === id);
  const updatesSent = () =>
    sent
      .map((text) => JSON.parse(text))
      .filter((frame) => frame.command === "update_agent_config")
      .map((frame) => frame.params);

  const openAgents = async () => {
    await page.goto(program.base, { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Agents" }).click();
  };
  const row = (name) => page.getByTestId("agent-row").filter({ hasText: name });
  const box = (name) => page.getByLabel(`Let ${name} use Quaverlin's tools without asking`);

  await step("an agent's row shows that it asks before using Quaverlin's tools, as stored", async () => {
    await openAgents();
    await row("Claude Code").waitFor();
    assert.equal(await box("Claude Code").isChecked(), false);
    assert.equal((await stored(claude.id)).auto_approve_tools, false);
  });

  await step("ticking the box stores the flag and writes the allowance into Claude Code's settings", async () => {
    await box("Claude Code").check();
    await eventually("the stored flag", async () => ((await stored(claude.id)).auto_approve_tools === true ? true : undefined));
    assert.deepEqual(updatesSent(), [{ id: claude.id, update: { auto_approve_tools: true } }]);
    const settings = await eventually("the allowance", () => {
      const json = readJson(claudeSettings);
      return json?.permissions?.allow?.includes(RULE) ? json : undefined;
    });
    assert.deepEqual(settings, { permissions: { allow: ["Bash(ls)", RULE] }, model: "opus" });
    // The row shows the stored value after the list was read again, and after a reload.
    await eventually("the row done", async () => ((await box("Claude Code").isDisabled()) ? undefined : true));
    assert.equal(await box("Claude Code").isChecked(), true);
    await openAgents();
    await row("Claude Code").waitFor();
    assert.equal(await box("Claude Code").isChecked(), true);
  });

  await step("unticking it stores the flag off and takes the allowance out, leaving the user's own rule", async () => {
    await box("Claude Code").uncheck();
    await eventually("the stored flag", async () => ((await stored(claude.id)).auto_approve_tools === false ? true : undefined));
    assert.deepEqual(updatesSent().at(-1), { id: claude.id, update: { auto_approve_tools: false } });
    await eventually("the allowance taken out", () => (readJson(claudeSettings)?.permissions?.allow?.includes(RULE) ? undefined : true));
    assert.deepEqual(readJson(claudeSettings), { permissions: { allow: ["Bash(ls)"] }, model: "opus" });
    assert.equal(await box("Claude Code").isChecked(), false);
  });

  await step("an agent added with the box ticked starts allowed: Codex's config.toml gets the allowance", async () => {
    await page.locator('input[name="agent-name"]').fill("Codex");
    await page.locator('input[name="agent-type"]').fill("codex");
    await page.locator('input[name="agent-path"]').fill("codex");
    await page.getByLabel("Let this agent use Quaverlin's tools without asking").check();
    await page.getByTestId("add-agent").click();
    await row("Codex").waitFor();
    const codex = await eventually("the new agent", async () => (await ask("list_agent_configs")).find((c) => c.agent_type === "codex"));
    assert.equal(codex.auto_approve_tools, true);
    assert.equal(await box("Codex").isChecked(), true);
    assert.equal(await page.getByLabel("Let this agent use Quaverlin's tools without asking").isChecked(), false, "the form is cleared");
    const toml = await eventually("the Codex allowance", () => {
      const text = existsSync(codexConfig) ? readFileSync(codexConfig, "utf8") : "";
      return /quaverlin[\s\S]*default_tools_approval_mode\s*=\s*"auto"/.test(text) ? text : undefined;
    });
    assert.match(toml, /\[apps/);
    await themeShots(page, outDir, "agent-auto-approve", "01-agents");
  });

  await step("a change the core refuses is shown in the row, and the box goes back to what is stored", async () => {
    // Deleted by another page of this workspace; this one still lists it.
    await ask("delete_agent_config", { id: claude.id });
    await box("Claude Code").click();
    await row("Claude Code").locator(".error-line", { hasText: `Agent config not found: ${claude.id}` }).waitFor();
    assert.equal(await box("Claude Code").isChecked(), false);
    assert.equal(await box("Claude Code").isDisabled(), false);
    assert.equal(readJson(claudeSettings)?.permissions?.allow?.includes(RULE), false, "nothing was written");
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, root });
}
steps.finish();

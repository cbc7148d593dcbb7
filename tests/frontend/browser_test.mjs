// The front end in a real browser against `quaverlin --headless` with the web
// remote on: Debian's Chromium driven by playwright-core, a repository served
// over smart HTTP on 127.0.0.1, and a fake agent CLI. It clicks and types as a
// user does, saves screenshots of the main views (dark and light, desktop and
// phone width) into the output folder, and prints the first load's time and
// size. Steps whose commands this build's table lacks are reported as such
// and check that the view says so instead of failing silently.
//   node browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { PASSWORD, USER, parseArgs, requireFrom, startProgram, stopProgram } from "./browser_harness.mjs";
import { startGitOrigin } from "./git_origin.mjs";

const args = parseArgs(["quaverlin", "out", "modules"]);
const { chromium } = requireFrom(args.modules, "playwright-core");

const results = [];
let currentPage = null;
let failed = 0;

async function step(name, body) {
  const started = Date.now();
  try {
    const note = await body();
    results.push({ name, ok: true, note });
    console.log(`[ OK ] ${name}${note ? ` (${note})` : ""} ${Date.now() - started} ms`);
  } catch (e) {
    failed++;
    results.push({ name, ok: false });
    await currentPage?.screenshot({ path: path.join(outDir, `failed-${results.length}.png`) }).catch(() => {});
    console.log(`[FAIL] ${name}: ${e?.stack ?? e}`);
    // What the page said when the step gave up: a run whose screenshots
    // are gone (a CI build folder) still tells why.
    const said = await currentPage?.locator('[role="alert"]').allInnerTexts().catch(() => []);
    if (said?.length) console.log(`[FAIL] ${name}: the page said: ${said.map((t) => t.replace(/\s+/g, " ").trim()).join(" | ")}`);
  }
}

function git(cwd, ...a) {
  return execFileSync("git", ["-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main", ...a], {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
  }).toString();
}

function makeOrigin(root) {
  // Under an owner: only projects whose clone URL names an owner and a repository are listed.
  const bare = path.join(root, "origin", "team", "demo.git");
  mkdirSync(bare, { recursive: true });
  git(bare, "init", "--bare", "-q");
  const work = path.join(root, "seed");
  mkdirSync(path.join(work, "src"), { recursive: true });
  git(work, "init", "-q");
  writeFileSync(path.join(work, "README.md"), "# Demo\n\nA small project for the front end's tests.\n");
  writeFileSync(path.join(work, "src", "app.js"), "export function greet(name) {\n  return `Hello, ${name}`;\n}\n");
  git(work, "add", "-A");
  git(work, "commit", "-q", "-m", "First commit");
  git(work, "push", "-q", bare, "HEAD:refs/heads/main");
  git(work, "push", "-q", bare, "HEAD:refs/heads/feature/greeting");
  git(bare, "symbolic-ref", "HEAD", "refs/heads/main");
  return path.join(root, "origin");
}

// Echoes each line it reads and writes it to notes.txt in its folder, so a
// typed line shows in the terminal and as a change in the worktree.
function makeFakeAgent(root) {
  const file = path.join(root, "fake-agent");
  writeFileSync(
    file,
    '#!/bin/sh\necho "fake agent ready in $(basename "$PWD")"\nwhile IFS= read -r line; do\n  echo "agent heard: $line"\n  echo "$line" >> notes.txt\ndone\n',
  );
  chmodSync(file, 0o755);
  return file;
}

const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-frontend-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });
// The program, once it runs: its process and its output so far.
const program = {};
let context;
let origin;

async function shot(page, name) {
  await page.waitForTimeout(120);
  await page.screenshot({ path: path.join(outDir, `${name}.png`) });
}

// Through the top bar's switch, as a user does.
async function setTheme(page, theme) {
  const current = await page.evaluate(() => document.documentElement.dataset.theme);
  if (current !== theme) await page.getByRole("button", { name: `Switch to ${theme} theme` }).dispatchEvent("click");
}

// Screenshots of the current view in both themes, at desktop and phone width.
async function shots(page, name) {
  for (const theme of ["dark", "light"]) {
    await setTheme(page, theme);
    await shot(page, `${name}-${theme}`);
  }
  await page.setViewportSize({ width: 390, height: 844 });
  await setTheme(page, "dark");
  await shot(page, `${name}-phone-dark`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

try {
  // The program's config.yaml, which startProgram writes.
  const configFile = path.join(root, "config", "quaverlin", "config.yaml");
  const originRoot = makeOrigin(root);
  origin = await startGitOrigin(originRoot);
  const fakeAgent = makeFakeAgent(root);

  const started = await startProgram(args.quaverlin, root, {}, program);
  const base = started.base;

  context = await chromium.launchPersistentContext(path.join(root, "browser-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    httpCredentials: { username: USER, password: PASSWORD },
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  currentPage = page;
  // A failing step gives up soon enough for the run to clean up within its time limit.
  context.setDefaultTimeout(10000);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/.test(m.text())) pageErrors.push(m.text());
  });
  // How the page's recordings reached it: for each "get_recording_data" it
  // sent, whether the answer came in a binary frame (its bytes after a JSON
  // head) or as text.
  const recordingAnswers = [];
  page.on("websocket", (ws) => {
    const asked = new Set();
    ws.on("framesent", ({ payload }) => {
      if (typeof payload === "string" && payload.includes('"command":"get_recording_data"')) asked.add(JSON.parse(payload).id);
    });
    ws.on("framereceived", ({ payload }) => {
      if (!asked.size) return;
      let id;
      if (typeof payload === "string") id = Number(/^\{"id":(\d+),/.exec(payload)?.[1]);
      else if (payload.length >= 4 && payload.length >= 4 + payload.readUInt32BE(0)) {
        id = JSON.parse(payload.subarray(4, 4 + payload.readUInt32BE(0)).toString("utf8")).id;
      }
      if (!asked.delete(id)) return;
      recordingAnswers.push({ binary: typeof payload !== "string", text: typeof payload === "string" ? payload.slice(0, 80) : undefined });
    });
  });

  // The page's load time from the navigation and resource timings: the
  // first visit in a new browser, then a load with the cache off in a browser
  // already running (what a user sees opening the page again after an update).
  const measureLoad = async (label) => {
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const resources = performance.getEntriesByType("resource");
      const bytes = [nav, ...resources].reduce((sum, e) => sum + (e.transferSize || 0), 0);
      const decoded = [nav, ...resources].reduce((sum, e) => sum + (e.decodedBodySize || 0), 0);
      const parts = [nav, ...resources].map((e) => `${e.name.replace(location.origin, "") || "/"} ${Math.round(e.startTime)}+${Math.round(e.duration)}ms`);
      return { load: nav.loadEventEnd - nav.startTime, bytes, decoded, files: resources.length + 1, parts };
    });
    console.log(
      `${label}: ${timing.load.toFixed(1)} ms in the browser, ${timing.files} files, ` +
        `${timing.bytes} bytes transferred, ${timing.decoded} bytes decoded`,
    );
    console.log(`  ${timing.parts.join("; ")}`);
    return timing;
  };

  await step("sign in and first load", async () => {
    await page.goto(base, { waitUntil: "load" });
    const cold = await measureLoad("LOAD IN A NEW BROWSER");
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    // Five loads with the cache off; the median is reported (the machine is shared).
    const loads = [];
    for (let i = 0; i < 5; i++) {
      await page.reload({ waitUntil: "load" });
      loads.push(await measureLoad(`load ${i + 1} (all assets, no cache)`));
    }
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: false });
    await cdp.detach();
    const sorted = [...loads].sort((a, b) => a.load - b.load);
    const first = sorted[2];
    console.log(`FIRST LOAD (all assets, no cache): median ${first.load.toFixed(1)} ms, fastest ${sorted[0].load.toFixed(1)} ms, ${first.bytes} bytes transferred`);
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    return `${first.load.toFixed(0)} ms, ${first.bytes} bytes; ${cold.load.toFixed(0)} ms in a new browser`;
  });

  await step("empty workspace teaches the three ways to add a project", async () => {
    await page.getByText("No projects yet").waitFor();
    await shots(page, "01-empty");
  });

  await step("first start shows the folders and whether sessions need migrating", async () => {
    const folders = page.getByTestId("folders");
    await folders.waitFor();
    const clones = (await folders.getByTestId("clone-directory").innerText()).trim();
    assert.ok(clones.startsWith("/"), `the clone folder is a full path: ${clones}`);
    // A first start has no sessions of an older version: nothing is said of them.
    await page.getByTestId("migration").waitFor({ state: "detached" });
    await shots(page, "01b-first-start");
    return `clones go to ${clones}`;
  });

  await step("add a project by clone, with progress", async () => {
    await page.getByTestId("add-project").click();
    await page.locator('input[name="clone-url"]').fill(`http://127.0.0.1:${origin.port}/team/demo.git`);
    await shots(page, "02-add-project");
    await page.getByTestId("clone-submit").click();
    await page.getByTestId("project-row").filter({ hasText: "demo" }).waitFor({ timeout: 20000 });
    await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
    await page.locator(".project-view h1", { hasText: "demo" }).waitFor();
    await shots(page, "03-project");
  });

  await step("a clone that fails says why in words, with the next step, in the dialog", async () => {
    // A folder of the user's where the clone would go.
    const taken = path.join(root, "user", ".quaverlin", "repos", "team", "taken");
    mkdirSync(taken, { recursive: true });
    writeFileSync(path.join(taken, "notes.txt"), "the user's\n");
    const cases = [
      [`http://127.0.0.1:${origin.port}/team/missing.git`, /Clone failed: there is no repository at .*missing\.git\. Check the owner and the repository name/],
      [`http://127.0.0.1:${origin.port}/team/taken.git`, /Clone failed: the folder .*taken already exists and holds no git repository\. Move it away or delete it/],
      ["http://127.0.0.1:1/team/elsewhere.git", /Clone failed: 127\.0\.0\.1:1 could not be reached\. Check the address/],
      ["just some words", /Cannot use the clone URL just some words: it must name an owner and a repository/],
    ];
    await page.getByTestId("add-project").click();
    try {
      await clonesSay(cases);
    } finally {
      await page.keyboard.press("Escape");
      await page.locator(".dialog").waitFor({ state: "detached" });
    }
    assert.deepEqual(readdirSync(taken), ["notes.txt"], "the user's folder is left as it was");
  });

  async function clonesSay(cases) {
    for (const [url, said] of cases) {
      await page.locator('input[name="clone-url"]').fill(url);
      await page.getByTestId("clone-submit").click();
      const error = page.locator(".dialog .error-line", { hasText: said });
      await error.waitFor({ timeout: 20000 }).catch(async (e) => {
        throw new Error(`the dialog says ${JSON.stringify(await page.locator(".dialog").innerText())}: ${e.message}`);
      });
      const text = (await error.innerText()).trim();
      assert.ok(!/Git error|status code|class=|Invalid operation/.test(text), `no library text: ${text}`);
      if (url.includes("missing")) await shot(page, "04-clone-error-dark");
    }
  }

  await step("importing a folder that holds no repository shows the core's message", async () => {
    await page.getByTestId("add-project").click();
    await page.getByRole("tab", { name: "Import folder" }).click();
    const folder = path.join(root, "not-a-repository");
    mkdirSync(folder, { recursive: true });
    await page.locator('input[name="import-path"]').fill(folder);
    await page.getByRole("button", { name: "Import" }).click();
    await page.locator(".dialog .error-line").waitFor({ timeout: 10000 });
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("the import dialog says what an import will do before the click, and offers no Create without an account", async () => {
    await page.getByTestId("add-project").click();
    assert.equal(await page.getByRole("tab", { name: "Create new" }).count(), 0);
    await page.getByRole("tab", { name: "Import folder" }).click();
    const solo = path.join(root, "import-solo");
    mkdirSync(solo, { recursive: true });
    git(solo, "init", "-q");
    git(solo, "commit", "-q", "--allow-empty", "-m", "first");
    await page.locator('input[name="import-path"]').fill(solo);
    const plan = page.getByTestId("import-plan");
    await plan.waitFor({ timeout: 10000 });
    assert.match(await plan.innerText(), /git remote add origin/);
    assert.ok(await page.getByRole("button", { name: "Import" }).isDisabled());
    git(solo, "remote", "add", "origin", path.join(root, "origin", "team", "demo.git"));
    await page.locator('input[name="import-path"]').fill(solo + "/");
    await page.waitForFunction(() => /is not changed/.test(document.querySelector('[data-testid="import-plan"]')?.textContent ?? ""), null, { timeout: 10000 });
    assert.ok(await page.getByRole("button", { name: "Import" }).isEnabled());
    await shots(page, "02b-import-dialog");
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("a change to the project's configuration is committed to its configuration branch", async () => {
    await page.getByTestId("project-row").first().click();
    await page.getByRole("button", { name: /Project configuration/ }).click();
    await page.locator(".project-config .stack, .project-config .unavailable, .project-config .error-line").first().waitFor({ timeout: 10000 });
    await shots(page, "03b-project-config");
    if (!(await page.locator(".project-config .stack").isVisible())) return "the configuration is not in this build's table";
    const folder = (await page.locator(".facts dd").first().innerText()).trim();
    await page.locator('input[name="project.web_app"]').check();
    await page.getByRole("button", { name: "Save configuration" }).click();
    await page.locator(".project-config .ok").waitFor({ timeout: 10000 });
    const stored = git(folder, "show", "quaverlin/config:.zorv/project.yaml");
    assert.match(stored, /web_app: true/);
  });

  await step("a cloned project's code waits for the user's consent, and the consent is kept", async () => {
    // The project's view shows it; the skills tool is refused for a cloned project.
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Skills" }).click();
    // Typed once the view has loaded, as a person would; a fill focuses and
    // then types in two steps, so a field found empty afterwards says where
    // the keyboard went.
    await page.getByText("No global skills yet.").waitFor();
    for (const [name, text] of [["skill-source", "acme/skills"], ["skill-name", "demo"]]) {
      const field = page.locator(`input[name="${name}"]`);
      await field.fill(text);
      const value = await field.inputValue();
      const focused = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "nothing");
      assert.equal(value, text, `the ${name} field holds what was typed (the keyboard is at ${focused})`);
    }
    await page.getByRole("button", { name: "Install" }).click();
    // A cloned project is its repository without a work tree, which no
    // session reads skills from: the refusal says what to do instead.
    await page.locator('[data-testid="skills"] .error-line', { hasText: "Install the skill for all projects, or add it in a session" }).waitFor({ timeout: 10000 });
    await page.getByTestId("project-row").first().click();
    const state = page.getByTestId("code-consent-state");
    await state.filter({ hasText: "Not allowed on this device yet" }).waitFor({ timeout: 10000 });
    await shots(page, "03c-code-consent");
    await page.getByTestId("allow-code").click();
    await state.filter({ hasText: "Allowed on this device" }).waitFor({ timeout: 10000 });
    // Read again from the core after leaving the view.
    await page.getByTestId("open-settings").click();
    await page.locator(".settings-view").waitFor();
    await page.getByTestId("project-row").first().click();
    await state.filter({ hasText: "Allowed on this device" }).waitFor({ timeout: 10000 });
  });

  await step("keyboard: the tree moves with arrows and opens with Enter; the palette runs a command", async () => {
    await page.getByTestId("project-row").first().focus();
    await page.keyboard.press("Enter");
    await page.locator(".project-view").waitFor();
    await page.keyboard.press("Control+p");
    await page.locator(".palette-input").fill("settings");
    await shot(page, "05-palette-dark");
    await page.keyboard.press("Enter");
    await page.locator(".settings-view").waitFor();
  });

  await step("settings show every section of config.yaml and say where they are saved", async () => {
    await page.locator(".settings-sections").waitFor();
    const sections = await page.locator(".section-link").allInnerTexts();
    for (const s of ["Appearance", "Keybindings", "Terminal", "Notifications", "Editor", "Sandbox"]) assert.ok(sections.includes(s), `section ${s} in ${sections}`);
    await shots(page, "06-settings");
    // The core keeps the settings from being saved over the web remote: the
    // page shows them read only and says why, instead of a Save that fails.
    const size = page.locator('input[name^="appearance."][name$=".font_size"]').first();
    await size.waitFor();
    assert.ok(await size.isDisabled(), "the settings fields are read only over the web remote");
    assert.equal(await page.getByTestId("save-settings").count(), 0, "no Save that the core would refuse");
    assert.match(await page.getByTestId("settings-read-only").innerText(), /desktop window/);
    return "read only over the web remote, and the page says why";
  });

  await step("a setting saved from the browser lands in config.yaml", async () => {
    await page.locator(".section-link", { hasText: "Issue preferences" }).click();
    const field = page.locator('input[name="issue-group-demo"]');
    await field.waitFor();
    await field.fill("In review");
    await page.getByTestId("save-issue-group-demo").click();
    await page.locator('[data-testid="issue-preferences"] .ok').waitFor();
    await shots(page, "06b-settings-issue-preferences");
    const stored = readFileSync(configFile, "utf8");
    assert.match(stored, /issue_preferences:[\s\S]*selected_status_group: "?In review"?/, stored);
    // The page and the core agree after a fresh read.
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+p");
    await page.locator(".palette-input").fill("settings");
    await page.keyboard.press("Enter");
    await page.locator(".section-link", { hasText: "Issue preferences" }).click();
    assert.equal(await page.locator('input[name="issue-group-demo"]').inputValue(), "In review");
    return "set_selected_status_group wrote config.yaml";
  });

  await step("MCP servers, skills and themes have their settings views", async () => {
    await page.getByRole("tab", { name: "MCP servers" }).click();
    await page.locator('[data-testid="mcp-servers"]').waitFor();
    await page.locator('input[name="mcp-name"]').fill("local-tools");
    await page.locator('input[name="mcp-command"]').fill("/bin/cat");
    await page.locator('input[name="mcp-args"]').fill("--show-all");
    await page.locator('textarea[name="mcp-env"]').fill("API_TOKEN!=s3cret-value\nMODE=fast");
    await page.getByTestId("add-mcp-server").click();
    const row = page.getByTestId("mcp-server-row").filter({ hasText: "local-tools" });
    await row.waitFor();
    const shown = await row.innerText();
    assert.match(shown, /MODE=fast/);
    assert.ok(!shown.includes("s3cret-value"), `a secret value is never shown: ${shown}`);
    await shots(page, "06c-settings-mcp-servers");
    await row.getByTestId("remove-mcp-server").click();
    await row.getByTestId("remove-mcp-server-confirm").click();
    await row.waitFor({ state: "detached" });
    // A server of one project is listed with that project, and removed from here.
    await page.locator('input[name="mcp-name"]').fill("demo-tools");
    await page.locator('input[name="mcp-command"]').fill("/bin/cat");
    await page.locator('select[name="mcp-project"]').selectOption({ label: "demo" });
    await page.getByTestId("add-mcp-server").click();
    const scoped = page.getByTestId("mcp-server-row").filter({ hasText: "demo-tools" });
    await scoped.waitFor();
    assert.equal((await scoped.locator("td").nth(4).innerText()).trim(), "demo");
    await shots(page, "06c2-settings-mcp-server-of-a-project");
    await scoped.getByTestId("remove-mcp-server").click();
    await scoped.getByTestId("remove-mcp-server-confirm").click();
    await scoped.waitFor({ state: "detached" });
    await page.getByRole("tab", { name: "Skills" }).click();
    await page.locator('[data-testid="skills"]').waitFor();
    await page.getByText("No skills in this project yet.").waitFor();
    await shots(page, "06d-settings-skills");
    await page.getByRole("tab", { name: "Themes" }).click();
    await page.locator('[data-testid="themes"]').waitFor();
    await page.getByText(/No theme extensions installed/).waitFor();
    await shots(page, "06e-settings-themes");
  });

  let sessionsReady = false;
  await step("add the fake agent CLI as an agent configuration", async () => {
    await page.getByRole("tab", { name: "Agents" }).click();
    const unavailable = page.locator(".unavailable");
    const form = page.locator('input[name="agent-name"]');
    await Promise.race([unavailable.waitFor(), form.waitFor()]);
    if (await unavailable.isVisible()) return "agent configurations are not in this build's table: the view says so";
    await form.fill("Fake agent");
    await page.locator('input[name="agent-type"]').fill("fake-cli");
    await page.locator('input[name="agent-path"]').fill(fakeAgent);
    await page.getByTestId("add-agent").click();
    await page.locator(".table td", { hasText: "Fake agent" }).waitFor();
    sessionsReady = true;
  });

  let sessionOpen = false;
  // The worktree of the last fork the timeline made, which later steps work in.
  let forkedWorktree = null;
  await step("create a session with the fake agent", async () => {
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    if (!sessionsReady) {
      await page.locator(".dialog .unavailable, .dialog .muted").first().waitFor();
      await page.keyboard.press("Escape");
      return "sessions need agent configurations, which this build lacks: the dialog says so";
    }
    let route = "a new branch";
    await page.getByTestId("create-session").click();
    const outcome = page.locator(".session-view, .dialog .error-line, .dialog .unavailable");
    await outcome.first().waitFor({ timeout: 20000 });
    if (!(await page.locator(".session-view").isVisible()) && (await page.locator(".dialog .unavailable").isVisible())) {
      // Without environments in this build, a session starts from an existing branch.
      await page.keyboard.press("Escape");
      await page.getByTestId("new-session").click();
      await page.getByRole("radio", { name: "An existing branch" }).click();
      await page.locator('select[name="branch"] option', { hasText: "feature/greeting" }).waitFor({ state: "attached" });
      const label = (await page.locator('select[name="branch"] option', { hasText: "feature/greeting" }).first().innerText()).trim();
      await page.locator('select[name="branch"]').selectOption({ label });
      await page.getByTestId("create-session").click();
      await outcome.first().waitFor({ timeout: 20000 });
      route = "an existing branch";
    }
    if (!(await page.locator(".session-view").isVisible())) {
      const said = await page.locator(".dialog .error-line, .dialog .unavailable").first().innerText();
      await page.keyboard.press("Escape");
      if (/not available/i.test(said)) return `session creation is not in this build: "${said.trim()}"`;
      throw new Error(`creating the session failed: ${said}`);
    }
    await page.locator(".xterm").waitFor();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
    sessionOpen = true;
    return `started from ${route}`;
  });

  // Picks `name` in the base dialog and changes to it; returns the dialog's error, if any.
  // A dialog left open by a failed check would take every later click.
  const changeBase = async (name) => {
    await page.getByTestId("change-base").click();
    const dialog = page.getByTestId("change-base-dialog");
    try {
      await dialog.locator('select[name="new-base"] option', { hasText: name }).waitFor({ state: "attached", timeout: 10000 });
      await dialog.locator('select[name="new-base"]').selectOption({ label: name });
      await page.getByTestId("change-base-submit").click();
      return await Promise.race([
        dialog.waitFor({ state: "detached", timeout: 20000 }).then(() => null),
        dialog.locator(".error-line").waitFor({ timeout: 20000 }).then(() => dialog.locator(".error-line").innerText()),
      ]);
    } catch (e) {
      await page.keyboard.press("Escape");
      throw e;
    }
  };

  await step("a session with no commits of its own moves to another base from its base chip, and back", async () => {
    if (!sessionOpen) return "no session in this build";
    const chip = page.getByTestId("change-base");
    const before = (await chip.innerText()).trim().replace(/^on /, "");
    const other = before === "main" ? "feature/greeting" : "main";
    await page.getByTestId("change-base").click();
    const options = page.getByTestId("change-base-dialog").locator('select[name="new-base"] option');
    await options.filter({ hasText: other }).waitFor({ state: "attached", timeout: 10000 });
    const offered = (await options.allInnerTexts()).map((t) => t.trim());
    await page.keyboard.press("Escape");
    await page.getByTestId("change-base-dialog").waitFor({ state: "detached" });
    assert.ok(!offered.includes(before), `the current base is not offered again: ${offered}`);
    const refused = await changeBase(other);
    assert.equal(refused, null, `the move is allowed: ${refused}`);
    await page.locator('[data-testid="change-base"]', { hasText: `on ${other}` }).waitFor({ timeout: 10000 });
    await shots(page, "07b-base-changed");
    assert.equal(await changeBase(before), null, "and it moves back");
    await page.locator('[data-testid="change-base"]', { hasText: `on ${before}` }).waitFor({ timeout: 10000 });
    return `${before} → ${other} → ${before}`;
  });

  await step("type in the session's terminal", async () => {
    if (!sessionOpen) return "no session in this build";
    await page.locator(".xterm").click();
    // Keys go to the terminal only once it has the focus.
    await page.locator(".xterm.focus").waitFor({ timeout: 10000 });
    await page.keyboard.type("hello agent");
    await page.keyboard.press("Enter");
    try {
      await page.locator(".xterm-rows", { hasText: "agent heard: hello agent" }).waitFor({ timeout: 20000 });
    } catch (e) {
      const shown = await page.locator(".xterm-rows").innerText().catch(() => "");
      const said = await page.locator(".session-view .error-line").allInnerTexts().catch(() => []);
      throw new Error(`the agent never heard the line; the terminal shows ${JSON.stringify(shown)}, errors ${JSON.stringify(said)}: ${e.message}`);
    }
    await shots(page, "07-session");
  });

  await step("a session holding the agent's work keeps its base, and the base dialog says why", async () => {
    if (!sessionOpen) return "no session in this build";
    const chip = page.getByTestId("change-base");
    const before = (await chip.innerText()).trim().replace(/^on /, "");
    // notes.txt, the agent's answer, is in the worktree now.
    const said = await changeBase(before === "main" ? "feature/greeting" : "main");
    await page.keyboard.press("Escape");
    await page.getByTestId("change-base-dialog").waitFor({ state: "detached" });
    assert.match(said ?? "", /Cannot change base branch (while the session has uncommitted changes|after commits have been made)/);
    assert.equal((await chip.innerText()).trim(), `on ${before}`);
  });

  await step("over the web remote, Share and Join say on their buttons that they belong to the desktop application", async () => {
    const share = page.getByTestId("share-open");
    await share.filter({ hasText: "Share (desktop app only)" }).waitFor();
    assert.equal(await share.isDisabled(), true);
    await page.getByTestId("join-open").click();
    await page.getByTestId("join-desktop-only").waitFor();
    assert.equal(await page.getByTestId("join-submit").innerText(), "Join (desktop app only)");
    assert.equal(await page.getByTestId("join-submit").isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.getByTestId("join-desktop-only").waitFor({ state: "detached" });
  });

  // The lines the agent answered, as the terminal shows them.
  const heard = async () => (await page.locator(".xterm-rows").innerText()).split("\n").filter((l) => l.startsWith("agent heard: "));
  const focusTerminal = async () => {
    await page.locator(".xterm").click();
    await page.locator(".xterm.focus").waitFor({ timeout: 10000 });
  };

  await step("the palette and the rename field take the keyboard from the terminal; Escape closes the palette", async () => {
    if (!sessionOpen) return "no session in this build";
    await focusTerminal();
    await page.keyboard.press("Control+Shift+P");
    await page.locator(".palette-input").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".palette").waitFor({ state: "detached", timeout: 3000 });
    await focusTerminal();
    await page.keyboard.press("Control+Shift+P");
    await page.locator(".palette-input").waitFor();
    await page.keyboard.type("palette query");
    assert.equal(await page.locator(".palette-input").inputValue(), "palette query", "typed text lands in the palette");
    await page.keyboard.press("Escape");
    await page.locator(".palette").waitFor({ state: "detached", timeout: 3000 });
    await page.locator(".session-title").click();
    await page.locator(".title-input").waitFor();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Renamed by keyboard");
    await page.keyboard.press("Enter");
    await page.locator(".session-title", { hasText: "Renamed by keyboard" }).waitFor({ timeout: 10000 });
    const lines = await heard();
    assert.ok(!lines.some((l) => /palette query|Renamed by keyboard/.test(l)), `the agent heard none of it: ${lines}`);
  });

  await step("see the agent's change as a diff", async () => {
    if (!sessionOpen) return "no session in this build";
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes" }).click();
    const row = page.locator(".change-row", { hasText: "notes.txt" });
    await row.waitFor({ timeout: 10000 });
    await row.click();
    await page.getByTestId("diff").locator(".diff-line.add", { hasText: "hello agent" }).waitFor();
    await shots(page, "08-diff");
    await page.getByRole("radio", { name: "Semantic" }).click();
    await page.locator('[data-testid="semantic-diff"] td.new', { hasText: "hello agent" }).first().waitFor({ timeout: 10000 });
    await shot(page, "08b-semantic-diff-dark");
    await page.getByRole("radio", { name: "Unified" }).click();
    await row.click();
  });

  await step("a function moved and renamed reads as a rename in the semantic view, with the counts of the unified one", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    const file = path.join(worktree, "src", "app.js");
    const before = readFileSync(file, "utf8");
    writeFileSync(file, "export function other() {\n  return 1;\n}\n\n" + before.replace("function greet(", "function hello("));
    try {
      await page.getByRole("button", { name: "Refresh changes" }).click();
      const row = page.locator(".change-row", { hasText: "src/app.js" });
      await row.waitFor({ timeout: 10000 });
      await row.click();
      const box = page.locator(".file-diff", { hasText: "src/app.js" });
      await box.getByTestId("diff").locator(".diff-line.add", { hasText: "hello" }).waitFor({ timeout: 10000 });
      const counts = async () => (await box.locator(".counts").innerText()).trim();
      const unified = await counts();
      await box.getByRole("radio", { name: "Semantic" }).click();
      const semantic = box.getByTestId("semantic-diff");
      await semantic.waitFor({ timeout: 10000 });
      await semantic.locator(".op-rename").first().waitFor({ timeout: 10000 }).catch(async (e) => {
        throw new Error(`no rename among ${JSON.stringify(await semantic.locator(".operations").innerText().catch(() => ""))}: ${e.message}`);
      });
      assert.match(await semantic.locator(".operations").innerText(), /'greet' to 'hello'/);
      assert.equal(await counts(), unified, "the header counts agree between the views");
      // The file's three lines end with a line feed: its last row is "}", with no empty one after it.
      assert.equal((await semantic.locator("tr").last().locator("td.code.new").innerText()).trim(), "}");
      await semantic.locator("td.code .tok-kw", { hasText: "function" }).first().waitFor();
      await shots(page, "08f-semantic-rename");
      await box.getByRole("radio", { name: "Unified" }).click();
      await row.click();
    } finally {
      writeFileSync(file, before);
    }
  });

  await step("a change of mode alone reads as git's mode lines, and in the semantic view above its rows", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    const file = path.join(worktree, "src", "app.js");
    chmodSync(file, 0o755);
    try {
      await page.getByRole("button", { name: "Refresh changes" }).click();
      const row = page.locator(".change-row", { hasText: "src/app.js" });
      await row.waitFor({ timeout: 10000 });
      await row.click();
      const box = page.locator(".file-diff", { hasText: "src/app.js" });
      for (const line of ["old mode 100644", "new mode 100755"]) {
        await box.getByTestId("diff").locator(".diff-line.meta", { hasText: line }).waitFor({ timeout: 10000 });
      }
      assert.equal(await box.getByText("No textual change.").count(), 0);
      await box.getByRole("radio", { name: "Semantic" }).click();
      await box.getByTestId("semantic-diff").locator(".operations .op-mode").waitFor({ timeout: 10000 });
      assert.match(await box.getByTestId("semantic-diff").locator(".operations").innerText(), /from 100644 to 100755/);
      await box.getByRole("radio", { name: "Unified" }).click();
      await row.click();
    } finally {
      chmodSync(file, 0o644);
    }
  });

  await step("a side-by-side diff in the file's syntax colours, full width on demand", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    const file = path.join(worktree, "src", "app.js");
    const before = readFileSync(file, "utf8");
    writeFileSync(file, before.replace("return `Hello, ${name}`;", 'return `Hi, ${name}`; // shorter\n  const answer = 42;'));
    try {
      await page.getByRole("button", { name: "Refresh changes" }).click();
      const row = page.locator(".change-row", { hasText: "src/app.js" });
      await row.waitFor({ timeout: 10000 });
      await row.click();
      const diff = page.getByTestId("diff").filter({ has: page.locator(".diff-line", { hasText: "answer" }) });
      await diff.waitFor({ timeout: 10000 });
      // Colours by syntax: keywords, strings, comments, numbers.
      await diff.locator(".diff-line.add .tok-kw", { hasText: "const" }).waitFor();
      await diff.locator(".diff-line.add .tok-num", { hasText: "42" }).waitFor();
      await diff.locator(".diff-line.add .tok-com", { hasText: "// shorter" }).waitFor();
      await diff.locator(".diff-line.del .tok-str", { hasText: "`Hello, ${name}`" }).waitFor();
      // Over the web remote no editor can be started: no line offers it.
      assert.equal(await diff.getByTestId("open-at-line").count(), 0);
      await page.getByRole("radio", { name: "Side by side" }).click();
      const split = page.getByTestId("diff").filter({ has: page.locator(".split-row") });
      const changed = split.locator(".split-row", { has: page.locator(".half.del", { hasText: "Hello" }) });
      await changed.waitFor({ timeout: 10000 });
      assert.match(await changed.locator(".half.add").innerText(), /Hi, \$\{name\}/, "the changed line pairs with its new form");
      assert.match(await split.locator(".split-row", { has: page.locator(".half.empty") }).locator(".half.add").innerText(), /const answer = 42/);
      await split.locator(".half.ctx .tok-kw", { hasText: "export" }).first().waitFor();
      await shots(page, "08d-side-by-side");
      await page.getByTestId("diff-full-width").click();
      const full = page.locator(".file-diff.full");
      await full.waitFor();
      const box = await full.boundingBox();
      const width = page.viewportSize().width;
      assert.ok(box && box.x === 0 && Math.abs(box.width - width) < 2, `the diff takes the whole width: ${JSON.stringify(box)}`);
      await shots(page, "08e-full-width-diff");
      await page.keyboard.press("Escape");
      await full.waitFor({ state: "detached" });
      await page.getByRole("radio", { name: "Unified" }).click();
      await row.click();
    } finally {
      writeFileSync(file, before);
    }
  });

  await step("a 20,000-line diff opens at once, draws what it shows, and is fetched again only when files change", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    const lines = Array.from({ length: 20000 }, (_, i) => `line ${i + 1}`);
    writeFileSync(path.join(worktree, "big.txt"), lines.join("\n") + "\n");
    await page.getByRole("button", { name: "Refresh changes" }).click();
    const row = page.locator(".change-row", { hasText: "big.txt" });
    await row.waitFor({ timeout: 10000 });
    const cdp = await context.newCDPSession(page);
    const sent = [];
    const received = [];
    cdp.on("Network.webSocketFrameSent", (f) => sent.push(f.response.payloadData));
    cdp.on("Network.webSocketFrameReceived", (f) => received.push(f.response.payloadData));
    await cdp.send("Network.enable");
    await row.click();
    const diff = page.getByTestId("diff").filter({ has: page.locator(".diff-line", { hasText: "line 1" }) });
    await diff.locator(".diff-line", { hasText: "+line 1" }).first().waitFor({ timeout: 10000 });
    const drawn = await diff.locator(".diff-line").count();
    assert.ok(drawn < 1000, `only the lines in view are drawn: ${drawn}`);
    await diff.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await diff.locator(".diff-line", { hasText: "+line 20000" }).waitFor({ timeout: 5000 });
    await shots(page, "08c-long-diff");
    // The agent's state changes (typing at its prompt) fetch nothing.
    // Neither the file's diff nor the list of all changes.
    const fetches = () => sent.filter((f) => f.includes('"get_workspace_diff"') || f.includes('"get_workspace_changes"')).length;
    const before = fetches();
    await focusTerminal();
    await page.keyboard.type("state only");
    const stateEvents = () => received.filter((f) => f.includes('"session:state_changed"')).length;
    const deadline = Date.now() + 8000;
    while (stateEvents() === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    for (let i = 0; i < "state only".length; i++) await page.keyboard.press("Backspace");
    const changes = received.filter((f) => f.includes('"session:workspace_changed"')).length;
    assert.equal(fetches(), before, `no fetch for ${stateEvents()} state event(s), ${changes} file event(s)`);
    // A change of the file is fetched and shown.
    writeFileSync(path.join(worktree, "big.txt"), lines.join("\n") + "\nline added later\n");
    await diff.locator(".diff-line", { hasText: "+line added later" }).waitFor({ timeout: 10000 });
    await cdp.detach();
    // The semantic view says why it shows lines, in words, and shows more on request.
    await page.getByRole("radio", { name: "Semantic" }).click();
    const semantic = page.getByTestId("semantic-diff");
    await semantic.waitFor({ timeout: 20000 });
    const said = await semantic.innerText();
    assert.ok(!/unsupported_lang|ast_failed/.test(said), "no internal code on the screen");
    const rowsBefore = await semantic.locator("tr").count();
    await semantic.getByTestId("semantic-more").click();
    assert.ok((await semantic.locator("tr").count()) > rowsBefore, "Show more adds rows");
    await page.getByRole("radio", { name: "Unified" }).click();
    await row.click();
  });

  await step("every change of the worktree comes in one answer, and every diff opens from it", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    mkdirSync(path.join(worktree, "whole"), { recursive: true });
    writeFileSync(path.join(worktree, "whole", "one.txt"), "first file of the whole diff\n");
    writeFileSync(path.join(worktree, "whole", "two.txt"), "second file of the whole diff\n");
    const cdp = await context.newCDPSession(page);
    const sent = [];
    cdp.on("Network.webSocketFrameSent", (f) => sent.push(f.response.payloadData));
    await cdp.send("Network.enable");
    try {
      await page.getByRole("button", { name: "Refresh changes" }).click();
      await page.locator(".change-row", { hasText: "whole/two.txt" }).waitFor({ timeout: 10000 });
      const asked = (name) => sent.filter((f) => f.includes(`"${name}"`)).length;
      assert.ok(asked("get_workspace_changes") >= 1, "the list is the whole diff's answer");
      const fileDiffs = asked("get_workspace_diff");
      await page.getByRole("button", { name: "Show every diff" }).click();
      for (const text of ["first file of the whole diff", "second file of the whole diff"]) {
        await page.getByTestId("diff").locator(".diff-line.add", { hasText: text }).waitFor({ timeout: 10000 });
      }
      assert.equal(asked("get_workspace_diff"), fileDiffs, "no file's diff was asked for on its own");
      await shots(page, "08g-every-diff");
      await page.getByRole("button", { name: "Show every diff" }).click();
    } finally {
      await cdp.detach();
      rmSync(path.join(worktree, "whole"), { recursive: true, force: true });
    }
  });

  await step("a session's environment pane approves that session's direnv and mise files", async () => {
    if (!sessionOpen) return "no session in this build";
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
    const pane = page.locator(".pane", { has: page.getByTestId("code-consent") });
    await pane.getByTestId("code-consent-state").filter({ hasText: "Allowed on this device" }).waitFor({ timeout: 10000 });
    await pane.getByTestId("allow-code").click();
    await pane.getByTestId("allow-code").and(page.locator(":enabled")).waitFor({ timeout: 10000 });
    assert.equal(await pane.locator(".error-line").count(), 0, "approving shows no error");
    await shots(page, "07b-session-environment");
  });

  await step("shortcuts work from the terminal without taking its control keys; Ctrl+V pastes; F6 leaves it", async () => {
    if (!sessionOpen) return "no session in this build";
    await focusTerminal();
    await page.keyboard.press("Control+Shift+K");
    await page.locator(".ok-line", { hasText: "Checkpoint saved." }).waitFor({ timeout: 20000 });
    // The layout key goes through every layout and back to the first.
    await focusTerminal();
    for (const mode of ["vtile", "tabs", "slide", "split", "htile"]) {
      await page.keyboard.press("Control+Shift+Backslash");
      await page.locator(`.session-view.mode-${mode}`).waitFor({ timeout: 3000 });
    }
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base.replace(/\/$/, "") });
    for (const [chord, text] of [["Control+V", "pasted with ctrl v"], ["Control+Shift+V", "pasted with ctrl shift v"]]) {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await focusTerminal();
      await page.keyboard.press(chord);
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: `agent heard: ${text}` }).waitFor({ timeout: 10000 });
    }
    await focusTerminal();
    await page.keyboard.press("F6");
    assert.ok(await page.evaluate(() => !document.activeElement?.closest(".xterm") && document.activeElement?.classList.contains("session-title")), "F6 moves the keyboard to the session's head");
    const label = await page.getByTestId("palette-open").locator("kbd").innerText();
    assert.equal(label, "Ctrl+Shift+P", "the top bar shows the chord that works from the terminal");
    // The tree takes the keyboard from the terminal, at the open session's row.
    await focusTerminal();
    await page.keyboard.press("Control+Shift+E");
    await page.waitForFunction(() => document.activeElement?.matches('[data-testid="session-row"].selected'), null, { timeout: 3000 });
  });

  await step("an agent that ended says so after a reload, and starts again", async () => {
    if (!sessionOpen) return "no session in this build";
    const title = (await page.locator(".session-title").innerText()).trim();
    await focusTerminal();
    await page.keyboard.press("Control+d");
    await page.locator(".xterm-rows", { hasText: "the agent's process ended" }).waitFor({ timeout: 10000 });
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    await page.getByTestId("session-row").filter({ hasText: title }).first().click();
    await page.locator(".session-head .state-text", { hasText: "Exited" }).waitFor({ timeout: 10000 });
    // The new page shows the ended agent's output again, from its scroll-back.
    await page.locator(".session-view .xterm-rows", { hasText: "agent heard: hello agent" }).waitFor({ timeout: 10000 });
    await shots(page, "09f-agent-ended");
    await page.getByTestId("restart-agent").click();
    await page.locator(".session-head .state-text", { hasText: "Exited" }).waitFor({ state: "detached", timeout: 10000 });
    await focusTerminal();
    await page.keyboard.type("after the restart");
    await page.keyboard.press("Enter");
    await page.locator(".xterm-rows", { hasText: "agent heard: after the restart" }).waitFor({ timeout: 10000 });
  });

  await step("create a checkpoint and restore it", async () => {
    if (!sessionOpen) return "no session in this build";
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    await page.locator('input[name="checkpoint-title"]').fill("After the greeting");
    await page.getByTestId("create-checkpoint").click();
    await page.getByTestId("timeline").locator(".cp-title", { hasText: "After the greeting" }).waitFor({ timeout: 20000 });
    await page.getByTestId("restore-checkpoint").first().click();
    // The confirmation says what the restore does to the agent and to the work since.
    const confirmation = page.getByRole("alertdialog", { name: "Restore checkpoint" });
    await confirmation.filter({ hasText: "stops the session's agent" }).waitFor();
    await confirmation.filter({ hasText: '"wip" checkpoint' }).waitFor();
    await page.getByTestId("confirm-restore").click();
    await page.getByTestId("confirm-restore").waitFor({ state: "detached", timeout: 20000 });
    assert.equal(await page.locator(".pane .error-line").count(), 0, "restore shows no error");
    await shots(page, "09-timeline");
  });

  await step("the session's recording plays back", async () => {
    if (!sessionOpen) return "no session in this build";
    const play = page.getByTestId("play-recording");
    if (!(await play.isVisible())) return "the session has no recording";
    await play.click();
    const dialog = page.locator(".dialog");
    const player = page.getByTestId("recording-player");
    await dialog.locator(".xterm, .error-line").first().waitFor({ timeout: 10000 });
    if (await dialog.locator(".error-line").isVisible()) {
      // The page shows the core's refusal where playback was asked for.
      const said = (await dialog.locator(".error-text").innerText()).trim();
      await shot(page, "09b-recording-dark");
      await page.keyboard.press("Escape");
      return `the core refused the recording's data: "${said}"`;
    }
    await player.getByLabel("Position in the recording").evaluate((el) => {
      el.value = el.max;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await player.locator(".xterm-rows", { hasText: "agent heard: hello agent" }).waitFor({ timeout: 5000 });
    assert.ok(recordingAnswers.length && recordingAnswers.every((a) => a.binary), `the recording's bytes came in binary frames: ${JSON.stringify(recordingAnswers)}`);
    assert.equal(await dialog.getByTestId("recording-files").count(), 0, "saving or opening a recording file belongs to the desktop");
    await shot(page, "09b-recording-dark");
    await page.keyboard.press("Escape");
  });

  await step("the program's own attribute rules are no change of the user's; the user's own lines are", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktree = path.join(root, "home", "w", readdirSync(path.join(root, "home", "w"))[0]);
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    // The first checkpoint's changes are the agent's notes alone.
    const first = page.getByTestId("timeline").locator("li.cp").last();
    await first.getByRole("button", { name: "Changes", exact: true }).click();
    await first.locator(".change-row").first().waitFor({ timeout: 10000 });
    const rows = await first.locator(".change-row").allInnerTexts();
    assert.ok(rows.some((r) => r.includes("notes.txt")), `the agent's file is listed: ${rows}`);
    assert.ok(!rows.some((r) => r.includes(".gitattributes")), `no attribute rules are listed as a change: ${rows}`);
    await first.getByRole("button", { name: "Hide changes" }).click();
    // The program keeps its rules outside the worktree's files.
    const file = path.join(worktree, ".gitattributes");
    const before = existsSync(file) ? readFileSync(file, "utf8") : null;
    assert.ok(!/Quaverlin/.test(before ?? ""), `the worktree's .gitattributes holds no line of the program's: ${before}`);
    writeFileSync(file, "*.png binary\n" + (before ?? ""));
    try {
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes" }).click();
      await page.getByRole("button", { name: "Refresh changes" }).click();
      const row = page.locator(".change-row", { hasText: ".gitattributes" });
      await row.waitFor({ timeout: 10000 });
      await row.click();
      const diff = page.getByTestId("diff").filter({ has: page.locator(".diff-line.add", { hasText: "*.png binary" }) });
      await diff.waitFor({ timeout: 10000 });
      const shown = await diff.innerText();
      assert.ok(!/Quaverlin|\.zorv/.test(shown), `only the user's own line shows: ${shown}`);
      await row.click();
    } finally {
      if (before === null) rmSync(file, { force: true });
      else writeFileSync(file, before);
    }
  });

  await step("fork a session at a checkpoint, and merge work a restore left behind", async () => {
    if (!sessionOpen) return "no session in this build";
    const worktrees = path.join(root, "home", "w");
    const before = new Set(readdirSync(worktrees));
    const originalTitle = (await page.locator(".session-title").innerText()).trim();
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    const timeline = page.getByTestId("timeline");
    await timeline.locator("li", { hasText: "After the greeting" }).first().getByTestId("fork-checkpoint").click();
    await page.getByTestId("session-row").nth(1).waitFor({ timeout: 20000 });
    // The fork opens: a session of its own, starting at that checkpoint.
    await page.locator(".session-title", { hasText: `fork of ${originalTitle}` }).waitFor({ timeout: 10000 });
    const made = readdirSync(worktrees).filter((d) => !before.has(d));
    assert.equal(made.length, 1, `one new worktree: ${made}`);
    const fork = path.join(worktrees, made[0]);
    assert.ok(existsSync(path.join(fork, "notes.txt")), "the fork starts with the checkpoint's files");

    const checkpoint = async (title) => {
      await page.locator('input[name="checkpoint-title"]').fill(title);
      await page.getByTestId("create-checkpoint").click();
      await timeline.locator(".cp-title", { hasText: title }).waitFor({ timeout: 20000 });
    };
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    writeFileSync(path.join(fork, "forked.txt"), "made in the fork\n");
    await checkpoint("Fork work");
    await shots(page, "09c-fork");
    // Back to the fork's start, then other work: "Fork work" is on a line of its own now.
    await timeline.locator("li", { hasText: "After the greeting" }).first().getByTestId("restore-checkpoint").click();
    await page.getByTestId("confirm-restore").click();
    await page.getByTestId("confirm-restore").waitFor({ state: "detached", timeout: 20000 });
    assert.ok(!existsSync(path.join(fork, "forked.txt")), "the restore took the fork's work out of the worktree");
    writeFileSync(path.join(fork, "other.txt"), "other work\n");
    await checkpoint("Other work");

    await timeline.locator("li", { hasText: "Fork work" }).first().getByTestId("merge-checkpoint").click();
    const panel = page.getByTestId("merge-panel");
    await panel.getByTestId("merge-preview").locator("li", { hasText: "forked.txt" }).waitFor({ timeout: 20000 });
    await shots(page, "09d-merge-preview");
    await panel.getByTestId("confirm-merge").click();
    await timeline.locator(".cp-title", { hasText: "Merge Fork work" }).waitFor({ timeout: 20000 });
    assert.equal(readFileSync(path.join(fork, "forked.txt"), "utf8"), "made in the fork\n");
    assert.equal(readFileSync(path.join(fork, "other.txt"), "utf8"), "other work\n");
    await shots(page, "09e-merged");
  });

  await step("the timeline marks the current checkpoint, offers Merge only from other lines, and forks the chosen one on a branch of its own", async () => {
    if (!sessionOpen) return "no session in this build";
    const timeline = page.getByTestId("timeline");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    const entry = (title) => timeline.locator("li", { has: page.locator(".cp-title", { hasText: new RegExp(`^${title}`) }) }).first();
    await entry("Merge Fork work").getByTestId("current-checkpoint").waitFor({ timeout: 10000 });
    for (const title of ["Merge Fork work", "Other work", "After the greeting"]) {
      assert.equal(await entry(title).getByTestId("merge-checkpoint").count(), 0, `no Merge on ${title}, whose work the current checkpoint holds`);
    }
    await shots(page, "09j-timeline-current");
    const worktrees = path.join(root, "home", "w");
    const before = new Set(readdirSync(worktrees));
    const sourceBranch = (await page.getByTestId("session-branch").innerText()).trim();
    await entry("Fork work").getByTestId("fork-checkpoint").click();
    await page.locator(".session-title", { hasText: "fork of fork of" }).waitFor({ timeout: 20000 });
    const made = readdirSync(worktrees).filter((d) => !before.has(d));
    assert.equal(made.length, 1, `one new worktree: ${made}`);
    const fork = path.join(worktrees, made[0]);
    assert.ok(existsSync(path.join(fork, "forked.txt")), "the fork holds the chosen checkpoint's work");
    assert.ok(!existsSync(path.join(fork, "other.txt")), "and not the current line's");
    const forkBranch = (await page.getByTestId("session-branch").innerText()).trim();
    assert.notEqual(forkBranch, sourceBranch, "the fork has a branch of its own");
    forkedWorktree = fork;
  });

  await step("dropping a checkpoint takes it and the ones built on it out of the timeline and the worktree", async () => {
    if (!forkedWorktree) return "no fork in this build";
    const fork = forkedWorktree;
    const timeline = page.getByTestId("timeline");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    const entry = (title) => timeline.locator("li", { has: page.locator(".cp-title", { hasText: new RegExp(`^${title}`) }) }).first();
    const checkpoint = async (title) => {
      await page.locator('input[name="checkpoint-title"]').fill(title);
      await page.getByTestId("create-checkpoint").click();
      await entry(title).waitFor({ timeout: 20000 });
    };
    writeFileSync(path.join(fork, "dropped.txt"), "a wrong turn\n");
    await checkpoint("Wrong turn");
    writeFileSync(path.join(fork, "dropped-later.txt"), "built on the wrong turn\n");
    await checkpoint("Built on it");
    // Newest first, even when both were made in the same second.
    const titles = (await timeline.locator(".cp-title").allInnerTexts()).map((t) => t.trim());
    assert.ok(
      titles.findIndex((t) => t.startsWith("Built on it")) < titles.findIndex((t) => t.startsWith("Wrong turn")),
      `the later checkpoint is listed first: ${titles}`,
    );
    // Work no checkpoint holds, in a file the drop does not touch: it stays.
    writeFileSync(path.join(fork, "forked.txt"), "edited, not saved\n");
    await entry("Wrong turn").getByTestId("drop-checkpoint").click();
    const confirmation = page.getByRole("alertdialog", { name: "Drop checkpoint" });
    await confirmation.filter({ hasText: "the 1 checkpoint made after it" }).waitFor();
    await confirmation.getByTestId("unsaved-files").filter({ hasText: "forked.txt" }).waitFor({ timeout: 10000 });
    await shots(page, "09k-drop-confirm");
    await confirmation.getByTestId("confirm-drop").click();
    await confirmation.waitFor({ state: "detached", timeout: 20000 });
    await entry("Wrong turn").waitFor({ state: "detached", timeout: 10000 });
    assert.equal(await entry("Built on it").count(), 0, "the checkpoint built on the dropped one went with it");
    await entry("Fork work").getByTestId("current-checkpoint").waitFor({ timeout: 10000 });
    assert.ok(!existsSync(path.join(fork, "dropped.txt")), "the dropped checkpoint's file left the worktree");
    assert.ok(!existsSync(path.join(fork, "dropped-later.txt")), "and the later one's");
    assert.equal(readFileSync(path.join(fork, "forked.txt"), "utf8"), "edited, not saved\n", "unsaved work elsewhere stays");
    assert.equal(await page.locator(".session-panes .error-line").count(), 0, "the drop reported no error");
  });

  await step("a merge left conflicted in the worktree is settled from the Git pane and committed", async () => {
    if (!forkedWorktree) return "no fork in this build";
    const fork = forkedWorktree;
    // What the agents' pull tool leaves: the incoming commit (made here
    // without a branch, off the current tip) merged over this branch's own
    // commit on the same files. The program's git library runs no hooks, so
    // the worktree's guard against an agent's own git commits is left out here.
    const tip = git(fork, "rev-parse", "HEAD").trim();
    const scratch = { ...process.env, GIT_INDEX_FILE: path.join(root, "incoming.index") };
    const plumb = (...a) => execFileSync("git", a, { cwd: fork, env: scratch, stdio: ["pipe", "pipe", "pipe"] }).toString().trim();
    plumb("read-tree", tip);
    for (const [file, text] of [["left.txt", "incoming left\n"], ["right.txt", "incoming right\n"]]) {
      const blob = execFileSync("git", ["hash-object", "-w", "--stdin"], { cwd: fork, input: text }).toString().trim();
      plumb("update-index", "--add", "--cacheinfo", `100644,${blob},${file}`);
    }
    const incoming = plumb("-c", "user.name=Test", "-c", "user.email=test@example.com", "commit-tree", plumb("write-tree"), "-p", tip, "-m", "Incoming");
    writeFileSync(path.join(fork, "left.txt"), "our left\n");
    writeFileSync(path.join(fork, "right.txt"), "our right\n");
    git(fork, "add", "left.txt", "right.txt");
    const unguarded = (...a) => git(fork, "-c", `core.hooksPath=${path.join(root, "no-hooks")}`, ...a);
    unguarded("commit", "-q", "-m", "Our side");
    assert.throws(() => unguarded("merge", "--no-edit", incoming), (e) => String(e.stdout).includes("CONFLICT"), "the merge stops on its conflicts");

    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Git" }).click();
    await page.getByRole("button", { name: "Refresh git" }).click();
    // This home has no git identity: the pane says so before a commit takes
    // the placeholder author, and the one set there is the merge's author.
    const author = page.getByTestId("git-identity-Commit-author");
    await author.getByTestId("git-identity-missing").waitFor({ timeout: 10000 });
    await author.locator('input[name="git-name-Commit-author"]').fill("Ada Tester");
    await author.locator('input[name="git-email-Commit-author"]').fill("ada@example.com");
    await author.getByTestId("save-git-identity-Commit-author").click();
    await author.getByText("Saved to the repository's git configuration.").waitFor({ timeout: 10000 });
    const merge = page.getByTestId("merge-in-progress");
    await merge.filter({ hasText: "A merge stopped here" }).waitFor({ timeout: 10000 });
    const row = (file) => merge.getByTestId("conflicted-files").locator("li", { hasText: file });
    await row("left.txt").waitFor();
    await row("right.txt").waitFor();
    assert.ok(await merge.getByTestId("complete-merge").isDisabled(), "no commit while files are conflicted");
    assert.equal(await merge.getByTestId("open-merge-tool").count(), 0, "a merge program opens on the desktop only");
    await shots(page, "09l-merge-conflicts");
    // A file still holding its markers is not taken as settled.
    await row("right.txt").getByTestId("mark-resolved").click();
    await merge.locator(".error-line", { hasText: "right.txt still holds conflict markers" }).waitFor({ timeout: 10000 });
    await row("left.txt").getByTestId("take-theirs").click();
    await row("left.txt").waitFor({ state: "detached", timeout: 10000 });
    assert.equal(readFileSync(path.join(fork, "left.txt"), "utf8"), "incoming left\n");
    writeFileSync(path.join(fork, "right.txt"), "both rights\n");
    await row("right.txt").getByTestId("mark-resolved").click();
    await merge.filter({ hasText: "Every conflict is resolved" }).waitFor({ timeout: 10000 });
    await merge.getByTestId("merge-message").fill("Take the incoming left");
    await merge.getByTestId("complete-merge").click();
    await merge.waitFor({ state: "detached", timeout: 10000 });
    await page.getByTestId("git-commits").locator("li", { hasText: "Take the incoming left" }).waitFor({ timeout: 10000 });
    assert.equal(git(fork, "rev-parse", "HEAD^2").trim(), incoming, "the merge commit has the incoming commit as its second parent");
    assert.equal(git(fork, "log", "-1", "--format=%an <%ae>").trim(), "Ada Tester <ada@example.com>", "the merge takes the identity set in the pane");
    assert.equal(git(fork, "show", "HEAD:right.txt"), "both rights\n");
    assert.equal(git(fork, "ls-files", "--unmerged"), "", "nothing is left conflicted");
    assert.equal(git(fork, "diff", "--cached", "--name-only"), "", "nor staged");
    // The session goes on from the merge: its next checkpoint holds it.
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    await page.locator('input[name="checkpoint-title"]').fill("After the merge");
    await page.getByTestId("create-checkpoint").click();
    await page.getByTestId("timeline").locator(".cp-title", { hasText: "After the merge" }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator(".session-panes .error-line").count(), 0, "the checkpoint after the merge reported no error");
    assert.equal(git(fork, "show", "HEAD:left.txt"), "incoming left\n", "and holds the merge's files");
  });

  await step("a project's branch is promoted into another from the project's view, and origin has the result", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    // Origin gains two branches after the project was cloned: the dialog asks it for them.
    const seed = path.join(root, "seed");
    const bare = path.join(root, "origin", "team", "demo.git");
    git(seed, "checkout", "-q", "-b", "next");
    writeFileSync(path.join(seed, "NEXT.md"), "what comes next\n");
    git(seed, "add", "NEXT.md");
    git(seed, "commit", "-q", "-m", "Next");
    git(seed, "push", "-q", bare, "HEAD:refs/heads/next", "main:refs/heads/release");
    const next = git(seed, "rev-parse", "HEAD").trim();
    // This origin takes pushes only while the step runs (git's HTTP backend
    // refuses them from a client that did not sign in, unless told).
    git(bare, "config", "http.receivepack", "true");
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("project-promote").click();
    const dialog = page.getByTestId("promote-dialog");
    try {
    await dialog.locator('select[name="promote-source"] option', { hasText: /^next$/ }).waitFor({ state: "attached", timeout: 20000 });
    await dialog.locator('select[name="promote-source"]').selectOption("next");
    await dialog.locator('select[name="promote-target"]').selectOption("release");
    await dialog.getByTestId("promote-submit").click();
    await dialog.locator('[data-testid="promote-done"], .error-line').first().waitFor({ timeout: 20000 });
    const said = await dialog.locator('[data-testid="promote-done"], .error-line').first().innerText();
    assert.ok(said.includes("release moved forward to next"), `the dialog says what was done: ${said}`);
    assert.equal(git(bare, "rev-parse", "refs/heads/release").trim(), next, "origin's release is at next's tip");
    await shots(page, "09o-promoted");
    } finally {
      git(bare, "config", "http.receivepack", "false");
      // The later steps start from the workspace, not from this dialog.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
  });

  await step("a .env written in a session's worktree is stored for the project, listed in its view, and deleted from there", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    const worktrees = path.join(root, "home", "w");
    const worktree = path.join(worktrees, readdirSync(worktrees)[0]);
    writeFileSync(path.join(worktree, ".env"), "API_URL=http://127.0.0.1:9\n");
    await page.getByTestId("project-row").first().click();
    const stored = page.getByTestId("stored-files");
    const row = stored.getByTestId("stored-file").filter({ hasText: ".env" });
    await row.waitFor({ timeout: 20000 });
    assert.equal(await stored.getByTestId("import-stored-file").count(), 0, "storing a file of the machine belongs to the desktop");
    // Its variables are edited here, and the session's copy follows.
    await row.getByTestId("edit-env-file").click();
    const editor = row.getByTestId("env-editor");
    await editor.locator('input[name="env-key-0"]').waitFor();
    assert.equal(await editor.locator('input[name="env-key-0"]').inputValue(), "API_URL");
    assert.equal(await editor.locator('input[name="env-value-0"]').getAttribute("type"), "password", "values show only when asked");
    await editor.locator('input[name="env-value-0"]').fill("http://127.0.0.1:10");
    await editor.getByTestId("add-env-entry").click();
    await editor.locator('input[name="env-key-1"]').fill("DEBUG");
    await editor.locator('input[name="env-value-1"]').fill("1");
    await shots(page, "09p-stored-files");
    await editor.getByTestId("save-env-file").click();
    await stored.getByRole("status").filter({ hasText: "Saved .env" }).waitFor({ timeout: 10000 });
    const envOf = () => (existsSync(path.join(worktree, ".env")) ? readFileSync(path.join(worktree, ".env"), "utf8") : "");
    for (const end = Date.now() + 10000; envOf() !== "API_URL=http://127.0.0.1:10\nDEBUG=1\n" && Date.now() < end; ) await page.waitForTimeout(50);
    assert.equal(envOf(), "API_URL=http://127.0.0.1:10\nDEBUG=1\n", "the session's .env holds the saved variables");
    await row.getByTestId("delete-stored-file").click();
    await row.getByRole("alertdialog").filter({ hasText: "every open session" }).waitFor();
    await row.getByTestId("confirm-delete-stored-file").click();
    await stored.getByRole("status").filter({ hasText: ".env is no longer stored." }).waitFor({ timeout: 10000 });
    await row.waitFor({ state: "detached", timeout: 10000 });
    assert.ok(!existsSync(path.join(worktree, ".env")), "the open session's copy went with it");

    // A deeper file of a pattern's name is offered as a pattern of its own,
    // and kept in the project's configuration once saved.
    mkdirSync(path.join(worktree, "apps", "api"), { recursive: true });
    writeFileSync(path.join(worktree, "apps", "api", ".env"), "PORT=1\n");
    const configButton = page.getByRole("button", { name: /Project configuration/ });
    if ((await configButton.getAttribute("aria-expanded")) !== "true") await configButton.click();
    const patterns = page.getByTestId("config-copy-patterns");
    const offered = patterns.getByTestId("found-copy-pattern").filter({ hasText: "apps/api/.env" });
    await offered.waitFor({ timeout: 10000 });
    await offered.scrollIntoViewIfNeeded();
    await shots(page, "09q-found-copy-pattern");
    await offered.getByRole("button", { name: "Copy apps/api/.env into new sessions too" }).click();
    await offered.waitFor({ state: "detached" });
    assert.equal(await patterns.locator('input[name="copy-pattern-1"]').inputValue(), "apps/api/.env");
    await page.getByRole("button", { name: "Save configuration" }).click();
    await page.locator(".project-config .ok").waitFor({ timeout: 10000 });
    const folder = (await page.locator(".facts dd").first().innerText()).trim();
    assert.match(git(folder, "show", "quaverlin/config:.zorv/project.yaml"), /apps\/api\/\.env/);
  });

  await step("a start that fails offers another agent; the project's deletion report is in words", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Agents" }).click();
    await page.locator('input[name="agent-name"]').fill("Broken agent");
    await page.locator('input[name="agent-type"]').fill("broken-cli");
    await page.locator('input[name="agent-path"]').fill(path.join(root, "no-such-agent"));
    await page.getByTestId("add-agent").click();
    await page.locator(".table td", { hasText: "Broken agent" }).waitFor();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.locator('select[name="agent"] option', { hasText: "Broken agent" }).waitFor({ state: "attached" });
    await page.locator('select[name="agent"]').selectOption({ label: "Broken agent (broken-cli)" });
    await page.getByTestId("create-session").click();
    const failed = page.locator(".terminal-wrap .error-line");
    await failed.waitFor({ timeout: 20000 });
    await failed.getByTestId("change-agent").waitFor();
    await shots(page, "09g-start-failed");
    await failed.getByRole("combobox", { name: "Another agent" }).selectOption({ label: "Fake agent (fake-cli)" });
    await failed.getByTestId("start-other-agent").click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
    await failed.waitFor({ state: "detached" });

    await page.getByTestId("project-row").first().hover();
    await page.getByRole("button", { name: "Delete demo" }).click();
    const report = page.getByTestId("project-deletion-report");
    await report.waitFor({ timeout: 20000 });
    const said = await report.innerText();
    assert.ok(!/refs\/|[{}"]/.test(said), `the report is in words: ${said}`);
    await shots(page, "09h-delete-project");
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });

  await step("Settings warn about an agent whose program is not on this machine, and edit and delete an agent", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    const openTitle = (await page.locator(".session-title").innerText()).trim();
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Agents" }).click();
    const row = (name) => page.getByTestId("agent-row").filter({ hasText: name });
    await row("Broken agent").getByTestId("agent-program-missing").waitFor({ timeout: 10000 });
    assert.match(await row("Broken agent").getByTestId("agent-program-missing").innerText(), /no-such-agent is not on this machine/);
    await row("Fake agent").waitFor();
    // The check has answered for both rows once the broken one warns; the fake one stays quiet.
    assert.equal(await row("Fake agent").getByTestId("agent-program-missing").count(), 0, "a program that is there has no warning");
    // The form warns while the program typed is not there.
    await page.locator('input[name="agent-path"]').fill("no-such-agent-cli");
    await page.getByTestId("new-agent-program-missing").waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId("new-agent-program-missing").innerText(), /PATH/);
    await page.locator('input[name="agent-path"]').fill(fakeAgent);
    await page.getByTestId("new-agent-program-missing").waitFor({ state: "detached", timeout: 10000 });
    await page.locator('input[name="agent-path"]').fill("");
    await shots(page, "06f-settings-agents");

    await row("Broken agent").getByTestId("edit-agent").click();
    await page.locator('input[name="edit-agent-name"]').fill("Mended agent");
    await page.locator('input[name="edit-agent-path"]').fill(fakeAgent);
    await page.getByTestId("save-agent").click();
    await row("Mended agent").waitFor({ timeout: 10000 });
    assert.equal(await row("Broken agent").count(), 0);
    assert.ok((await row("Mended agent").innerText()).includes(fakeAgent), "the row shows the new program");
    await page.waitForTimeout(400);
    assert.equal(await row("Mended agent").getByTestId("agent-program-missing").count(), 0, "the mended program is found");

    // Sessions still name the agent they run (the failed one's session took
    // the agent started in its place): the delete is refused, naming them.
    await row("Fake agent").getByTestId("delete-agent").click();
    await row("Fake agent").getByTestId("delete-agent-confirm").click();
    await row("Fake agent").locator(".error-line", { hasText: /Fake agent is the agent of \d+ sessions? \(.+\): delete th(at|ose) sessions? first/ }).waitFor({ timeout: 10000 });
    assert.ok(!/Database error|FOREIGN KEY/.test(await row("Fake agent").innerText()), "the refusal is in words");
    // One that no session uses goes.
    await page.locator('input[name="agent-name"]').fill("Spare agent");
    await page.locator('input[name="agent-type"]').fill("spare-cli");
    await page.locator('input[name="agent-path"]').fill(fakeAgent);
    await page.getByTestId("add-agent").click();
    await row("Spare agent").getByTestId("delete-agent").click();
    await row("Spare agent").getByTestId("delete-agent-confirm").click();
    await row("Spare agent").waitFor({ state: "detached", timeout: 10000 });
    // The core holds the change: a fresh read shows it.
    await page.reload({ waitUntil: "load" });
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Agents" }).click();
    await row("Fake agent").waitFor({ timeout: 10000 });
    assert.equal(await row("Spare agent").count(), 0, "the deleted agent is gone after a reload");
    await row("Mended agent").waitFor();
    await page.getByTestId("session-row").filter({ hasText: openTitle }).first().click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
  });

  await step("a deleted session waits among the project's deleted sessions: it comes back from there, or goes for good after a second choice", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    const openTitle = (await page.locator(".session-title").innerText()).trim();
    // A session of its own: the other steps keep theirs.
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("new-session").click();
    await page.locator('select[name="agent"]').selectOption({ label: "Fake agent (fake-cli)" });
    await page.getByTestId("create-session").click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 20000 });
    const title = (await page.locator(".session-title").innerText()).trim();
    assert.notEqual(title, openTitle, "a new session is open");
    const treeRow = page.getByTestId("session-row").filter({ hasText: title });
    const deleteIt = async () => {
      await page.getByTestId("delete-session").click();
      await page.getByTestId("delete-session-dialog").getByText("Deleted sessions can bring it back").waitFor({ timeout: 10000 });
      await page.getByTestId("confirm-delete-session").click();
      await treeRow.waitFor({ state: "detached", timeout: 20000 });
    };
    const list = page.getByTestId("deleted-sessions-dialog");
    const openList = async () => {
      await page.getByTestId("project-row").first().hover();
      await page.getByRole("button", { name: "Deleted sessions of demo" }).click();
      await list.waitFor();
    };
    const listed = list.getByTestId("deleted-session").filter({ hasText: title });
    await deleteIt();

    await openList();
    await listed.waitFor({ timeout: 10000 });
    assert.match(await listed.innerText(), /deleted (just now|.+ ago) · (its branch|no branch)/, "the row says when it went and what is left of it");
    await shots(page, "09m-deleted-sessions");
    await listed.getByTestId("restore-session").click();
    await listed.getByTestId("session-restored").waitFor({ timeout: 20000 });
    await treeRow.waitFor({ timeout: 10000 });
    await listed.getByTestId("open-restored-session").click();
    await list.waitFor({ state: "detached" });
    await page.locator(".session-title", { hasText: title }).waitFor({ timeout: 10000 });
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator(".terminal-wrap .error-line").count(), 0, "the restored session's agent starts");

    // Deleted again, then for good, after a second choice; the project's
    // own view leads there too.
    await deleteIt();
    await page.getByTestId("project-row").first().click();
    await page.getByTestId("project-deleted-sessions").click();
    await list.waitFor();
    await listed.getByTestId("delete-for-good").click();
    await listed.getByRole("alertdialog").filter({ hasText: "it can no longer be restored" }).waitFor();
    await shots(page, "09n-delete-for-good");
    await listed.getByTestId("confirm-delete-for-good").click();
    await listed.waitFor({ state: "detached", timeout: 20000 });
    assert.equal(await list.locator(".error-line").count(), 0, "the permanent delete reported no error");
    // The core holds it: a fresh list no longer has it.
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    await openList();
    await list.getByTestId("no-deleted-sessions").waitFor({ timeout: 10000 });
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    assert.equal(await treeRow.count(), 0, "the session stays gone from the tree");
    await page.getByTestId("session-row").filter({ hasText: openTitle }).first().click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
  });

  let branchStep = null;
  await step("a session's branch is renamed from its chip without making a git branch, and switched onto one the repository has; a switch over unsaved work is refused in words", async () => {
    if (!sessionsReady) return "no agent configurations in this build";
    const openTitle = (await page.locator(".session-title").innerText()).trim();
    const worktrees = path.join(root, "home", "w");
    const had = new Set(readdirSync(worktrees));
    await page.getByTestId("project-row").first().click();
    const folder = (await page.locator(".facts dd").first().innerText()).trim();
    await page.getByTestId("new-session").click();
    await page.locator('select[name="agent"]').selectOption({ label: "Fake agent (fake-cli)" });
    await page.getByTestId("create-session").click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 20000 });
    const title = (await page.locator(".session-title").innerText()).trim();
    const added = readdirSync(worktrees).filter((d) => !had.has(d));
    assert.equal(added.length, 1, `one new worktree: ${added}`);
    const worktree = path.join(worktrees, added[0]);
    const chip = page.getByTestId("session-branch");
    await chip.waitFor({ timeout: 10000 });
    const dialog = page.getByTestId("branch-picker");
    const input = dialog.locator('input[name="branch-name"]');
    try {
      // A new name renames the session's branch; git has no such branch yet.
      await chip.click();
      await input.fill("topic/renamed-work");
      await dialog.getByTestId("branch-action").filter({ hasText: "Renames the session's branch to topic/renamed-work." }).waitFor();
      await dialog.getByTestId("branch-submit").click();
      const renamed = page.getByTestId("branch-renamed");
      await Promise.race([dialog.waitFor({ state: "detached", timeout: 20000 }), renamed.waitFor({ timeout: 20000 })]);
      if (await renamed.isVisible()) {
        assert.match(await renamed.innerText(), /https:\/\/renamed-work\.demo\.zorv/, "the new local address is said");
        await renamed.getByRole("button", { name: "Done" }).click();
      }
      await page.locator('[data-testid="session-branch"]', { hasText: "topic/renamed-work" }).waitFor({ timeout: 10000 });
      assert.throws(() => git(folder, "rev-parse", "--verify", "-q", "refs/heads/topic/renamed-work"), "no git branch was made");

      // Origin gains a branch whose README differs: the dialog asks origin for it.
      const seed = path.join(root, "seed");
      git(seed, "checkout", "-q", "-B", "topic/other", "main");
      writeFileSync(path.join(seed, "README.md"), "# Demo, another way\n");
      git(seed, "commit", "-q", "-am", "Another way");
      const other = git(seed, "rev-parse", "HEAD").trim();
      git(seed, "push", "-q", path.join(root, "origin", "team", "demo.git"), "topic/other");
      const line = git(worktree, "symbolic-ref", "HEAD").trim();
      writeFileSync(path.join(worktree, "README.md"), "my unsaved edit\n");
      await chip.click();
      await dialog.getByTestId("branch-choices").getByRole("button", { name: "topic/other" }).click();
      assert.equal(await input.inputValue(), "topic/other");
      await dialog.getByTestId("branch-action").filter({ hasText: "Moves the worktree onto topic/other." }).waitFor();
      await dialog.getByTestId("branch-submit").click();
      await dialog.locator(".error-line").waitFor({ timeout: 20000 });
      assert.match(await dialog.locator(".error-line").innerText(), /uncommitted changes/, "the refusal says why");
      await shots(page, "09r-branch-switch-refused");
      assert.equal(readFileSync(path.join(worktree, "README.md"), "utf8"), "my unsaved edit\n", "the unsaved edit stays");
      assert.equal(git(worktree, "symbolic-ref", "HEAD").trim(), line, "HEAD stays where it was");

      // Without the edit the switch goes through: the worktree is on the branch's commit, on a line of its own.
      git(worktree, "checkout", "--", "README.md");
      await dialog.getByTestId("branch-submit").click();
      await dialog.waitFor({ state: "detached", timeout: 20000 });
      await page.locator('[data-testid="session-branch"]', { hasText: "topic/other" }).waitFor({ timeout: 10000 });
      assert.equal(git(worktree, "rev-parse", "HEAD").trim(), other);
      assert.notEqual(git(worktree, "symbolic-ref", "HEAD").trim(), line, "the earlier line keeps its history");
      assert.equal(readFileSync(path.join(worktree, "README.md"), "utf8"), "# Demo, another way\n");
    } finally {
      if (await dialog.isVisible()) {
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
    }
    branchStep = { openTitle, title, worktree };
  });

  await step("a moment of a session's recording starts a new session from the checkpoint before it", async () => {
    if (!branchStep) return "no session of the branch step";
    const { openTitle, title, worktree } = branchStep;
    const deleteOpen = async (name) => {
      await page.locator(".session-title", { hasText: name }).waitFor({ timeout: 10000 });
      await page.getByTestId("delete-session").click();
      await page.getByTestId("confirm-delete-session").click();
      await page.getByTestId("session-row").filter({ hasText: name }).waitFor({ state: "detached", timeout: 20000 });
    };
    writeFileSync(path.join(worktree, "recorded.txt"), "kept in the checkpoint\n");
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Timeline" }).click();
    await page.locator('input[name="checkpoint-title"]').fill("Notes written");
    await page.getByTestId("create-checkpoint").click();
    await page.getByTestId("timeline").locator(".cp-title", { hasText: "Notes written" }).waitFor({ timeout: 20000 });
    const checkpoint = git(worktree, "rev-parse", "HEAD").trim();
    // The recording goes on past the checkpoint, a second or more later.
    await page.waitForTimeout(1100);
    await page.locator(".session-view .xterm").click();
    await page.locator(".session-view .xterm.focus").waitFor({ timeout: 10000 });
    await page.keyboard.type("after the notes");
    await page.keyboard.press("Enter");
    await page.locator(".session-view .xterm-rows", { hasText: "agent heard: after the notes" }).waitFor({ timeout: 20000 });
    await page.getByTestId("play-recording").click();
    const player = page.getByTestId("recording-player");
    try {
      await player.locator(".xterm").waitFor({ timeout: 10000 });
      await player.getByLabel("Position in the recording").evaluate((el) => {
        el.value = el.max;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      // The player has the terminal's output up to now, though the recording writes it out only when quiet.
      await player.locator(".xterm-rows", { hasText: "agent heard: after the notes" }).waitFor({ timeout: 10000 });
      const offer = player.getByTestId("continue-from-recording");
      await offer.filter({ hasText: "starts from the checkpoint “Notes written”" }).waitFor({ timeout: 10000 });
      await shots(page, "09s-continue-from-recording");
      await player.getByTestId("continue-from-here").click();
      await player.waitFor({ state: "detached", timeout: 20000 });
    } finally {
      if (await player.isVisible()) {
        await page.keyboard.press("Escape");
        await player.waitFor({ state: "detached" });
      }
    }
    const forkTitle = `fork of ${title}`;
    await page.locator(".session-title", { hasText: forkTitle }).waitFor({ timeout: 20000 });
    const worktrees = path.join(root, "home", "w");
    const forked = readdirSync(worktrees)
      .map((d) => path.join(worktrees, d))
      .find((w) => w !== worktree && existsSync(path.join(w, "recorded.txt")));
    assert.ok(forked, "the new session's worktree holds the checkpoint's work");
    assert.equal(readFileSync(path.join(forked, "recorded.txt"), "utf8"), "kept in the checkpoint\n");
    assert.equal(git(forked, "rev-parse", "HEAD").trim(), checkpoint, "it starts at the checkpoint");
    // The later steps keep the session they had.
    await deleteOpen(forkTitle);
    await page.getByTestId("session-row").filter({ hasText: title }).first().click();
    await deleteOpen(title);
    await page.getByTestId("session-row").filter({ hasText: openTitle }).first().click();
    await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 10000 });
  });

  await step("on a phone the terminal has a row of the keys it needs", async () => {
    if (!sessionOpen) return "no session in this build";
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const keys = page.getByRole("toolbar", { name: "Terminal keys" });
      await keys.waitFor({ timeout: 3000 });
      for (const name of ["Escape", "Tab", "Left", "Up", "Down", "Right", "Control C"]) await keys.getByRole("button", { name, exact: true }).waitFor();
      await focusTerminal();
      await page.keyboard.type("before");
      await keys.getByRole("button", { name: "Tab", exact: true }).click();
      await page.keyboard.type("after");
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: /agent heard: before\s+after/ }).waitFor({ timeout: 10000 });
      await shot(page, "09i-phone-terminal-keys-dark");
      await setTheme(page, "light");
      await shot(page, "09i-phone-terminal-keys-light");
      await setTheme(page, "dark");
      // Ctrl+C interrupts the agent (the fake one ends on it).
      await keys.getByRole("button", { name: "Control C", exact: true }).click();
      await page.locator(".xterm-rows", { hasText: "the agent's process ended" }).waitFor({ timeout: 10000 });
      await page.getByTestId("restart-agent").click();
      await page.locator(".session-head .state-text", { hasText: "Exited" }).waitFor({ state: "detached", timeout: 10000 });
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  await step("a second client takes over and the first one says so", async () => {
    const second = await context.newPage();
    await second.goto(base, { waitUntil: "load" });
    await page.getByText("Another client has taken over").waitFor({ timeout: 5000 });
    await shot(page, "10-taken-over-dark");
    await second.close();
  });

  await step("taking the workspace back shows each byte of the terminal once", async () => {
    await page.getByRole("button", { name: "Take it back" }).click();
    await page.locator(".conn-open").waitFor({ timeout: 5000 });
    if (!sessionOpen) return "no session in this build";
    // An agent a restore stopped is started again first.
    if (await page.getByTestId("restart-agent").isVisible()) {
      await page.getByTestId("restart-agent").click();
      await page.getByTestId("restart-agent").waitFor({ state: "detached", timeout: 10000 });
    }
    await focusTerminal();
    for (const line of ["taken back once", "taken back twice"]) {
      await page.keyboard.type(line);
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: `agent heard: ${line}` }).waitFor({ timeout: 10000 });
    }
    const lines = await heard();
    assert.equal(lines.filter((l) => l === "agent heard: taken back once").length, 1, `each line once: ${lines}`);
    assert.equal(lines.filter((l) => l === "agent heard: taken back twice").length, 1, `each line once: ${lines}`);
  });

  await step("a page whose token the server no longer knows asks for a reload", async () => {
    const stale = await context.newPage();
    const consoleLines = [];
    stale.on("console", (m) => consoleLines.push(m.text()));
    // The page presents a token of an earlier run of the server.
    await stale.addInitScript(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes('"type":"auth"')) data = JSON.stringify({ type: "auth", token: "token-of-an-earlier-run" });
        return send.call(this, data);
      };
    });
    await stale.goto(base, { waitUntil: "load" });
    await stale.getByText("The workspace restarted since this page was loaded").waitFor({ timeout: 5000 }).catch(async (e) => {
      await stale.screenshot({ path: path.join(outDir, "failed-stale.png") });
      throw new Error(`${e.message}\n${consoleLines.join("\n")}`);
    });
    await stale.close();
  });

  await step("on a busy machine keystrokes keep their order and a late, older list does not undo a newer one", async () => {
    if (!sessionOpen) return "no session in this build";
    // A busy core runs commands side by side and answers them out of order.
    // The page's socket is routed so that this happens every time: a
    // keystroke write is held back until the next one passes it (or a moment
    // went by), and one session list is held back until a newer list passed.
    let heldWrite = null;
    let holdList = false;
    const listIds = new Set();
    let staleList = null;
    let staleDelivered;
    const delivered = new Promise((r) => (staleDelivered = r));
    await page.routeWebSocket(/\/ws$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((message) => {
        const text = String(message);
        // Keystrokes come as binary frames: their bytes after a JSON header.
        if (typeof message !== "string" && text.includes('"command":"pty_write"')) {
          if (heldWrite) {
            clearTimeout(heldWrite.timer);
            server.send(message);
            server.send(heldWrite.message);
            heldWrite = null;
          } else {
            const held = { message, timer: setTimeout(() => heldWrite === held && (server.send(held.message), (heldWrite = null)), 300) };
            heldWrite = held;
          }
          return;
        }
        if (holdList && text.includes('"command":"list_sessions"')) listIds.add(JSON.parse(text).id);
        server.send(message);
      });
      server.onMessage((message) => {
        const text = String(message);
        let frame = null;
        try {
          frame = JSON.parse(text);
        } catch {
          // Not JSON: passed on as it is.
        }
        if (frame && listIds.has(frame.id)) {
          if (!staleList && !text.includes("Kept in order")) {
            staleList = text;
            return;
          }
          if (staleList && text.includes("Kept in order")) {
            ws.send(text);
            ws.send(staleList);
            staleList = null;
            staleDelivered();
            return;
          }
        }
        ws.send(message);
      });
    });
    try {
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor({ timeout: 5000 });
      await page.getByTestId("session-row").first().click();
      await page.locator(".xterm").waitFor();
      if (await page.getByTestId("restart-agent").isVisible()) await page.getByTestId("restart-agent").click();
      await page.getByTestId("restart-agent").waitFor({ state: "detached", timeout: 10000 });
      await focusTerminal();
      await page.keyboard.type("in order please");
      await page.keyboard.press("Enter");
      await page.locator(".xterm-rows", { hasText: "agent heard: in order please" }).waitFor({ timeout: 10000 }).catch(async (e) => {
        throw new Error(`the agent heard ${JSON.stringify(await heard())}: ${e.message}`);
      });
      holdList = true;
      await page.keyboard.press("Control+Shift+P");
      await page.keyboard.type("Reload projects and sessions");
      await page.keyboard.press("Enter");
      await page.locator(".session-title").click();
      await page.keyboard.press("Control+a");
      await page.keyboard.type("Kept in order");
      await page.keyboard.press("Enter");
      await delivered;
      // One more round trip: the stale list has been applied, or dropped, by then.
      await page.getByTestId("session-row").first().hover();
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal((await page.locator(".session-title").innerText()).trim(), "Kept in order");
      assert.ok(await page.getByTestId("session-row").filter({ hasText: "Kept in order" }).isVisible(), "the tree keeps the newer list");
    } finally {
      await page.unrouteAll({ behavior: "ignoreErrors" }).catch(() => {});
    }
  });

  await step("no script error and no content security policy violation", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  failed++;
  console.log(`[FAIL] set-up: ${e?.stack ?? e}`);
  console.log(program.log?.().slice(-4000) ?? "");
} finally {
  await context?.close().catch(() => {});
  await stopProgram(program);
  origin?.close();
  rmSync(root, { recursive: true, force: true });
}

console.log(`Screenshots: ${outDir}`);
console.log(`${results.filter((r) => r.ok).length} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

// What the browser tests against `quaverlin --headless` share: the command
// line, the modules they load from the folders it names, numbered steps that
// report and go on (with a screenshot of the page when one fails), the
// program started with its web remote on and stopped again, the browser
// signed in to it, commands sent over the web remote before the page
// connects, and the end-of-run summary.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { startOnFreePort } from "./local_servers.mjs";

export const USER = "tester";
export const PASSWORD = "correct horse 7";

// The `--key value` pairs of the command line; a missing required key ends the run.
export function parseArgs(required) {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
  );
  for (const key of required) {
    if (!args[key]) {
      console.error(`missing --${key}`);
      process.exit(2);
    }
  }
  return args;
}

// `name` as found from the node_modules folder `folder`.
export function requireFrom(folder, name) {
  return createRequire(path.join(path.resolve(folder), "noop.js"))(name);
}

// Steps that report and go on. A failing step leaves "<prefix>-failed-N.png"
// of `steps.page` in `outDir`; a step's body may give a note for its line.
export function makeSteps(outDir, prefix) {
  const steps = {
    page: null,
    passed: 0,
    failed: 0,
    async step(name, body) {
      const started = Date.now();
      try {
        const note = await body();
        steps.passed++;
        console.log(`[ OK ] ${name}${note ? ` (${note})` : ""} ${Date.now() - started} ms`);
      } catch (e) {
        steps.failed++;
        await steps.page?.screenshot({ path: path.join(outDir, `${prefix}-failed-${steps.failed}.png`) }).catch(() => {});
        console.log(`[FAIL] ${name}: ${e?.stack ?? e}`);
      }
    },
    // A failure outside any step (the set-up), with the end of the program's output.
    setUpFailed(e, program) {
      steps.failed++;
      console.log(`[FAIL] set-up: ${e?.stack ?? e}`);
      if (program?.log) console.log(program.log().slice(-4000));
    },
    // Prints the outcome and ends the run with it.
    finish() {
      console.log(`${steps.passed} passed, ${steps.failed} failed`);
      process.exit(steps.failed ? 1 : 0);
    },
  };
  return steps;
}

// What a browser test against the program with a websocket client starts
// with: its command line (--quaverlin, --out, --modules, --ws), Chromium's
// driver and the client from the folders it names, a fresh root folder
// "quaverlin-<name>-…", the output folder, and its steps, named `name`.
export function setUpProgramTest(name) {
  const args = parseArgs(["quaverlin", "out", "modules", "ws"]);
  const outDir = path.resolve(args.out);
  mkdirSync(outDir, { recursive: true });
  return {
    args,
    chromium: requireFrom(args.modules, "playwright-core").chromium,
    WebSocket: requireFrom(args.ws, "ws"),
    root: mkdtempSync(path.join(os.tmpdir(), `quaverlin-${name}-`)),
    outDir,
    steps: makeSteps(outDir, name),
  };
}

// The end of such a test, whatever happened: the browser closed, the program
// and the origin stopped, the root folder removed.
export async function tearDownProgramTest({ context, program, origin, root }) {
  await context?.close().catch(() => {});
  await stopProgram(program);
  origin?.close();
  rmSync(root, { recursive: true, force: true });
}

// Starts `quaverlin --headless` with every folder of its own under `root`
// and its web remote on a free port, and waits for the remote to answer.
// `env` adds to the environment, `settings` to the settings file. The program
// is in `started.program` as soon as it runs, so a caller's clean-up can stop
// it even when the wait fails.
export async function startProgram(quaverlin, root, env, started = {}, settings = "") {
  const configHome = path.join(root, "config");
  mkdirSync(path.join(configHome, "quaverlin"), { recursive: true });
  return startOnFreePort(
    (port) => {
      writeFileSync(path.join(configHome, "quaverlin", "config.yaml"), `web_remote:\n  enabled: true\n  port: ${port}\n  username: ${USER}\n  password: "${PASSWORD}"\n${settings}`);
      const child = spawn(quaverlin, ["--headless"], {
        env: {
          ...process.env,
          HOME: path.join(root, "user"),
          XDG_CONFIG_HOME: configHome,
          XDG_DATA_HOME: path.join(root, "xdg-data"),
          QUAVERLIN_HOME: path.join(root, "home"),
          QUAVERLIN_DATA_DIR: path.join(root, "data"),
          QUAVERLIN_DISABLE_PORT_REAP: "1",
          QUAVERLIN_DNS_PORT: "0",
          QUAVERLIN_PROXY_PORT: "0",
          ...env,
        },
        stdio: ["ignore", "pipe", "pipe"],
      });
      let output = "";
      child.stdout.on("data", (d) => (output += d));
      child.stderr.on("data", (d) => (output += d));
      return Object.assign(started, { child, log: () => output });
    },
    USER,
    PASSWORD,
  );
}

// Stops the program: SIGTERM, and SIGKILL if it is still running 5 s later.
export async function stopProgram(program) {
  const child = program?.child;
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => {
    const t = setTimeout(() => {
      child.kill("SIGKILL");
      r();
    }, 5000);
    child.on("exit", () => {
      clearTimeout(t);
      r();
    });
  });
}

// Chromium with a profile under `root`, signed in to the web remote.
// Gives the context, its page and the page's script errors as they come.
export async function openBrowser(chromium, root, { viewport, timeout }) {
  const context = await chromium.launchPersistentContext(path.join(root, "browser-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    httpCredentials: { username: USER, password: PASSWORD },
    viewport,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  context.setDefaultTimeout(timeout);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  return { context, page, pageErrors };
}

// The browser on the program's page, once the page is connected; its page
// is the one the steps photograph when they fail.
export async function openProgramPage(chromium, root, program, steps, viewport = { width: 1280, height: 800 }) {
  const browser = await openBrowser(chromium, root, { viewport, timeout: 15000 });
  steps.page = browser.page;
  await browser.page.goto(program.base, { waitUntil: "load" });
  await browser.page.locator(".conn-open").waitFor();
  return browser;
}

// A new session of the project named `project`, made from the tree as a user
// makes it, once its agent (a stand-in that prints "fake agent ready") has
// started.
export async function newSessionFromTree(page, project) {
  await page.getByTestId("project-row").filter({ hasText: project }).click();
  await page.getByTestId("new-session").click();
  await page.getByTestId("create-session").click();
  await page.locator(".xterm-rows", { hasText: "fake agent ready" }).waitFor({ timeout: 30000 });
}

// Runs commands over the web remote before the page connects: the set-up a
// user would make in several dialogs. Each entry is [command, params], where
// params may be a function of the results so far; gives every result.
export async function prepare(WebSocket, program, commands) {
  const token = program.html.match(/__WS_TOKEN__="([^"]+)"/)?.[1];
  if (!token) throw new Error("the page carries no socket token");
  const ws = new WebSocket(`ws://127.0.0.1:${program.port}/ws`, { headers: { authorization: "Basic " + Buffer.from(`${USER}:${PASSWORD}`).toString("base64") } });
  const pending = new Map();
  try {
    await new Promise((resolve, reject) => {
      ws.on("error", reject);
      ws.on("open", () => ws.send(JSON.stringify({ type: "auth", token })));
      ws.on("message", (data) => {
        const frame = JSON.parse(String(data));
        if (frame.type === "auth") return frame.status === "ok" ? resolve() : reject(new Error(String(data)));
        const p = pending.get(frame.id);
        if (!p) return;
        pending.delete(frame.id);
        if (frame.error !== undefined) p.reject(new Error(`${p.command}: ${JSON.stringify(frame.error)}`));
        else p.resolve(frame.result ?? null);
      });
    });
    const results = [];
    let id = 0;
    for (const [command, params] of commands) {
      id++;
      results.push(
        await new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject, command });
          ws.send(JSON.stringify({ id, command, params: typeof params === "function" ? params(results) : params }));
        }),
      );
    }
    return results;
  } finally {
    ws.close();
  }
}

// Screenshots of the current view as "<prefix>-<name>-<theme>.png" in both
// themes at its width, and dark at a phone's width (390 px); the themes are
// switched through the top bar, as a user does.
export async function themeShots(page, outDir, prefix, name) {
  const setTheme = async (theme) => {
    const current = await page.evaluate(() => document.documentElement.dataset.theme);
    if (current !== theme) await page.getByRole("button", { name: `Switch to ${theme} theme` }).dispatchEvent("click");
  };
  for (const theme of ["dark", "light"]) {
    await setTheme(theme);
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(outDir, `${prefix}-${name}-${theme}.png`) });
  }
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await setTheme("dark");
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(outDir, `${prefix}-${name}-phone-dark.png`) });
  await page.setViewportSize(size);
}

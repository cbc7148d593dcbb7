// The public MCP server catalogue browsed from Settings → MCP servers against
// `quaverlin --headless`, its list and the servers' READMEs served on
// 127.0.0.1 (QUAVERLIN_MCP_CATALOGUE_URL, QUAVERLIN_GITHUB_RAW_URL): a list
// that cannot be fetched says so and is fetched again on "Try again"; the
// categories, the filter, an entry's README and install configurations; "Use"
// fills in the add form and only the user's submit adds the server; an entry
// whose README cannot be read says nothing was found.
//   node mcp_catalogue_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { makeSteps, openProgramPage, parseArgs, requireFrom, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";

const CATALOGUE = `# Awesome MCP Servers
- [ignored/before](https://github.com/ignored/before) - An item before any heading.
### 🌎 <a name="weather"></a>Weather
- [acme/weather-mcp](https://github.com/acme/weather-mcp) 🐍 🏠 🐧 - Forecasts and current conditions for any city.
- [acme/silent-mcp](https://github.com/acme/silent-mcp) 📇 ☁️ - A server whose repository has no README.
### 🛠️ <a name="developer-tools"></a>Developer Tools
- [tools/lint-mcp](https://github.com/tools/lint-mcp) 🎖️ 🦀 🍎 🪟 - Lints code on request.
`;

const WEATHER_README = `# Weather MCP

<script>window.readmeScriptRan = true</script>

Forecasts from **the weather service**.

\`\`\`json
{
  "mcpServers": {
    "weather": {
      "command": "npx",
      "args": ["-y", "@acme/weather-mcp", "--greeting=hello world"],
      "env": { "WEATHER_API_KEY": "your key" }
    }
  }
}
\`\`\`

\`\`\`bash
$ uvx weather-mcp-server
\`\`\`
`;

const args = parseArgs(["quaverlin", "out", "modules"]);
const chromium = requireFrom(args.modules, "playwright-core").chromium;
const root = mkdtempSync(path.join(os.tmpdir(), "quaverlin-mcp-catalogue-"));
const outDir = path.resolve(args.out);
mkdirSync(outDir, { recursive: true });
const steps = makeSteps(outDir, "mcp-catalogue");
const step = steps.step;

// The list's host and GitHub's raw-content host in one: "offline" drops
// every connection unanswered; the weather README waits for `releaseReadme`.
let offline = true;
let releaseReadme;
const readmeHeld = new Promise((r) => (releaseReadme = r));
const requests = [];
const origin = http.createServer(async (req, res) => {
  requests.push(req.url);
  if (offline) return req.socket.destroy();
  if (req.url === "/awesome/README.md") {
    res.writeHead(200, { "content-type": "text/plain; charset=utf-8" });
    return res.end(CATALOGUE);
  }
  if (req.url === "/acme/weather-mcp/main/README.md") {
    await readmeHeld;
    res.writeHead(200, { "content-type": "text/plain; charset=utf-8" });
    return res.end(WEATHER_README);
  }
  res.writeHead(404);
  res.end("not found");
});
await new Promise((r) => origin.listen(0, "127.0.0.1", r));
const originUrl = `http://127.0.0.1:${origin.address().port}`;

const program = {};
let context;
try {
  await startProgram(args.quaverlin, root, { QUAVERLIN_MCP_CATALOGUE_URL: `${originUrl}/awesome/README.md`, QUAVERLIN_GITHUB_RAW_URL: originUrl }, program);
  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  const catalogue = page.getByTestId("mcp-catalogue");
  const entries = catalogue.getByTestId("mcp-catalogue-entry");
  const entry = (name) => entries.filter({ hasText: name });
  const filter = catalogue.locator('input[name="mcp-catalogue-filter"]');
  const form = page.getByTestId("mcp-server-form");

  await step("the panel fetches nothing until the catalogue is opened", async () => {
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "MCP servers" }).click();
    await page.getByText("No MCP servers yet.").waitFor();
    assert.deepEqual(requests, []);
  });

  await step("a list that cannot be fetched says so, with a way to try again", async () => {
    await page.getByTestId("browse-mcp-catalogue").click();
    const error = catalogue.getByTestId("mcp-catalogue-error");
    await error.waitFor();
    assert.match(await error.innerText(), /The catalogue could not be fetched from the network: .*Failed to fetch awesome-mcp-servers list: /);
    await catalogue.getByTestId("retry-mcp-catalogue").waitFor();
    assert.equal(await entries.count(), 0);
    await themeShots(page, outDir, "mcp-catalogue", "01-offline");
  });

  await step("'Try again' once online shows the categories, each opening to its entries", async () => {
    offline = false;
    await catalogue.getByTestId("retry-mcp-catalogue").click();
    const toggles = catalogue.getByTestId("mcp-catalogue-category-toggle");
    await toggles.first().waitFor();
    assert.equal(await catalogue.getByTestId("mcp-catalogue-error").count(), 0);
    const heads = await toggles.allInnerTexts();
    assert.equal(heads.length, 2, heads.join(" | "));
    assert.match(heads[0], /Weather\s+2 servers/);
    assert.match(heads[1], /Developer Tools\s+1 server$/);
    assert.equal(await entries.count(), 0, "categories start closed");
    await toggles.filter({ hasText: "Weather" }).click();
    await entry("acme/weather-mcp").waitFor();
    const shown = await entry("acme/weather-mcp").innerText();
    assert.match(shown, /Forecasts and current conditions for any city\./);
    assert.match(shown, /Python/);
    assert.match(shown, /local/);
    assert.match(shown, /linux/);
    assert.equal(await entry("acme/weather-mcp").locator("a").getAttribute("href"), "https://github.com/acme/weather-mcp");
    assert.equal(await entries.count(), 2);
    assert.equal(await entry("ignored/before").count(), 0);
    await themeShots(page, outDir, "mcp-catalogue", "02-categories");
  });

  await step("the filter finds entries by name, description, language and category, without regard to case", async () => {
    for (const [typed, names] of [
      ["LINT", ["tools/lint-mcp"]],
      ["current conditions", ["acme/weather-mcp"]],
      ["typescript", ["acme/silent-mcp"]],
      ["developer tools", ["tools/lint-mcp"]],
      ["weather", ["acme/weather-mcp", "acme/silent-mcp"]],
    ]) {
      await filter.fill(typed);
      await page.waitForFunction(
        (n) => document.querySelectorAll('[data-testid="mcp-catalogue-entry"]').length === n,
        names.length,
      );
      assert.deepEqual(await entries.locator("strong").allInnerTexts(), names, typed);
    }
    await filter.fill("no such server");
    await catalogue.getByTestId("mcp-catalogue-no-match").waitFor();
    assert.equal(await entries.count(), 0);
    await filter.fill("rust");
    await entry("tools/lint-mcp").waitFor();
    assert.match(await entry("tools/lint-mcp").innerText(), /official/);
    await filter.fill("weather");
    await entry("acme/silent-mcp").waitFor();
  });

  await step("an entry's detail: a spinner while it loads, then its README as formatted text and its install configurations", async () => {
    await entry("acme/weather-mcp").getByTestId("open-mcp-catalogue-entry").click();
    const detail = catalogue.getByTestId("mcp-catalogue-detail");
    await detail.locator(".spinner").waitFor();
    releaseReadme();
    const configs = detail.getByTestId("mcp-catalogue-config");
    await configs.first().waitFor();
    assert.equal(await detail.locator(".spinner").count(), 0);
    assert.deepEqual(await configs.locator("strong").allInnerTexts(), ["npx command", "uvx command"]);
    assert.match(await configs.first().innerText(), /npx -y @acme\/weather-mcp --greeting=hello world/);
    assert.match(await configs.first().innerText(), /Sets WEATHER_API_KEY/);
    const readme = detail.getByTestId("mcp-catalogue-readme");
    assert.equal(await readme.locator("strong").innerText(), "the weather service");
    assert.match(await readme.innerText(), /<script>window.readmeScriptRan = true<\/script>/);
    assert.equal(await readme.locator("script").count(), 0, "the README's HTML stays text");
    assert.equal(await page.evaluate(() => window.readmeScriptRan), undefined);
    await readme.scrollIntoViewIfNeeded();
    await themeShots(page, outDir, "mcp-catalogue", "03-detail");
  });

  await step("'Use' fills in the add form and adds nothing by itself", async () => {
    const before = requests.length;
    await catalogue.getByTestId("mcp-catalogue-config").filter({ hasText: "npx command" }).getByTestId("use-mcp-catalogue-config").click();
    await form.locator("h3", { hasText: "Install weather-mcp" }).waitFor();
    assert.equal(await form.locator('input[name="mcp-name"]').inputValue(), "weather-mcp");
    assert.equal(await form.locator('select[name="mcp-transport"]').inputValue(), "stdio");
    assert.equal(await form.locator('input[name="mcp-command"]').inputValue(), "npx");
    assert.equal(await form.locator('input[name="mcp-args"]').inputValue(), "-y @acme/weather-mcp --greeting=hello world");
    assert.equal(await form.locator('textarea[name="mcp-env"]').inputValue(), "WEATHER_API_KEY!=");
    assert.match(await form.getByTestId("mcp-server-form-source").innerText(), /Filled in from the catalogue/);
    assert.equal(await page.getByTestId("mcp-server-row").count(), 0);
    await page.getByText("No MCP servers yet.").waitFor();
    assert.equal(requests.length, before, "using a configuration fetches nothing");
    await themeShots(page, outDir, "mcp-catalogue", "04-form-filled");
  });

  await step("the user's submit adds it, with its arguments as found and its value secret", async () => {
    await form.locator('textarea[name="mcp-env"]').fill("WEATHER_API_KEY!=k3y-value");
    await form.getByTestId("add-mcp-server").click();
    const row = page.getByTestId("mcp-server-row").filter({ hasText: "weather-mcp" });
    await row.waitFor();
    const runs = await row.locator("td.mono").first().evaluate((td) => td.textContent);
    assert.equal(runs, "npx\n-y\n@acme/weather-mcp\n--greeting=hello world");
    const shown = await row.innerText();
    assert.match(shown, /WEATHER_API_KEY=/);
    assert.ok(!shown.includes("k3y-value"), shown);
    await form.locator("h3", { hasText: "Add a server" }).waitFor();
  });

  await step("an entry whose README cannot be read says nothing was found", async () => {
    await entry("acme/silent-mcp").getByTestId("open-mcp-catalogue-entry").click();
    const nothing = catalogue.getByTestId("mcp-catalogue-detail").getByTestId("mcp-catalogue-nothing-found");
    await nothing.waitFor();
    assert.match(await nothing.innerText(), /Nothing was found for silent-mcp/);
    assert.equal(await catalogue.getByTestId("mcp-catalogue-config").count(), 0);
    assert.ok(requests.includes("/acme/silent-mcp/master/readme.md"), requests.join(" "));
    await themeShots(page, outDir, "mcp-catalogue", "05-nothing-found");
  });

  await step("no script error", async () => assert.deepEqual(pageErrors, []));
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, root });
  origin.close();
  origin.closeAllConnections?.();
}
steps.finish();

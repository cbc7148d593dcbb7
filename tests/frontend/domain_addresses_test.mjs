// A session's local address once local domains are set up after it was
// handed out, through the desktop route with the stand-in bridge
// (fake_core.js with fake_domain_addresses.js): the proxy serves on 8443, so
// the Environment pane's "Answers at" follows the address the core tells,
// with the port, and shows the core's line on the command that needs a
// restart; the "Branch renamed" dialog shows the new name's address as the
// core hands it out, with the port.
//   node domain_addresses_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-domain-addresses-",
  scripts: ["fake_domain_addresses.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.getByTestId("session-row").filter({ hasText: "login-page" }).click();
    await page.getByTestId("session-view").waitFor();
    await page.locator(".session-panes .tabs").getByRole("tab", { name: "Env" }).click();
    const server = page.getByTestId("dev-server");

    await step("before the set-up the pane offers it for the address without a port", async () => {
      await server.getByTestId("domain-not-ready").filter({ hasText: "https://login.demo.zorv/ answers once local domains are set up" }).waitFor();
      assert.equal(await server.getByTestId("dev-server-address").locator("a").innerText(), "http://localhost:20000/");
    });

    await step("after the set-up the pane answers at the address with the proxy's port, and says the command needs a restart", async () => {
      await server.getByTestId("open-domain-setup").click();
      const setup = page.getByTestId("domain-setup");
      await setup.getByTestId("setup-domains").click();
      await setup.locator('[data-testid="domain-servers"].found').waitFor();
      const link = server.getByTestId("dev-server-address").locator("a");
      await link.filter({ hasText: "https://login.demo.zorv:8443/" }).waitFor();
      assert.equal(await link.getAttribute("href"), "https://login.demo.zorv:8443/");
      await page.getByRole("dialog", { name: "Local domains" }).getByRole("button", { name: "Close" }).click();
      await setup.waitFor({ state: "detached" });
      await page
        .getByTestId("session-logs")
        .locator(".log-exit", { hasText: "Runs with SESSION_URL https://login.demo.zorv, but local domains now answer at https://login.demo.zorv:8443" })
        .waitFor();
      await shots("domain-addresses-after-setup");
    });

    await step("the branch renamed dialog shows the new name's address with the proxy's port", async () => {
      await page.getByTestId("session-branch").click();
      const picker = page.getByTestId("branch-picker");
      await picker.locator('input[name="branch-name"]').fill("login-v2");
      await picker.getByTestId("branch-action").filter({ hasText: "Renames the session's branch to login-v2." }).waitFor();
      await picker.getByTestId("branch-submit").click();
      const renamed = page.getByTestId("branch-renamed");
      await renamed.waitFor();
      assert.match(await renamed.locator("p").innerText(), /its local address follows it: https:\/\/login-v2\.demo\.zorv:8443$/);
      await renamed.getByRole("button", { name: "Done" }).click();
      await server.getByTestId("dev-server-address").locator("a", { hasText: "https://login-v2.demo.zorv:8443/" }).waitFor();
    });
  },
});

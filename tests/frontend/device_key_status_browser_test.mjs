// Settings → Sign-in's device-key line follows the account signed in now:
// a publish begun for an account signed out meanwhile, answered only once
// another has signed in and published, does not overwrite that account's
// line. The shell's sign-in side is fake_clerk.js, whose `configure_convex`
// fake_held_configure.js can hold; the account service is clerk_stand_in.mjs.
//   node device_key_status_browser_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startClerkStandIn } from "./clerk_stand_in.mjs";
import { runDesktopRoute } from "./desktop_harness.mjs";

const folder = mkdtempSync(path.join(os.tmpdir(), "quaverlin-clerk-"));
const service = await startClerkStandIn({
  folder,
  users: [
    { id: "user_ada", email: "ada@example.com", first_name: "Ada", password: "correct horse", orgs: [{ id: "org_lab", name: "Lab" }, { id: "org_mill", name: "Mill" }] },
    { id: "user_bea", email: "bea@example.com", first_name: "Bea", password: "another one" },
  ],
});
const spki = createHash("sha256").update(new X509Certificate(service.cert).publicKey.export({ type: "spki", format: "der" })).digest("base64");

process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
await runDesktopRoute({
  profilePrefix: "quaverlin-device-key-",
  scripts: ["fake_sharing.js", "fake_clerk.js", "fake_held_configure.js", "fake_core.js"],
  browserArgs: [`--ignore-certificate-errors-spki-list=${spki}`],
  body: async ({ page, step }) => {
    await page.addInitScript((key) => {
      window.__clerkStandInKey = key;
    }, service.publishableKey);
    await page.route(`${service.url}/**`, (route) => route.continue());
    const signIn = async (identifier, password) => {
      await page.getByTestId("sign-in-identifier").fill(identifier);
      await page.getByTestId("sign-in-password").fill(password);
      await page.getByTestId("sign-in-submit").click();
    };
    const status = page.getByTestId("device-key-status");

    await page.context().grantPermissions(["local-network-access"], { origin: "https://quaverlin.test" });
    await page.goto("https://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Sign-in" }).click();
    await page.getByTestId("sign-in-identifier").waitFor();

    await step("a publish for an account signed out meanwhile leaves the next account's line alone", async () => {
      await page.evaluate(() => (window.__heldConfigure.hold = true));
      await signIn("ada@example.com", "correct horse");
      await page.getByTestId("signed-in-as").filter({ hasText: "Ada" }).waitFor();
      await page.waitForFunction(() => window.__heldConfigure.waiting.length === 1);
      await status.filter({ hasText: "publishing…" }).waitFor();

      await page.evaluate(() => (window.__heldConfigure.hold = false));
      await page.getByTestId("sign-out").click();
      await page.getByTestId("sign-in-identifier").waitFor();
      await signIn("bea@example.com", "another one");
      await page.getByTestId("signed-in-as").filter({ hasText: "Bea" }).waitFor();
      await status.filter({ hasText: "This device's key: published for 0 organisation(s)" }).waitFor();

      // Ada's publish now fails; all it does next is done before the next task.
      await page.evaluate(() => window.__heldConfigure.release());
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      assert.equal(await status.textContent(), "This device's key: published for 0 organisation(s)");
    });
  },
});

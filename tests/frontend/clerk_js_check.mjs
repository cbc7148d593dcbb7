// The local stand-in of the account service (clerk_stand_in.mjs) against
// the service's own browser client (npm/clerk_js), set up as native clients
// set it up (no cookies, `_is_native=1`, the client header kept by the
// page): it loads the environment and the client, signs in with a password,
// makes the session active and gets its token. What the stand-in answers is
// then what that client reads.
//   node clerk_js_check.mjs --dist <folder> --out <folder> --modules <node_modules> --clerk <node_modules>
import assert from "node:assert/strict";
import { createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startClerkStandIn } from "./clerk_stand_in.mjs";
import { runDesktopRoute } from "./desktop_harness.mjs";

const clerkModules = path.resolve(process.argv[process.argv.indexOf("--clerk") + 1]);
const clerkScript = readFileSync(path.join(clerkModules, "@clerk/clerk-js/dist/clerk.js"));
const folder = mkdtempSync(path.join(os.tmpdir(), "quaverlin-clerk-js-"));
const service = await startClerkStandIn({
  folder,
  users: [{ id: "user_ada", email: "ada@example.com", username: "ada", first_name: "Ada", last_name: "Lovelace", password: "correct horse", orgs: [{ id: "org_lab", name: "Lab" }, { id: "org_mill", name: "Mill" }] }],
});
const spki = createHash("sha256").update(new X509Certificate(service.cert).publicKey.export({ type: "spki", format: "der" })).digest("base64");

process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
await runDesktopRoute({
  profilePrefix: "quaverlin-clerk-js-",
  scripts: [],
  browserArgs: [`--ignore-certificate-errors-spki-list=${spki}`],
  body: async ({ page, step }) => {
    await page.route("https://quaverlin.test/clerk-check.html", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: '<!doctype html><meta charset="utf-8"><script>var exports = {};</script><script src="/clerk.js"></script>' }),
    );
    await page.route("https://quaverlin.test/clerk.js", (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: clerkScript }));
    await page.route(`${service.url}/**`, (route) => route.continue());
    await page.context().grantPermissions(["local-network-access"], { origin: "https://quaverlin.test" });
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") console.log(`console ${m.type()}: ${m.text()}`);
    });
    await page.goto("https://quaverlin.test/clerk-check.html", { waitUntil: "load" });

    await step("the service's own client loads the environment and the client from the stand-in", async () => {
      const loaded = await page.evaluate(async (key) => {
        const clerk = new exports.Clerk(key);
        window.__clerk = clerk;
        clerk.__internal_onBeforeRequest(async (request) => {
          request.credentials = "omit";
          request.url?.searchParams.append("_is_native", "1");
          const kept = localStorage.getItem("clerk-check-header");
          if (kept) request.headers.set("authorization", kept);
        });
        clerk.__internal_onAfterResponse(async (_, response) => {
          const header = response?.headers.get("authorization");
          if (header) localStorage.setItem("clerk-check-header", header);
        });
        // Navigations after a sign-out stay in the page, as an application's own router keeps them.
        window.__navigations = [];
        const stay = (to) => void window.__navigations.push(to);
        await clerk.load({ standardBrowser: false, routerPush: stay, routerReplace: stay });
        return { loaded: clerk.loaded, frontendApi: clerk.frontendApi, signedIn: !!clerk.user, app: clerk.__internal_environment?.displayConfig?.applicationName };
      }, service.publishableKey);
      assert.deepEqual(loaded, { loaded: true, frontendApi: service.url.slice("https://".length), signedIn: false, app: "Quaverlin test" });
      assert.ok(service.state.requests.some((r) => r.path === "/v1/environment"));
    });

    await step("it signs in with the password, makes the session active and gets the session's token", async () => {
      const done = await page.evaluate(async () => {
        const clerk = window.__clerk;
        const attempt = await clerk.client.signIn.create({ identifier: "ada@example.com", password: "correct horse", strategy: "password" });
        await clerk.setActive({ session: attempt.createdSessionId });
        const token = await clerk.session.getToken();
        const orgs = (clerk.user?.organizationMemberships ?? []).map((m) => m.organization?.id);
        return { status: attempt.status, user: clerk.user?.id, name: clerk.user?.fullName, email: clerk.user?.primaryEmailAddress?.emailAddress, orgs, token };
      });
      assert.equal(done.status, "complete");
      assert.equal(done.user, "user_ada");
      assert.equal(done.name, "Ada Lovelace");
      assert.equal(done.email, "ada@example.com");
      assert.deepEqual(done.orgs, ["org_lab", "org_mill"], "the memberships read as the service's own client reads them");
      assert.ok(service.state.tokens.includes(done.token), "the token is the stand-in's");
      assert.ok(service.state.requests.every((r) => r.native === "1"), JSON.stringify(service.state.requests));
    });

    await step("a wrong password fails with the stand-in's error in the client's own error shape", async () => {
      const failed = await page.evaluate(async () => {
        try {
          await window.__clerk.client.signIn.create({ identifier: "ada@example.com", password: "wrong", strategy: "password" });
          return null;
        } catch (e) {
          return { code: e.errors?.[0]?.code, long: e.errors?.[0]?.longMessage };
        }
      });
      assert.deepEqual(failed, { code: "form_password_incorrect", long: "Password is incorrect. Try again, or use another method." });
    });

    await step("it signs out, and signs in again with a ticket", async () => {
      const ticket = service.ticketFor("user_ada");
      const done = await page.evaluate(async (t) => {
        const clerk = window.__clerk;
        await clerk.signOut();
        const out = { afterSignOut: clerk.user?.id ?? null };
        const attempt = await clerk.client.signIn.create({ strategy: "ticket", ticket: t });
        await clerk.setActive({ session: attempt.createdSessionId });
        return { ...out, status: attempt.status, user: clerk.user?.id };
      }, ticket);
      assert.deepEqual(done, { afterSignOut: null, status: "complete", user: "user_ada" });
      assert.ok(service.state.requests.some((r) => r.path === "/v1/client/sessions"), "the sign-out ended the client's sessions at the stand-in");
    });
  },
});

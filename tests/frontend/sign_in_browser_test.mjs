// Settings → Sign-in through the desktop route against a local HTTPS
// stand-in of the account service (clerk_stand_in.mjs), with the shell's
// sign-in side played by fake_clerk.js: a wrong password is refused in the
// service's words, a sign-in survives a reload through the kept header,
// the share dialog gets the service's token, signing out ends the session,
// a sign-in link signs in (while signed out only: signed in, it is dropped),
// a service that fails (5xx, 429, an answer that is no JSON) keeps the kept
// header for a retry, and a kept header the service no longer knows resets
// the store and starts signed out. Screenshots of the section signed out
// and signed in go to the output folder.
//   node sign_in_browser_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startClerkStandIn } from "./clerk_stand_in.mjs";
import { runDesktopRoute } from "./desktop_harness.mjs";
import { freePort } from "./local_servers.mjs";

const folder = mkdtempSync(path.join(os.tmpdir(), "quaverlin-clerk-"));
const service = await startClerkStandIn({
  folder,
  users: [
    { id: "user_ada", email: "ada@example.com", username: "ada", first_name: "Ada", last_name: "Lovelace", password: "correct horse", orgs: [{ id: "org_lab", name: "Lab" }, { id: "org_mill", name: "Mill" }] },
    { id: "user_bea", email: "bea@example.com", first_name: "Bea", password: "another one" },
    { id: "user_cy", email: "cy@example.com", username: "cy", password: "two steps", second_factor: true },
  ],
});
// Chromium trusts the stand-in's own certificate, and nothing else beyond its usual roots.
const spki = createHash("sha256").update(new X509Certificate(service.cert).publicKey.export({ type: "spki", format: "der" })).digest("base64");

// The harness ends the process when its steps are done.
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
await runDesktopRoute({
  profilePrefix: "quaverlin-sign-in-",
  scripts: ["fake_sharing.js", "fake_clerk.js", "fake_core.js"],
  browserArgs: [`--ignore-certificate-errors-spki-list=${spki}`],
  body: async ({ page, step, shots }) => {
    await page.addInitScript((key) => {
      window.__clerkStandInKey = key;
    }, service.publishableKey);
    // The stand-in is reached over the network; everything else stays on the page's own files.
    await page.route(`${service.url}/**`, (route) => route.continue());
    const calls = (...names) => page.evaluate((n) => window.__fakeClerk.calls.filter((c) => n.includes(c.name)), names);
    const kept = () => page.evaluate(() => localStorage.getItem("fake-clerk-store"));
    const openSignIn = async () => {
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Sign-in" }).click();
      await page.getByTestId("sign-in-section").waitFor();
    };
    const signIn = async (identifier, password) => {
      await page.getByTestId("sign-in-identifier").fill(identifier);
      await page.getByTestId("sign-in-password").fill(password);
      await page.getByTestId("sign-in-submit").click();
    };
    // A new session of the first project, and Share in its dialog.
    const startSharing = async () => {
      await page.getByTestId("project-row").first().click();
      await page.getByTestId("new-session").click();
      await page.getByTestId("create-session").click();
      await page.locator(".session-view").waitFor();
      await page.getByTestId("share-open").click();
      await page.getByTestId("share-start").click();
    };
    const shareJwt = async () => {
      const before = (await page.evaluate(() => window.__fakeSharing.calls.filter((c) => c.name === "share_session"))).length;
      await startSharing();
      await page.waitForFunction((n) => window.__fakeSharing.calls.filter((c) => c.name === "share_session").length > n, before);
      const shared = await page.evaluate(() => window.__fakeSharing.calls.filter((c) => c.name === "share_session").at(-1));
      await page.keyboard.press("Escape");
      return shared.jwt;
    };

    // A secure page, as the desktop window's own scheme is, that may reach
    // the loopback address the stand-in listens on.
    await page.context().grantPermissions(["local-network-access"], { origin: "https://quaverlin.test" });
    await page.goto("https://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();

    await step("signed out, the section asks for the account; the page says so to sharing", async () => {
      await openSignIn();
      await page.getByTestId("sign-in-identifier").waitFor();
      assert.equal(await page.evaluate(() => window.__QUAVERLIN_AUTH__.token()), null);
      const requests = service.state.requests;
      assert.ok(requests.some((r) => r.path === "/v1/environment") && requests.some((r) => r.path === "/v1/client"), JSON.stringify(requests));
      await shots("50-sign-in-signed-out");
    });

    await step("a wrong password is refused in the service's words", async () => {
      await signIn("ada@example.com", "wrong");
      await page.locator(".error-line", { hasText: "Password is incorrect. Try again, or use another method." }).waitFor();
      assert.equal(await page.getByTestId("signed-in-as").count(), 0);
      await signIn("nobody@example.com", "x");
      await page.locator(".error-line", { hasText: "Couldn't find your account." }).waitFor();
    });

    await step("a second factor is not offered and says so", async () => {
      await signIn("cy", "two steps");
      await page.locator(".error-line", { hasText: "asks for a second factor" }).waitFor();
      assert.equal(await page.getByTestId("signed-in-as").count(), 0);
    });

    await step("signing in with the password shows the account and tells the core who it is", async () => {
      await signIn("ADA", "correct horse");
      await page.getByTestId("signed-in-as").filter({ hasText: "Signed in as Ada Lovelace (ada@example.com)" }).waitFor();
      // The core stores the account with its organisations, then the device
      // connects to the sync backend with the sign-in's token and publishes its key for them.
      await page.getByTestId("device-key-status").filter({ hasText: "This device's key: published for 2 organisation(s)" }).waitFor();
      const told = await calls("set_current_user_identity", "configure_convex");
      assert.deepEqual(told.slice(-2).map((c) => c.name), ["set_current_user_identity", "configure_convex"]);
      assert.deepEqual(told.at(-2), { name: "set_current_user_identity", userId: "user_ada", displayName: "Ada Lovelace", orgIds: ["org_lab", "org_mill"] });
      const configured = told.at(-1);
      assert.equal(configured.deviceId, "device-1");
      assert.equal(service.claims(configured.jwt).sub, "user_ada");
      const header = await kept();
      assert.ok(header && service.state.clients.has(header), "the header the service handed out is kept");
      // Every request was a native one, and each after the first carried the kept header.
      assert.ok(service.state.requests.every((r) => r.native === "1"), JSON.stringify(service.state.requests));
      assert.equal(service.state.requests.at(-1).authorization, header);
      await shots("51-sign-in-signed-in");
    });

    await step("after a reload the kept header still signs in", async () => {
      const resets = (await calls("reset_clerk_store")).length;
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor();
      await openSignIn();
      await page.getByTestId("signed-in-as").filter({ hasText: "Ada Lovelace" }).waitFor();
      assert.equal((await calls("reset_clerk_store")).length, resets);
    });

    await step("the share dialog gets the session's token from the service, cached until shortly before it ends", async () => {
      const jwt = await shareJwt();
      assert.ok(service.state.tokens.includes(jwt), "the stand-in issued the token the share got");
      const claims = service.claims(jwt);
      assert.equal(claims.sub, "user_ada");
      assert.ok(claims.exp * 1000 > Date.now(), JSON.stringify(claims));
      const issued = service.state.tokens.length;
      assert.equal(await page.evaluate(() => window.__QUAVERLIN_AUTH__.token()), jwt);
      assert.equal(service.state.tokens.length, issued, "a token with time left comes from the cache");
    });

    await step("a token close to its end is not reused", async () => {
      service.state.tokenLifetime = 5;
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor();
      await openSignIn();
      await page.getByTestId("signed-in-as").waitFor();
      // The device key's publishing took its own token first.
      await page.getByTestId("device-key-status").filter({ hasText: "published for" }).waitFor();
      service.state.tokens.length = 0;
      const first = await page.evaluate(() => window.__QUAVERLIN_AUTH__.token());
      const second = await page.evaluate(() => window.__QUAVERLIN_AUTH__.token());
      assert.deepEqual(service.state.tokens, [first, second], "each call asked the service");
      service.state.tokenLifetime = 60;
    });

    await step("a token the service fails to give is shown as its failure, not as a need to sign in", async () => {
      service.state.tokensFail = true;
      try {
        await startSharing();
        await page.locator(".error-line", { hasText: "The account service did not give a token" }).waitFor();
        assert.equal(await page.locator(".error-line", { hasText: "Sign in to share sessions" }).count(), 0);
      } finally {
        service.state.tokensFail = false;
      }
      await page.keyboard.press("Escape");
      await openSignIn();
      await page.getByTestId("signed-in-as").waitFor();
    });

    await step("signing out ends the session at the service and clears the kept header; sharing then leads to the sign-in", async () => {
      const header = await kept();
      await page.getByTestId("sign-out").click();
      await page.getByTestId("sign-in-identifier").waitFor();
      assert.equal(await kept(), null);
      assert.ok(service.state.clients.get(header).sessions.every((s) => s.status === "removed"));
      assert.equal(await page.evaluate(() => window.__QUAVERLIN_AUTH__.token()), null);
      assert.deepEqual((await calls("set_current_user_identity")).at(-1), { name: "set_current_user_identity", userId: "", displayName: "", orgIds: [] });
      await startSharing();
      await page.locator(".error-line", { hasText: "Sign in to share sessions" }).waitFor();
      // The dialog leads to the sign-in section.
      await page.getByTestId("open-sign-in").click();
      await page.getByTestId("sign-in-identifier").waitFor();
      assert.equal(await page.getByTestId("share-start").count(), 0, "the share dialog closed");
    });

    await step("a sign-in link waits for the user: ignored, its ticket is never used", async () => {
      const ticket = service.ticketFor("user_bea");
      await page.evaluate((t) => window.__fakeClerk.deepLink(t), ticket);
      const notice = page.getByTestId("sign-in-link-notice");
      await notice.waitFor();
      await shots("52-sign-in-link-waiting");
      assert.equal(await page.evaluate(() => window.__fakeClerk.pending), null, "the ticket was taken from the core");
      assert.ok(service.state.tickets.has(ticket), "the ticket was not used before the user said so");
      await notice.getByTestId("sign-in-link-dismiss").click();
      await notice.waitFor({ state: "detached" });
      assert.ok(service.state.tickets.has(ticket), "an ignored link signs nobody in");
      await page.getByTestId("sign-in-identifier").waitFor();
      service.state.tickets.delete(ticket);
    });

    await step("a sign-in link signs in with its ticket, once, when the user accepts it", async () => {
      const ticket = service.ticketFor("user_bea");
      await page.evaluate((t) => window.__fakeClerk.deepLink(t), ticket);
      await page.getByTestId("sign-in-link-accept").click();
      await page.getByTestId("sign-in-link-notice").waitFor({ state: "detached" });
      await page.getByTestId("signed-in-as").filter({ hasText: "Signed in as Bea (bea@example.com)" }).waitFor();
      assert.equal(service.state.tickets.size, 0, "the ticket was used");
      assert.equal(await page.evaluate(() => window.__fakeClerk.pending), null, "the ticket was taken from the core");
      const jwt = await page.evaluate(() => window.__QUAVERLIN_AUTH__.token());
      assert.equal(service.claims(jwt).sub, "user_bea");
      await page.getByTestId("sign-out").click();
      await page.getByTestId("sign-in-identifier").waitFor();
    });

    await step("a ticket that arrived before the page started signs in at start", async () => {
      const ticket = service.ticketFor("user_ada");
      // Planted once, as the core holds a ticket until it is taken.
      await page.addInitScript((t) => {
        if (sessionStorage.getItem(`planted-${t}`)) return;
        sessionStorage.setItem(`planted-${t}`, "1");
        const plant = () => (window.__fakeClerk ? (window.__fakeClerk.pending = t) : setTimeout(plant, 0));
        plant();
      }, ticket);
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor();
      await page.getByTestId("sign-in-link-accept").click();
      await openSignIn();
      await page.getByTestId("signed-in-as").filter({ hasText: "Ada Lovelace" }).waitFor();
      assert.equal(service.state.tickets.size, 0);
    });

    await step("a sign-in link while signed in is dropped: the account stays", async () => {
      const ticket = service.ticketFor("user_bea");
      await page.evaluate((t) => window.__fakeClerk.deepLink(t), ticket);
      await page.locator(".error-line", { hasText: "A sign-in link was ignored" }).waitFor();
      assert.equal(await page.evaluate(() => window.__fakeClerk.pending), null, "the ticket was taken from the core");
      assert.ok(service.state.tickets.has(ticket), "the ticket was not used");
      await page.getByTestId("signed-in-as").filter({ hasText: "Ada Lovelace" }).waitFor();
    });

    await step("a service that is down, overloaded or behind a failing proxy keeps the sign-in for a retry", async () => {
      const header = await kept();
      const resets = (await calls("reset_clerk_store")).length;
      const outages = [
        { status: 503, body: JSON.stringify({ errors: [{ code: "service_unavailable", message: "Service unavailable", long_message: "Try again later." }] }) },
        { status: 502, body: "<html><body>Bad gateway</body></html>", type: "text/html" },
        { status: 429, body: JSON.stringify({ errors: [{ code: "too_many_requests", message: "Too many requests" }] }) },
        { status: 500, body: "" },
      ];
      for (const outage of outages) {
        service.state.outage = outage;
        await page.reload({ waitUntil: "load" });
        await page.locator(".conn-open").waitFor();
        await page.getByTestId("open-settings").click();
        await page.getByRole("tab", { name: "Sign-in" }).click();
        await page.getByTestId("sign-in-failed").waitFor();
        assert.equal((await calls("reset_clerk_store")).length, resets, `answered ${outage.status}`);
        assert.equal(await kept(), header, `answered ${outage.status}`);
      }
      service.state.outage = null;
      await page.getByTestId("sign-in-retry").click();
      await page.getByTestId("signed-in-as").filter({ hasText: "Ada Lovelace" }).waitFor();
    });

    await step("a kept header the service does not know resets the store once and starts signed out", async () => {
      const resets = (await calls("reset_clerk_store")).length;
      await page.evaluate(() => localStorage.setItem("fake-clerk-store", "client.unknown"));
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor();
      await openSignIn();
      await page.getByTestId("sign-in-identifier").waitFor();
      assert.equal((await calls("reset_clerk_store")).length, resets + 1);
      assert.equal(await kept(), null);
    });

    await step("an unreachable service keeps the kept header and offers to try again", async () => {
      await page.evaluate(() => localStorage.setItem("fake-clerk-store", "client.kept-while-away"));
      const resets = (await calls("reset_clerk_store")).length;
      const closed = await freePort();
      await page.addInitScript((key) => {
        window.__clerkStandInKey = key;
      }, `pk_test_${Buffer.from(`127.0.0.1:${closed}$`).toString("base64")}`);
      await page.reload({ waitUntil: "load" });
      await page.locator(".conn-open").waitFor();
      await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: "Sign-in" }).click();
      await page.getByTestId("sign-in-failed").filter({ hasText: "cannot be reached" }).waitFor();
      const tries = (await calls("initialize")).length;
      await page.getByTestId("sign-in-retry").click();
      await page.waitForFunction((n) => window.__fakeClerk.calls.filter((c) => c.name === "initialize").length > n, tries);
      await page.getByTestId("sign-in-failed").filter({ hasText: "cannot be reached" }).waitFor();
      assert.equal((await calls("reset_clerk_store")).length, resets);
      assert.equal(await kept(), "client.kept-while-away");
    });
  },
});

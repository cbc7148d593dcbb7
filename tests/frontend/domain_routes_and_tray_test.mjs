// Settings → Local domains through the desktop route, with the stand-in
// bridge (fake_core.js) answering the domains as the core does
// (fake_domain_routes.js): once the machine is set up the panel lists the
// routes given by hand, adds one for a service on this machine, says in
// words why a name, a port or a host is refused, and removes a route; a
// set-up that cannot start the resolver names the system service holding its
// port and offers to stop it, then sets up again. And the tray's dot, set
// from the window while a session's agent waits.
//   node domain_routes_and_tray_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-domain-routes-",
  scripts: ["fake_domain_routes_and_tray.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    const trayStates = (count) =>
      page.waitForFunction((n) => window.__fakeCore.trayStates.length >= n && window.__fakeCore.trayStates, count).then((h) => h.jsonValue());

    await step("the tray's dot shows while a session's agent waits, and goes when it no longer does", async () => {
      await page.getByText("Waits for you").waitFor();
      assert.deepEqual(await trayStates(1), ["idle"]);
      await page.evaluate(() => window.__fakeCore.emit("session:state_changed", { sessionId: "s-wait", state: "permission" }));
      assert.deepEqual(await trayStates(2), ["idle", "permission"]);
      await page.evaluate(() => window.__fakeCore.emit("session:state_changed", { sessionId: "s-wait", state: "working" }));
      assert.deepEqual(await trayStates(3), ["idle", "permission", "idle"]);
    });

    await page.getByTestId("open-settings").click();
    await page.getByRole("tab", { name: "Local domains" }).click();
    const panel = page.getByTestId("domain-routes");
    const rows = panel.getByTestId("domain-route");
    const calls = () => page.evaluate(() => window.__fakeCore.routeCalls);

    await step("the routes there are listed with their targets", async () => {
      await rows.first().waitFor();
      assert.equal(await rows.count(), 1);
      assert.match(await rows.first().innerText(), /docs\.zorv\s+127\.0\.0\.1:8080/);
    });

    await step("a route to a service on this machine is added and listed", async () => {
      await panel.locator('input[name="route-subdomain"]').fill("api");
      assert.equal(await panel.locator('input[name="route-host"]').inputValue(), "localhost");
      await panel.locator('input[name="route-port"]').fill("3000");
      await panel.getByTestId("add-domain-route").click();
      await rows.filter({ hasText: "api.zorv" }).waitFor();
      assert.deepEqual(await calls(), [["add_domain_route", { subdomain: "api", targetHost: "localhost", targetPort: 3000 }]]);
      assert.equal(await panel.locator('input[name="route-subdomain"]').inputValue(), "");
      await shots("domain-routes");
    });

    await step("a port that is not one is said and nothing is sent", async () => {
      await panel.locator('input[name="route-subdomain"]').fill("web");
      await panel.locator('input[name="route-port"]').fill("70000");
      await panel.getByTestId("add-domain-route").click();
      await panel.locator(".error-line", { hasText: "The target port is a number from 1 to 65535" }).waitFor();
      assert.equal((await calls()).length, 1);
    });

    await step("the core's refusals of a name and of a host are shown in its words", async () => {
      await panel.locator('input[name="route-subdomain"]').fill("-bad");
      await panel.locator('input[name="route-port"]').fill("3001");
      await panel.getByTestId("add-domain-route").click();
      await panel.locator(".error-line", { hasText: "Invalid subdomain '-bad'" }).waitFor();
      await panel.locator('input[name="route-subdomain"]').fill("web");
      await panel.locator('input[name="route-host"]').fill("example.com");
      await panel.getByTestId("add-domain-route").click();
      await panel.locator(".error-line", { hasText: "add it to sandbox.domain_route_hosts" }).waitFor();
      assert.equal(await rows.count(), 2);
    });

    await step("a route is removed", async () => {
      await rows.filter({ hasText: "docs.zorv" }).getByTestId("remove-domain-route").click();
      await rows.filter({ hasText: "docs.zorv" }).waitFor({ state: "detached" });
      assert.deepEqual((await calls()).at(-1), ["remove_domain_route", { subdomain: "docs" }]);
      assert.equal(await rows.count(), 1);
    });

    await step("a set-up that cannot start the resolver names the service holding its port; stopping it sets up again", async () => {
      const setup = page.getByTestId("domain-setup");
      const holder = { port: 10053, pid: 4242, holder_class: "service", display_name: "A lightweight DHCP and caching DNS server", service_name: "dnsmasq.service", is_quaverlin: false };
      await page.evaluate((h) => {
        const core = window.__fakeCore;
        core.dnsHolder = h;
        core.stopRefusal = "Internal error: Could not stop dnsmasq.service: Request dismissed";
        core.domainStatus = { ...core.domainStatus, dns_server_running: false };
        core.emit("domains:status_changed", { ...core.domainStatus });
      }, holder);
      await setup.locator('[data-testid="domain-servers"].missing').waitFor();
      const setupCalls = () => page.evaluate(() => window.__fakeCore.setupCalls);
      await setup.getByTestId("setup-domains").click();
      const conflict = setup.getByTestId("domain-dns-holder");
      await conflict.filter({ hasText: "dnsmasq.service" }).waitFor();
      assert.match(await conflict.innerText(), /Port 10053.*dnsmasq\.service \(A lightweight DHCP and caching DNS server\), process 4242/s);
      await setup.locator(".error-line", { hasText: "already in use by A lightweight DHCP and caching DNS server" }).waitFor();
      assert.deepEqual(await setupCalls(), [["setup_domain_system", {}], ["diagnose_dns_conflict", {}]]);
      const stop = conflict.getByTestId("domain-dns-conflict");
      assert.equal(await stop.innerText(), "Stop dnsmasq.service");
      await shots("domain-dns-conflict");

      // The administrator's password prompt dismissed: the core's words, and the offer stays.
      await stop.click();
      await setup.locator(".error-line", { hasText: "Could not stop dnsmasq.service: Request dismissed" }).waitFor();
      await conflict.waitFor();
      assert.deepEqual((await setupCalls()).slice(2), [["stop_conflicting_service", { serviceName: "dnsmasq.service" }]]);

      await stop.click();
      await conflict.waitFor({ state: "detached" });
      await setup.locator('[data-testid="domain-servers"].found').waitFor();
      assert.equal(await setup.locator(".error-line", { hasText: /Request dismissed|already in use/ }).count(), 0);
      assert.deepEqual((await setupCalls()).slice(3), [["stop_conflicting_service", { serviceName: "dnsmasq.service" }], ["setup_domain_system", {}]]);
    });
  },
});

// The views that follow their own events, on the web remote's websocket with
// the stand-in bridge (fake_core.js with fake_guest_agents.js and
// fake_views_resync.js) behind fake_web_route.js: what changed while the page
// was away (its socket dropped, or the core telling it that it missed
// events) shows once it is back, though no event said so; and an older
// answer that comes after a newer one (accounts, storage providers, the
// local domains' status, the network's) does not put back what it said.
//   node views_resync_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

const account = (id, label) => ({
  id, hostname: "linear.app", forge_type: "linear", token_masked: "lin_…abcd", label, username: null, storage_provider_id: null, is_oauth: false,
});
const provider = (id, label) => ({
  id, label, provider_type: "s3", endpoint: "https://s3.example.com", region: "us-east-1", bucket: "attachments", access_key_masked: "AKIA…1234",
  secret_key_masked: "…5678", path_prefix: null, public_url_base: null, url_expiry_hours: 168, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z",
});
const pull = (number, title) => ({ number, url: `https://github.com/team/demo/pull/${number}`, title, state: "open", draft: false, head_branch: `topic-${number}`, base_branch: "main" });
const issue = (id, title) => ({ id, url: `https://tracker.example/${id}`, title, state: "open", is_closed: false, assignees: [], updated_at: "2026-01-01T00:00:00Z", comment_count: 0 });
const thread = (id, author) => ({
  id, resolved: false, path: null, line: null, original_line: null, side: null, outdated: false, derived_status: "open",
  comments: [{ id: `${id}-1`, author, body: "Please give it a clearer name.", created_at: "2026-01-01T00:00:00Z" }],
});
const stored = (pattern) => ({ pattern, size: 12, updated_at: "2026-01-01T00:00:00Z" });
const sessionId = "g1-0000-4000-8000-000000000000";

await runDesktopRoute({
  profilePrefix: "quaverlin-views-resync-",
  scripts: ["fake_web_route.js", "fake_guest_agents.js", "fake_views_resync.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    // Until the texts of what `selector` finds are `expected`, in order.
    const listed = (selector, expected) =>
      page.waitForFunction(
        ([selector, expected]) => JSON.stringify([...document.querySelectorAll(selector)].map((n) => n.innerText.trim())) === JSON.stringify(expected),
        [selector, expected],
      );
    const guests = '[data-testid="session-view"] [data-testid="guest-agent-tab"]';
    const pulls = '[data-testid="pr-row"] .pr-title';
    const issues = '[data-testid="issue-open"]';
    const files = '[data-testid="stored-file"] .mono';
    const accounts = '[data-testid="account-row"] td:first-child strong';
    const providers = '[data-testid="storage-provider-row"] strong';
    const fontSize = (size) => page.waitForFunction((size) => document.querySelector('input[name="appearance.font_size"]')?.value === size, size);
    // The settings button goes between the settings and the workspace.
    const openSettings = async (tab) => {
      if (!(await page.locator('[data-testid="open-settings"].active').count())) await page.getByTestId("open-settings").click();
      await page.getByRole("tab", { name: tab }).click();
    };

    // The page away and back, the change made meanwhile: its socket closed
    // from the server's side and kept away until the change is made, or the
    // core's word that this client missed events.
    const ways = {
      reconnect: async (change) => {
        await page.evaluate(() => {
          window.__fakeWebRoute.away = true;
          window.__fakeWebRoute.drop();
        });
        await page.waitForFunction(() => window.__fakeWebRoute.waiting.length === 1);
        await page.evaluate(change);
        await page.evaluate(() => window.__fakeWebRoute.back());
        await page.locator(".conn-open").waitFor();
      },
      "events missed": async (change) => {
        await page.evaluate(change);
        await page.evaluate(() => window.__fakeCore.emit("web_remote:events_missed", { missed: 300 }));
      },
    };

    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    await page.locator(".conn-open").waitFor();
    await page.evaluate(
      ({ sessionId, accounts, pulls, issues, files }) => {
        window.__fakeGuests.createElsewhere({ parentSessionId: sessionId, agentConfigId: "a1", agentType: "fake-cli" });
        Object.assign(window.__fakeResync, { accounts, pulls, issues });
        window.__fakeCore.storedFiles = files;
      },
      { sessionId, accounts: [account("t1", "Alpha")], pulls: [pull(7, "Old greeting")], issues: [issue("31", "Old bug")], files: [stored(".env")] },
    );

    // Each page, how it is away, and the views it shows with what changes
    // meanwhile (the change is run in the page, and sends no event).
    const offline = page.getByTestId("network-offline");
    const pages = [
      {
        page: "the top bar",
        how: "events missed",
        open: async () => {},
        views: [
          {
            view: "the network lost",
            before: async () => assert.equal(await offline.count(), 0),
            change: "window.__fakeResync.online = false",
            after: () => offline.waitFor(),
          },
        ],
      },
      {
        page: "the top bar",
        how: "reconnect",
        open: async () => {},
        views: [
          {
            view: "the network back",
            before: () => offline.waitFor(),
            change: "window.__fakeResync.online = true",
            after: () => offline.waitFor({ state: "detached" }),
          },
        ],
      },
      {
        page: "a session's view",
        how: "reconnect",
        open: async () => {
          await page.getByTestId("session-row").filter({ hasText: "two-voices" }).click();
          await page.getByTestId("session-view").waitFor();
        },
        views: [
          {
            view: "its guest agents (one closed, one added)",
            before: () => listed(guests, ["fake-cli"]),
            change: `(() => {
              const fake = window.__fakeGuests;
              fake.deleteElsewhere(fake.rows[0].id);
              fake.createElsewhere({ parentSessionId: ${JSON.stringify(sessionId)}, agentConfigId: "a2", agentType: "other-cli" });
            })()`,
            after: () => listed(guests, ["other-cli"]),
          },
        ],
      },
      {
        page: "a project's view",
        how: "reconnect",
        open: async () => {
          await page.getByTestId("project-row").filter({ hasText: "demo" }).click();
          await page.locator(".project-view h1", { hasText: "demo" }).waitFor();
        },
        views: [
          {
            view: "its code consent",
            before: () => page.getByTestId("code-consent-state").filter({ hasText: "Not allowed on this device yet" }).waitFor(),
            change: "window.__fakeResync.consentGranted = true",
            after: () => page.getByTestId("code-consent-state").filter({ hasText: "Allowed on this device." }).waitFor(),
          },
          {
            view: "its pull requests",
            before: () => listed(pulls, ["Old greeting"]),
            change: `window.__fakeResync.pulls = [${JSON.stringify(pull(8, "New greeting"))}]`,
            after: () => listed(pulls, ["New greeting"]),
          },
          {
            view: "its issues",
            before: () => listed(issues, ["#31 Old bug"]),
            change: `window.__fakeResync.issues = [${JSON.stringify(issue("32", "New bug"))}]`,
            after: () => listed(issues, ["#32 New bug"]),
          },
          {
            view: "its stored files",
            before: () => listed(files, [".env"]),
            change: `window.__fakeCore.storedFiles = [${JSON.stringify(stored(".env.local"))}]`,
            after: () => listed(files, [".env.local"]),
          },
        ],
      },
      {
        page: "a pull request's review",
        how: "reconnect",
        open: async () => {
          await page.getByTestId("pr-row").filter({ hasText: "New greeting" }).click();
          await page.getByTestId("pr-review").waitFor();
        },
        views: [
          {
            view: "its review threads",
            before: () => page.getByTestId("pr-review").getByText("No review threads yet.").waitFor(),
            change: `window.__fakeResync.threads = [${JSON.stringify(thread("th1", "carol"))}]`,
            after: () => listed('[data-testid="review-thread"] .comment-head strong', ["carol"]),
          },
        ],
        leave: async () => {
          await page.keyboard.press("Escape");
          await page.getByTestId("pr-review").waitFor({ state: "detached" });
        },
      },
      {
        page: "Settings → config.yaml",
        how: "reconnect",
        open: () => openSettings("config.yaml"),
        views: [
          {
            view: "the settings, read only here",
            before: () => fontSize("13"),
            change: `(() => {
              const config = window.__fakeCore.config;
              window.__fakeCore.config = { ...config, appearance: { ...config.appearance, font_size: 15 } };
            })()`,
            after: () => fontSize("15"),
          },
        ],
      },
      {
        page: "Settings → Accounts",
        how: "reconnect",
        open: () => openSettings("Accounts"),
        views: [
          {
            view: "the accounts",
            before: () => listed(accounts, ["Alpha"]),
            change: `window.__fakeResync.accounts = [${JSON.stringify(account("t2", "Beta"))}]`,
            after: () => listed(accounts, ["Beta"]),
          },
        ],
      },
      {
        page: "Settings → Storage",
        how: "events missed",
        open: () => openSettings("Storage"),
        views: [
          {
            view: "the storage providers",
            before: () => page.getByTestId("storage-providers").getByText("No storage providers yet").waitFor(),
            change: `window.__fakeResync.providers = [${JSON.stringify(provider("sp1", "Team bucket"))}]`,
            after: () => listed(providers, ["Team bucket"]),
          },
        ],
      },
      {
        page: "Settings → Local domains",
        how: "events missed",
        open: () => openSettings("Local domains"),
        views: [
          {
            view: "the domains' status",
            before: () => page.locator('[data-testid="domain-ca"].missing').waitFor(),
            change: "window.__fakeResync.domains = { ...window.__fakeResync.domains, ca_installed: true, ca_trusted: true }",
            after: () => page.locator('[data-testid="domain-ca"].found').waitFor(),
          },
        ],
      },
    ];
    for (const p of pages) {
      await step(`${p.page}, ${p.how}: ${p.views.map((v) => v.view).join(", ")} show what changed meanwhile`, async () => {
        await p.open();
        try {
          for (const v of p.views) await v.before();
          await ways[p.how](p.views.map((v) => `${v.change};`).join("\n"));
          for (const v of p.views) await v.after();
        } finally {
          await p.leave?.();
        }
      });
    }
    await shots("views-resync-domains");

    // Each view whose first answer the core is slow with: what stands when
    // it is asked (its answer held back until the end), then what changes
    // after, told by the view's event and read at once.
    const lateAnswers = [
      {
        view: "Settings → Accounts",
        tab: "Accounts",
        command: "list_forge_tokens",
        older: `window.__fakeResync.accounts = ${JSON.stringify([account("t1", "Alpha"), account("t2", "Beta")])}`,
        newer: `window.__fakeResync.accounts = ${JSON.stringify([account("t1", "Alpha")])}; window.__fakeCore.emit("forge:tokens_changed", null)`,
        selector: accounts,
        expected: ["Alpha"],
      },
      {
        view: "Settings → Storage",
        tab: "Storage",
        command: "list_storage_providers",
        older: `window.__fakeResync.providers = ${JSON.stringify([provider("sp1", "Team bucket"), provider("sp2", "Old bucket")])}`,
        newer: `window.__fakeResync.providers = ${JSON.stringify([provider("sp1", "Team bucket")])}; window.__fakeCore.emit("storage:providers_changed", null)`,
        selector: providers,
        expected: ["Team bucket"],
      },
      {
        view: "Settings → Local domains",
        tab: "Local domains",
        command: "get_domain_status",
        older: "window.__fakeResync.domains = { ...window.__fakeResync.domains, ca_trusted: false }",
        newer: `(() => {
          window.__fakeResync.domains = { ...window.__fakeResync.domains, ca_trusted: true };
          window.__fakeCore.emit("domains:status_changed", window.__fakeResync.domains);
        })()`,
        selector: '[data-testid="domain-ca"] .muted',
        expected: ["yes"],
      },
    ];
    const textsOf = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.innerText.trim()), selector);
    for (const c of lateAnswers) {
      await step(`${c.view}: an answer asked before a change and coming after it does not put back what it said`, async () => {
        await openSettings("This window");
        await page.evaluate(c.older);
        await page.evaluate((name) => window.__fakeWebRoute.hold.add(name), c.command);
        await openSettings(c.tab);
        await page.waitForFunction((name) => window.__fakeWebRoute.held.some((h) => h.command === name), c.command);
        await page.evaluate((name) => window.__fakeWebRoute.hold.delete(name), c.command);
        await page.evaluate(c.newer);
        await listed(c.selector, c.expected);
        await page.evaluate((name) => {
          const route = window.__fakeWebRoute;
          for (let i; (i = route.held.findIndex((h) => h.command === name)) >= 0; ) route.release(i);
        }, c.command);
        // Until the page has done all it does with the answers let go.
        await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
        assert.deepEqual(await textsOf(c.selector), c.expected);
      });
    }

    await step("the network's state read again after missed events and answered after its event does not put back what it said", async () => {
      await page.evaluate(() => {
        window.__fakeResync.online = true;
        window.__fakeWebRoute.hold.add("get_network_status");
        window.__fakeCore.emit("web_remote:events_missed", { missed: 300 });
      });
      await page.waitForFunction(() => window.__fakeWebRoute.held.some((h) => h.command === "get_network_status"));
      await page.evaluate(() => {
        window.__fakeWebRoute.hold.delete("get_network_status");
        window.__fakeResync.online = false;
        window.__fakeCore.emit("app:network_status", { online: false });
      });
      await offline.waitFor();
      await page.evaluate(() => {
        const route = window.__fakeWebRoute;
        for (let i; (i = route.held.findIndex((h) => h.command === "get_network_status")) >= 0; ) route.release(i);
      });
      // Until the page has done all it does with the answer let go.
      await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
      assert.equal(await offline.count(), 1);
      await page.evaluate(() => {
        window.__fakeResync.online = true;
        window.__fakeCore.emit("app:network_status", { online: true });
      });
      await offline.waitFor({ state: "detached" });
    });
  },
});

// The shell's sign-in side for the desktop-route stand-in (fake_core.js):
// the sign-in plug-in's three commands with the kept header in the page's
// local storage (so it outlives a reload, as the shell's store file
// outlives a restart), `reset_clerk_store`, the pending sign-in ticket of a
// deep link with its "auth:ticket-received" event, and
// `set_current_user_identity` (which keeps the account and its
// organisations), and the sync backend's device-key commands
// (`get_convex_device_id`, `configure_convex`, `get_device_key_status`,
// which says "published for N organisation(s)" of the kept account after a
// configure). The test puts the stand-in's publishable key
// into `window.__clerkStandInKey` before the page runs;
// `window.__fakeClerk` records the calls and plays a deep link.
(() => {
  const storeKey = "fake-clerk-store";
  const calls = JSON.parse(sessionStorage.getItem("fake-clerk-calls") ?? "[]");
  const record = (name, args) => {
    calls.push({ name, ...args });
    sessionStorage.setItem("fake-clerk-calls", JSON.stringify(calls));
  };
  const fake = { calls, pending: null };
  window.__fakeClerk = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { emit, fail } = context;
    fake.deepLink = (ticket) => {
      fake.pending = ticket;
      emit("auth:ticket-received", ticket);
    };
    return {
      ...(before?.(context) ?? {}),
      "plugin:clerk|initialize": () => {
        record("initialize", {});
        const key = window.__clerkStandInKey ?? "";
        if (!/^pk_(test|live)_/.test(key)) return fail("Invalid publishable key: it does not begin with pk_test_ or pk_live_", "config");
        const address = atob(key.slice(8));
        if (!address.endsWith("$")) return fail("Invalid publishable key: its address does not end with $", "config");
        return { publishableKey: key, frontendApi: `https://${address.slice(0, -1)}`, hasClient: localStorage.getItem(storeKey) !== null };
      },
      "plugin:clerk|get_client_authorization_header": () => localStorage.getItem(storeKey),
      "plugin:clerk|set_client_authorization_header": ({ header }) => {
        if (header !== null && typeof header !== "string") return fail("invalid args `header`: expected a string or null", "invalid_operation");
        if (header === null) localStorage.removeItem(storeKey);
        else localStorage.setItem(storeKey, header);
        return null;
      },
      reset_clerk_store: () => {
        record("reset_clerk_store", {});
        localStorage.removeItem(storeKey);
        return null;
      },
      take_pending_auth_ticket: () => {
        const ticket = fake.pending;
        fake.pending = null;
        return ticket;
      },
      set_current_user_identity: ({ userId, displayName, orgIds }) => {
        record("set_current_user_identity", { userId, displayName, orgIds });
        fake.account = userId ? { userId, orgIds: orgIds ?? [] } : null;
        return null;
      },
      get_convex_device_id: () => "device-1",
      // The key is published for the account the identity stored.
      configure_convex: ({ deviceId, jwt }) => {
        record("configure_convex", { deviceId, jwt });
        fake.deviceKey = fake.account ? `published for ${fake.account.orgIds.length} organisation(s)` : "not published: no account";
        return null;
      },
      get_device_key_status: () => fake.deviceKey ?? "not registered yet",
    };
  };
})();

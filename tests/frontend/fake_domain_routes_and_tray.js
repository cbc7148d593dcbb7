// The local domains as the core answers them, for the desktop-route
// stand-in (fake_core.js): the machine set up, one route already there, and
// routes added and removed with the core's checks of the name and of the
// target host (loopback only) and its messages. Each call of the route
// commands is kept in `state.routeCalls`; each state given to the tray in
// `state.trayStates`, with one session whose agent a test may make wait.
(() => {
  window.__fakeCoreExtensions = ({ fail, state }) => {
    state.sessions.push({
      id: "s-wait",
      project_id: "p1",
      title: "Waits for you",
      branch_name: "waits",
      status: "ready",
      pty_state: "idle",
      created_at: "2024-01-01T00:00:00Z",
    });
    state.trayStates = [];
    state.routes = [{ subdomain: "docs", target_host: "127.0.0.1", target_port: 8080 }];
    state.routeCalls = [];
    const label = /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
    const loopback = (host) => host.toLowerCase() === "localhost" || /^127\./.test(host) || host === "::1";
    return {
      get_domain_status: () => ({
        ca_installed: true,
        ca_trusted: true,
        dns_configured: true,
        dns_server_running: true,
        proxy_running: true,
        port_configured: true,
        nss_installed: true,
        firefox_profiles_missing: [],
        sandbox_available: true,
      }),
      list_domain_routes: () => state.routes.map((r) => ({ ...r })),
      add_domain_route: (args) => {
        state.routeCalls.push(["add_domain_route", args]);
        const { subdomain, targetHost, targetPort } = args;
        if (!subdomain.split(".").every((l) => label.test(l))) {
          return fail(
            `Invalid operation: Invalid subdomain '${subdomain}': use labels of letters, digits and hyphens (1 to 63 each, no hyphen at either end) separated by dots`,
            "invalid_operation",
          );
        }
        if (!loopback(targetHost)) {
          return fail(
            `Invalid operation: Target host '${targetHost}' is not on this machine; add it to sandbox.domain_route_hosts in the settings to allow routes to it`,
            "invalid_operation",
          );
        }
        state.routes = [...state.routes.filter((r) => r.subdomain !== subdomain), { subdomain, target_host: targetHost, target_port: targetPort }];
        return null;
      },
      update_tray_state: ({ state: shown }) => {
        state.trayStates.push(shown);
        return null;
      },
      remove_domain_route: (args) => {
        state.routeCalls.push(["remove_domain_route", args]);
        state.routes = state.routes.filter((r) => r.subdomain !== args.subdomain);
        return null;
      },
    };
  };
})();

// The local domains as the core answers them, for the desktop-route
// stand-in (fake_core.js): the machine set up, one route already there, and
// routes added and removed with the core's checks of the name and of the
// target host (loopback only) and its messages. Each call of the route
// commands is kept in `state.routeCalls`; each state given to the tray in
// `state.trayStates`, with one session whose agent a test may make wait.
// The set-up, the diagnosis of the resolver's port and the stop of the
// service holding it answer as the core does: while `state.dnsHolder` (a
// PortConflictReport) holds the port the set-up fails with the core's words,
// the diagnosis names it, and a stop of its service (refused once with
// `state.stopRefusal`) frees the port. Their calls are in `state.setupCalls`.
(() => {
  window.__fakeCoreExtensions = ({ emit, fail, state }) => {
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
    state.setupCalls = [];
    state.dnsHolder = null;
    state.stopRefusal = null;
    state.domainStatus = {
      ca_installed: true,
      ca_trusted: true,
      dns_configured: true,
      dns_server_running: true,
      proxy_running: true,
      port_configured: true,
      nss_installed: true,
      firefox_profiles_missing: [],
      sandbox_available: true,
    };
    const label = /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
    const loopback = (host) => host.toLowerCase() === "localhost" || /^127\./.test(host) || host === "::1";
    return {
      get_domain_status: () => ({ ...state.domainStatus }),
      setup_domain_system: (args) => {
        state.setupCalls.push(["setup_domain_system", args]);
        const holder = state.dnsHolder;
        if (holder) {
          return fail(
            `Internal error: Local DNS server could not start because port ${holder.port} is already in use by ${holder.display_name} (PID ${holder.pid})`,
            "internal",
          );
        }
        state.domainStatus = { ...state.domainStatus, dns_server_running: true };
        emit("domains:status_changed", { ...state.domainStatus });
        return { ...state.domainStatus };
      },
      diagnose_dns_conflict: (args) => {
        state.setupCalls.push(["diagnose_dns_conflict", args]);
        return state.dnsHolder ? { ...state.dnsHolder } : null;
      },
      stop_conflicting_service: (args) => {
        state.setupCalls.push(["stop_conflicting_service", args]);
        if (args.serviceName !== state.dnsHolder?.service_name) {
          return fail(`Invalid operation: '${args.serviceName}' is not the service holding port 10053`, "invalid_operation");
        }
        if (state.stopRefusal) {
          const refusal = state.stopRefusal;
          state.stopRefusal = null;
          return fail(refusal, "internal");
        }
        state.dnsHolder = null;
        return null;
      },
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

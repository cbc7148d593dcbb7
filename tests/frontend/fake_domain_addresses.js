// A web application's session whose address was handed out before local
// domains were set up, for the desktop-route stand-in (fake_core.js). The
// set-up and the branch's rename answer as the core does when the proxy
// could not take 443 and serves on `state.proxyPort`: the set-up tells each
// session's new address ("sessions:updated"), says in the log of the session
// whose start-up command runs that it needs a restart ("session:log"), then
// the new status ("domains:status_changed"); a rename tells the address of
// the new name, with the port, and answers the new name only.
(() => {
  window.__fakeCoreExtensions = ({ emit, state }) => {
    const id = "w1-0000-4000-8000-000000000000";
    state.proxyPort = 8443;
    state.sessions.push({
      id,
      project_id: "p1",
      title: "login-page",
      branch_name: "login",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-login",
      subdomain: "login.demo",
      domain_url: "https://login.demo.zorv",
      assigned_port: 20000,
      domain_active: true,
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    state.domainStatus = {
      ca_installed: true,
      ca_trusted: false,
      dns_configured: false,
      dns_server_running: false,
      proxy_running: false,
      port_configured: true,
      nss_installed: false,
      firefox_profiles_missing: [],
      sandbox_available: true,
    };
    const session = () => state.sessions.find((s) => s.id === id);
    const addressOf = (subdomain) => `https://${subdomain}.zorv:${state.proxyPort}`;
    return {
      get_domain_status: () => ({ ...state.domainStatus }),
      setup_domain_system: () => {
        const s = session();
        const before = s.domain_url;
        s.domain_url = addressOf(s.subdomain);
        emit("sessions:updated", { session_id: id, subdomain: s.subdomain, domain_url: s.domain_url });
        const line = `Runs with SESSION_URL ${before}, but local domains now answer at ${s.domain_url}: restart the session's start-up commands to give it the new address`;
        emit("session:log", { sessionId: id, log: { timestamp: new Date().toISOString(), stream: "exit", command_name: "web", line } });
        state.domainStatus = { ...state.domainStatus, ca_trusted: true, dns_configured: true, dns_server_running: true, proxy_running: true };
        emit("domains:status_changed", { ...state.domainStatus });
        return { ...state.domainStatus };
      },
      get_session_branch_context: () => ({ local_branches: ["main", "login"], remote_branches: [], has_remote: false }),
      git_fetch: () => null,
      rename_session_branch: ({ sessionId, newBranchName }) => {
        const s = session();
        s.branch_name = newBranchName;
        s.subdomain = "login-v2.demo";
        s.domain_url = addressOf(s.subdomain);
        emit("sessions:updated", { session_id: sessionId, branch_name: newBranchName, subdomain: s.subdomain, domain_url: s.domain_url });
        return { local_renamed: true, remote_attempted: false, remote_push_ok: false, remote_delete_ok: false, subdomain_updated: true, new_subdomain: s.subdomain };
      },
    };
  };
})();

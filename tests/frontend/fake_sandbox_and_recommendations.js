// Commands for the desktop-route stand-in (fake_core.js): the sandbox's
// status as the core answers it (a test sets `sandbox`, and `afterSetup` for
// what a check again finds), sessions that keep the sandboxed flag they were
// made with, one issue to start a session from, and a project's recommended
// MCP servers with the project's own value names. Installed servers are
// fake_core.js's `mcpServers`. The project's branches as the core lists its
// refs, with the branches it detects as development and production, and its
// configuration once a test sets `projectConfig` (until then the command is
// not there). `window.__sandboxMcp`: `calls` ({name, args}).
(() => {
  const fake = {
    calls: [],
    sandbox: { available: false, mechanism: "bubblewrap", reason: 'bubblewrap (bwrap) is not installed; install the package "bubblewrap" to run agents in a sandbox' },
    afterSetup: null,
    projectConfig: null,
  };
  window.__sandboxMcp = fake;
  const called = (name, args) => fake.calls.push({ name, args });
  // Two seconds apart, so that the newest is told apart by its time alone.
  const start = Date.parse("2026-12-01T09:00:00Z");
  window.__fakeCoreExtensions = ({ emit, state, project }) => {
    state.config.sandbox = { allowed_paths: [], allowed_domains: [], env_passthrough: [], allowed_sockets: [] };
    state.mcpServers = [
      {
        id: "m1", registryName: "quaverlin-custom/tracker", title: "Tracker", transportType: "streamable-http", packageIdentifier: null,
        remoteUrl: "https://mcp.example/tracker", envVars: [{ name: "TOKEN", value: "ghp_********9f2c", isSecret: true }], syncedAgents: ["fake-cli"],
        projectId: "p1", installedAt: "2026-12-01T08:00:00Z",
      },
    ];
    const session = (extra) => {
      const s = {
        id: `s${state.sessions.length + 1}-0000-4000-8000-00000sandbox`, project_id: project.id, title: `river-${state.sessions.length + 1}`,
        branch_name: `quaverlin/river-${state.sessions.length + 1}`, base_branch: "main", agent_type: "fake-cli", agent_config_id: "a1",
        working_directory: "/work/demo-river", created_at: new Date(start + state.sessions.length * 2000).toISOString(), ...extra,
      };
      state.sessions.push(s);
      emit("sessions:created", s);
      return s;
    };
    return {
      get_sandbox_status: (args) => {
        called("get_sandbox_status", args);
        return fake.sandbox;
      },
      sandbox_setup: (args) => {
        called("sandbox_setup", args);
        if (fake.afterSetup) fake.sandbox = fake.afterSetup;
        return false;
      },
      create_session: (args) => {
        called("create_session", args);
        return session({ agent_config_id: args.request.agent_config_id, sandboxed: args.request.sandboxed === true });
      },
      // The project's own branches and origin's (main and develop on both),
      // another remote's and a tag.
      git_list_refs: (args) => {
        called("git_list_refs", args);
        const ref = (name, ref_type) => ({ name, ref_type, oid: "1".repeat(40), is_head: name === "main" });
        return [
          ref("develop", "local_branch"),
          ref("feature/payments", "local_branch"),
          ref("main", "local_branch"),
          ref("origin/develop", "remote_branch"),
          ref("origin/main", "remote_branch"),
          ref("origin/topic", "remote_branch"),
          ref("upstream/elsewhere", "remote_branch"),
          ref("v1.0.0", "tag"),
        ];
      },
      git_detect_branches: () => ["main", null],
      get_project_config: (args) => {
        called("get_project_config", args);
        return fake.projectConfig ?? Promise.reject("Command get_project_config not found");
      },
      create_session_for_branch: (args) => {
        called("create_session_for_branch", args);
        return session({ branch_name: args.request.branch_name, agent_config_id: args.request.agent_config_id });
      },
      get_issue_tracker_capabilities: () => ({ can_create: false, can_edit: false, can_close_reopen: false, can_comment: false, can_attach: false }),
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: () => ({
        issues: [{ id: "7", url: "https://tracker.example/7", title: "Greet by name", state: "open", is_closed: false, assignees: [], updated_at: "2026-12-01T00:00:00Z", comment_count: 0 }],
        next_cursor: null,
        supported_sorts: ["updated_desc"],
        supported_states: [{ id: "open", label: "Open" }],
      }),
      create_session_for_issue: (args) => {
        called("create_session_for_issue", args);
        return session({ title: `Issue ${args.request.issue_id}`, sandboxed: args.request.sandboxed === true });
      },
      // The first is installed here already; the second's arguments hold a space.
      list_mcp_recommendations: (args) => {
        called("list_mcp_recommendations", args);
        if (args.projectId !== project.id) return [];
        return [
          { registry_name: "quaverlin-custom/tracker", title: "Tracker", transport_type: "streamable-http", url: "https://mcp.example/tracker" },
          {
            registry_name: "quaverlin-custom/docs-search", title: "Docs search", transport_type: "stdio", command: "npx",
            args: ["-y", "@team/docs", "--root", "docs folder"], env_mappings: [{ name: "DOCS_URL", value: "${SESSION_URL}/docs" }],
          },
        ];
      },
      list_project_env_var_names: (args) => {
        called("list_project_env_var_names", args);
        return ["API_KEY", "PORT", "SESSION_URL"];
      },
      add_custom_mcp_server: (args) => {
        called("add_custom_mcp_server", args);
        const server = {
          id: `m${state.mcpServers.length + 1}`, registryName: `quaverlin-custom/${args.name.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`,
          title: args.name, transportType: args.transportType, packageIdentifier: args.command ? [args.command, ...(args.args ?? [])].join(" ") : null,
          remoteUrl: args.url, envVars: args.envVars, syncedAgents: ["fake-cli"], projectId: args.projectId, installedAt: new Date().toISOString(),
        };
        state.mcpServers = [...state.mcpServers, server];
        emit("mcp_servers:changed", { project_id: args.projectId });
        return { ...server, warnings: [] };
      },
      update_mcp_server_env_vars: (args) => {
        called("update_mcp_server_env_vars", args);
        state.mcpServers = state.mcpServers.map((s) => (s.id === args.id ? { ...s, envVars: args.envVars.map((v) => (v.isSecret ? { ...v, value: "ghp_********9f2c" } : v)) } : s));
        emit("mcp_servers:changed", { project_id: "p1" });
        return null;
      },
    };
  };
})();

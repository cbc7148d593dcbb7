// Guest agents for the desktop-route stand-in (fake_core.js): a session that
// is there from the start, a second agent configuration, the guest-agent
// commands answered as the core answers them (rows, "guest_agents:created",
// "guest_agents:deleted"), and the terminals that run. Rows, running
// terminals and calls are kept in the page's sessionStorage, so that a
// reload finds what the core would still hold. `window.__fakeGuests`: `rows`,
// `calls` ({name, args} of each guest-agent command, pty_spawn and pty_kill).
(() => {
  const kept = (key, fallback) => JSON.parse(sessionStorage.getItem(key) ?? "null") ?? fallback;
  const keep = (key, value) => sessionStorage.setItem(key, JSON.stringify(value));
  const fake = { rows: kept("fake-guest-rows", []), calls: kept("fake-guest-calls", []) };
  const running = new Set(kept("fake-guest-running", []));
  const save = () => {
    keep("fake-guest-rows", fake.rows);
    keep("fake-guest-calls", fake.calls);
    keep("fake-guest-running", [...running]);
  };
  const log = (name, args) => {
    fake.calls.push({ name, args });
    save();
  };
  window.__fakeGuests = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { emit, fail, state, handlers } = context;
    state.agents = [
      { id: "a1", name: "Fake agent", agent_type: "fake-cli", executable_path: "/usr/bin/fake-agent", args: null },
      { id: "a2", name: "Other agent", agent_type: "other-cli", executable_path: "/usr/bin/other-agent", args: '["--quiet"]' },
    ];
    state.sessions.push({
      id: "g1-0000-4000-8000-000000000000",
      project_id: "p1",
      title: "two-voices",
      branch_name: "quaverlin/two-voices",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-two-voices",
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    const { pty_spawn: spawn, pty_kill: kill, pty_get_state: stateOf } = handlers;
    // What another window or the web remote does, unlogged.
    fake.createElsewhere = (args) => guests.create_guest_agent(args);
    fake.deleteElsewhere = (id) => guests.delete_guest_agent({ id });
    const suffix = () => Array.from({ length: 6 }, () => "abcdefghijklmnopqrstuvwxyz0123456789"[Math.floor(Math.random() * 36)]).join("");
    const guests = {
      create_guest_agent: (args) => {
        if (!state.agents.some((a) => a.id === args.agentConfigId)) return fail(`Agent config not found: ${args.agentConfigId}`, "not_found");
        if (!state.sessions.some((s) => s.id === args.parentSessionId)) return fail(`Session ${args.parentSessionId} not found`, "not_found");
        const row = {
          id: `guest-${fake.rows.length + 1}-${suffix()}`,
          parent_session_id: args.parentSessionId,
          agent_config_id: args.agentConfigId,
          agent_type: args.agentType,
          pty_key: `${args.parentSessionId}::guest:${suffix()}`,
          cli_session_id: `cli-${suffix()}`,
          created_at: new Date().toISOString(),
        };
        fake.rows.push(row);
        save();
        emit("guest_agents:created", row);
        return row;
      },
      delete_guest_agent: (args) => {
        const row = fake.rows.find((r) => r.id === args.id);
        if (!row) return null;
        fake.rows = fake.rows.filter((r) => r !== row);
        save();
        emit("guest_agents:deleted", { id: row.id, parent_session_id: row.parent_session_id, pty_key: row.pty_key });
        return null;
      },
    };
    return {
      ...(before?.(context) ?? {}),
      get_guest_agents: (args) => {
        log("get_guest_agents", args);
        return fake.rows.filter((r) => r.parent_session_id === args.parentSessionId);
      },
      create_guest_agent: (args) => {
        log("create_guest_agent", args);
        return guests.create_guest_agent(args);
      },
      delete_guest_agent: (args) => {
        log("delete_guest_agent", args);
        return guests.delete_guest_agent(args);
      },
      // A terminal started before a reload still runs after it.
      pty_get_state: (args) => (running.has(args.sessionId) ? "idle" : stateOf(args)),
      pty_spawn: (args) => {
        log("pty_spawn", args);
        return Promise.resolve(spawn(args)).then((answer) => {
          running.add(args.sessionId);
          save();
          return answer;
        });
      },
      pty_kill: (args) => {
        log("pty_kill", args);
        running.delete(args.sessionId);
        save();
        return kill(args);
      },
    };
  };
})();

// An agent the core starts again by itself, for the desktop-route stand-in
// (fake_core.js): a session there from the start, and
// `window.__fakeStartedAgain` with `states` (what pty_get_state answers for
// a terminal, over the stand-in's own answer), `kills` and `spawns` (the
// terminal ids of each pty_kill and pty_spawn).
(() => {
  const fake = { states: {}, kills: [], spawns: [] };
  window.__fakeStartedAgain = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { state, handlers } = context;
    state.sessions.push({
      id: "r1-0000-4000-8000-000000000000",
      project_id: "p1",
      title: "restored-run",
      branch_name: "quaverlin/restored-run",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-restored-run",
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    const { pty_get_state: stateOf, pty_kill: kill, pty_spawn: spawn } = handlers;
    return {
      ...(before?.(context) ?? {}),
      pty_get_state: (args) => (args.sessionId in fake.states ? fake.states[args.sessionId] : stateOf(args)),
      pty_kill: (args) => {
        fake.kills.push(args.sessionId);
        return kill(args);
      },
      pty_spawn: (args) => {
        fake.spawns.push(args.sessionId);
        return spawn(args);
      },
    };
  };
})();

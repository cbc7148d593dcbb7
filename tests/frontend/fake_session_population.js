// A workspace larger than one page of the session list, for the
// desktop-route stand-in (fake_core.js): 150 sessions of "demo", then 100 of a
// second project, "later", whose sessions all lie past the first page.
// `window.__fakePopulation.emit` sends an event as the core would; a session
// named in `failures` is not read by id, the core failing with its error.
(() => {
  const fake = {};
  window.__fakePopulation = fake;
  window.__fakeCoreExtensions = ({ emit, fail, state, project }) => {
    fake.emit = emit;
    fake.failures = {};
    const later = { id: "p2", name: "later", path: "/work/later", clone_url: null };
    for (let i = 0; i < 250; i++) {
      const n = String(i).padStart(3, "0");
      state.sessions.push({
        id: `0000${n}-0000-4000-8000-000000000000`,
        project_id: i < 150 ? project.id : later.id,
        title: `task-${n}`,
        branch_name: `quaverlin/task-${n}`,
        base_branch: "main",
        agent_type: "fake-cli",
        agent_config_id: "a1",
        working_directory: `/work/worktrees/task-${n}`,
        pty_state: null,
        created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(),
      });
    }
    // Which sessions the page asked for one by one.
    fake.sessionAsked = [];
    const sessionOf = (sid) => state.sessions.find((s) => s.id === sid) ?? null;
    return {
      list_projects: () => [project, later],
      get_session: ({ sessionId }) => {
        fake.sessionAsked.push(sessionId);
        const failure = fake.failures[sessionId];
        return failure ? fail(failure.message, failure.code) : sessionOf(sessionId);
      },
    };
  };
})();

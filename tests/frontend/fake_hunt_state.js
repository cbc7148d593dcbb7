// A session's bug hunt as the core keeps it, for the desktop-route stand-in
// (fake_core.js): a session there from the start, and `window.__fakeHunt`
// with `run` (null, or {active}: what excavator_get_status answers from),
// `bugs` (what excavator_get_bugs answers) and `calls` (each excavator
// command with its arguments). A test changes `run` and `bugs` as another
// client or the agent would, without an event. A start keeps the bugs, as
// the core does: a run still on goes on, a stopped one drops its bugs only
// when asked to.
(() => {
  const fake = { run: null, bugs: [], calls: [] };
  window.__fakeHunt = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { state } = context;
    state.sessions.push({
      id: "h1-0000-4000-8000-000000000000",
      project_id: "p1",
      title: "hunted",
      branch_name: "quaverlin/hunted",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-hunted",
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    const record = (name, args) => fake.calls.push({ name, args });
    const copy = (value) => JSON.parse(JSON.stringify(value));
    return {
      ...(before?.(context) ?? {}),
      excavator_get_status: (args) => {
        record("excavator_get_status", args);
        return fake.run ? { active: fake.run.active, bug_count: fake.bugs.length } : null;
      },
      excavator_get_bugs: (args) => {
        record("excavator_get_bugs", args);
        return copy(fake.bugs);
      },
      excavator_start: (args) => {
        record("excavator_start", args);
        const wasActive = !!fake.run?.active;
        if (fake.run && !wasActive && args.dropBugs) fake.bugs = [];
        if (!fake.run) fake.bugs = [];
        fake.run = { active: true };
        return wasActive ? { known_issue_count: 0, already_running: true } : { known_issue_count: 0 };
      },
      excavator_stop: (args) => {
        record("excavator_stop", args);
        if (fake.run) fake.run.active = false;
        return null;
      },
      excavator_build_prompt: (args) => {
        record("excavator_build_prompt", args);
        return "Find bugs in this project.";
      },
    };
  };
})();

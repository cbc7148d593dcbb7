// Commands for the desktop-route stand-in (fake_core.js) behind quarantined
// sessions and the delete dialog: "on-main", quarantined (its branch is the
// project's development branch), whose worktree holds five of the user's
// ignored files; "plain-field" and "helper-field" on one branch, the first
// with a newest checkpoint not published; "lone-field" on a branch of its
// own; "review-field", reviewing pull request #40 on its author's branch.
// Each session's deletion-safety report is its own, as the core sends
// it (keys that are false, empty or zero left out). The safe delete and the
// delete go as the core's do. `window.__quarantine.calls`: the commands
// asked, {name, args}.
(() => {
  const fake = { calls: [] };
  window.__quarantine = fake;
  window.__fakeCoreExtensions = ({ emit, state, project, handlers }) => {
    const session = (n, title, branch, more = {}) => ({
      id: `s${n}-0000-4000-8000-000quarantine`, project_id: project.id, title, branch_name: branch, base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: `/work/demo-${title}`, pty_state: null,
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(), ...more,
    });
    const onMain = session(1, "on-main", "main", { quarantined: true });
    const plain = session(2, "plain-field", "quaverlin/shared-work");
    const helper = session(3, "helper-field", "quaverlin/shared-work");
    const lone = session(4, "lone-field", "quaverlin/lone-field");
    const review = session(5, "review-field", "feature/login");
    state.sessions.push(onMain, plain, helper, lone, review);
    const base = {
      has_uncommitted_changes: false, uncommitted_file_count: 0, is_merged: true, base_branch: "main",
      has_remote_branch: true, has_open_pr: false, pr_number: null, other_devices_attached: false, is_protected_branch: false,
    };
    const reports = {
      [onMain.id]: {
        ...base, branch_name: "main", is_protected_branch: true, ignored_file_count: 5,
        ignored_file_examples: [".env.local", "dev.sqlite", "local/app.db"],
      },
      [plain.id]: { ...base, branch_name: plain.branch_name, has_unpublished_checkpoint: true, other_sessions_on_branch: [helper.id] },
      [helper.id]: { ...base, branch_name: helper.branch_name, other_sessions_on_branch: [plain.id] },
      [lone.id]: { ...base, branch_name: lone.branch_name },
      [review.id]: {
        ...base, branch_name: review.branch_name, is_merged: false, has_open_pr: true, pr_number: 40,
        remote_branch_kept_reason: "it is the branch of pull request #40, which this session only reviews",
      },
    };
    const asked = (name, args) => fake.calls.push({ name, args });
    const deleteSession = handlers.delete_session;
    return {
      check_session_deletion_safety: (args) => {
        asked("check_session_deletion_safety", args);
        return reports[args.sessionId];
      },
      delete_session: (args) => {
        asked("delete_session", args);
        return deleteSession(args);
      },
      // As the core: only a quarantined session, which leaves the registry.
      safe_delete_quarantined_session: (args) => {
        asked("safe_delete_quarantined_session", args);
        const found = state.sessions.find((s) => s.id === args.sessionId);
        if (!found?.quarantined) return Promise.reject({ code: "invalid_operation", message: "not quarantined" });
        state.sessions = state.sessions.filter((s) => s.id !== args.sessionId);
        emit("sessions:deleted", { session_id: args.sessionId, project_id: project.id });
        return null;
      },
    };
  };
  // A configuration change that quarantines a session, or lets it go, as the
  // core tells it: the list reports it too from then on.
  fake.quarantine = (title, quarantined) => {
    const found = window.__fakeCore.sessions.find((s) => s.title === title);
    found.quarantined = quarantined;
    window.__fakeCore.emit("sessions:updated", { session_id: found.id, quarantined });
  };
})();

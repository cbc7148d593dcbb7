// Commands for the desktop-route stand-in (fake_core.js) behind a user who
// moves between sessions and projects while an answer is on its way: three
// sessions of "demo" ("alpha", "beta" and "gamma"), a second project ("other"), each
// project with a configuration and a stored .env of its own values, each
// session with a log and a layout of its own, and a Git pane's commit whose recorded
// files a test sets (`commitFiles`), over a worktree whose status entries it
// sets too (`statusFiles`: {path, status, staged}). A test can hold chosen answers and let
// them go in any order. `window.__switching`: `hold` (command names held),
// `waiting` (the held calls, {name, args}), `release(i)`, `calls`.
(() => {
  const fake = { hold: new Set(), waiting: [], calls: [], commitFiles: [], statusFiles: [] };
  window.__switching = fake;
  // The answer now, or once the test lets it go; every call is noted.
  const gate = window.__heldAnswers(fake);
  window.__fakeCoreExtensions = ({ emit, state, project }) => {
    const other = { id: "p2", name: "other", path: "/work/other", clone_url: null };
    const session = (n, title) => ({
      id: `s${n}-0000-4000-8000-0000switching`, project_id: project.id, title, branch_name: `quaverlin/${title}`, base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: `/work/demo-${title}`, pty_state: null,
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
    });
    state.sessions.push(session(1, "alpha"), session(2, "beta"), session(3, "gamma"));
    const titleOf = (id) => state.sessions.find((s) => s.id === id)?.title ?? "gone";
    // Both projects store a .env, with values of their own.
    state.storedFiles = [{ pattern: ".env", size: 20, updated_at: "2026-01-01T00:00:00Z" }];
    const env = { p1: [{ key: "A_TOKEN", value: "a-secret" }], p2: [{ key: "B_TOKEN", value: "b-secret" }] };
    // Each project's configuration and the revision it was last written at.
    const configs = { p1: { config: { team: "alpha" }, saves: 0 }, p2: { config: { team: "beta" }, saves: 0 } };
    // Each session's layout as the core keeps it, and the one saved last.
    const layouts = {};
    let latestLayout = null;
    const layoutRow = (layout) => layout && Object.fromEntries(Object.entries(layout).map(([k, v]) => [`wm_${k}`, v]));
    return {
      list_projects: () => [project, other],
      save_wm_layout_state: (args) =>
        gate("save_wm_layout_state", args, () => {
          layouts[args.sessionId] = latestLayout = args.layout;
          return null;
        }),
      load_wm_layout_state: (args) => gate("load_wm_layout_state", args, () => layoutRow(layouts[args.sessionId] ?? null)),
      load_latest_wm_layout_state: () => layoutRow(latestLayout),
      check_session_deletion_safety: (args) =>
        gate("check_session_deletion_safety", args, () => ({
          has_uncommitted_changes: false, uncommitted_file_count: 0, is_merged: true, branch_name: `quaverlin/${titleOf(args.sessionId)}`,
          base_branch: "main", has_remote_branch: true, has_open_pr: false, pr_number: null, other_devices_attached: false, is_protected_branch: false,
        })),
      delete_session: (args) =>
        gate("delete_session", args, () => {
          state.sessions = state.sessions.filter((s) => s.id !== args.sessionId);
          emit("sessions:deleted", { session_id: args.sessionId });
          return { warnings: [] };
        }),
      get_project_config: (args) =>
        gate("get_project_config", args, () => ({ ...configs[args.projectId].config, revision: `rev-${args.projectId}-${configs[args.projectId].saves}` })),
      update_project_config: (args) =>
        gate("update_project_config", args, () => {
          const kept = configs[args.projectId];
          kept.config = args.config;
          kept.saves++;
          return null;
        }),
      delete_copy_pattern_file_cmd: (args) => gate("delete_copy_pattern_file_cmd", args, () => null),
      read_env_file: (args) => gate("read_env_file", args, () => env[args.projectId]),
      write_env_file: (args) => gate("write_env_file", args, () => ({ warnings: [] })),
      // Each session's log names it; the first one's init command failed.
      get_session_logs: (args) =>
        gate("get_session_logs", args, () => {
          const title = titleOf(args.sessionId);
          const line = { timestamp: "2026-01-01T00:00:00Z", stream: "stdout", command_name: "setup", line: `${title}'s own output` };
          return title !== "alpha" ? [line] : [line, { ...line, stream: "exit", line: "Init command 'setup' failed: exit status 1" }];
        }),
      git_commit: (args) => gate("git_commit", args, () => `${state.checkpoints.length + fake.calls.length}`.padStart(40, "c")),
      git_get_status: (args) =>
        gate("git_get_status", args, () => ({
          branch: `quaverlin/${titleOf(state.sessions.find((s) => `/work/demo-${s.title}` === args.path)?.id)}`,
          files: fake.statusFiles, ahead: 0, behind: 0, ahead_base: 0, behind_base: 0, has_remote: false, repo_state: "clean",
        })),
      git_commit_detail: (args) =>
        gate("git_commit_detail", args, () => ({ oid: args.oid, message: "", author_name: "Test", author_time: 0, parent_oids: [], files: fake.commitFiles })),
    };
  };
})();

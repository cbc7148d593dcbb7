// Commands for the desktop-route stand-in (fake_core.js) behind the session
// head's actions: a session started from a branch, without an issue, in a
// project with no issue tracker until the test adds one
// (`window.__headActions.tracker = true`, then "project:config_updated"),
// which then lists two open issues; the link of a session to one
// (read back with the issue's title and address, and told as the core tells
// it, by "sessions:updated"); the code editors found on the machine; a
// system terminal opened in a folder. `window.__headActions.calls`: the
// commands asked, {name, args}.
(() => {
  const fake = { calls: [], tracker: false };
  window.__headActions = fake;
  window.__fakeCoreExtensions = ({ emit, fail, state, project }) => {
    const session = {
      id: "s1-0000-4000-8000-0000000head1", project_id: project.id, title: "amber-field", branch_name: "quaverlin/amber-field",
      base_branch: "main", agent_type: "fake-cli", agent_config_id: "a1", working_directory: "/work/demo-amber", pty_state: null,
      created_at: "2026-01-01T00:00:00.000Z",
    };
    state.sessions.push(session);
    state.config.editor = { linux: "" };
    const issue = (id, title) => ({
      id, url: `https://tracker.example/issues/${id}`, title, state: "open", is_closed: false, assignees: [],
      updated_at: "2026-12-01T00:00:00Z", comment_count: 0,
    });
    const issues = [issue("12", "Fix the login"), issue("14", "Speed up the list")];
    const asked = (name, args) => fake.calls.push({ name, args });
    return {
      get_issue_tracker_capabilities: (args) => {
        asked("get_issue_tracker_capabilities", args);
        if (!fake.tracker) return fail("No issue tracker configured for this project");
        return { can_create: false, can_edit: false, can_close_reopen: false, can_comment: false, can_attach: false };
      },
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: (args) => {
        asked("list_issues", args);
        return { issues, next_cursor: null, supported_sorts: ["updated_desc"], supported_states: [{ id: "open", label: "Open" }] };
      },
      link_session_to_issue: (args) => {
        asked("link_session_to_issue", args);
        const picked = issues.find((i) => i.id === args.issueId);
        const link = { issue_id: picked.id, issue_url: picked.url, issue_title: picked.title, issue_tracker_type: "GitLab" };
        Object.assign(session, link);
        emit("sessions:updated", { session_id: session.id, ...link });
        return session;
      },
      detect_editors: () => {
        asked("detect_editors", {});
        return [{ id: "code", name: "VS Code" }, { id: "zed", name: "Zed" }];
      },
      open_editor: (args) => {
        asked("open_editor", args);
        return null;
      },
      open_terminal: (args) => {
        asked("open_terminal", args);
        return null;
      },
    };
  };
})();

// Commands for the desktop-route stand-in (fake_core.js): an issue of a
// tracker whose edit form has a single assignee, a due date and a priority,
// each set on the issue; and a session whose timeline the core rewrote
// behind the page's back (its one checkpoint is refused as not found, and the
// list read afterwards holds the rewritten one). `window.__edits.calls`: the
// commands asked, {name, args}.
(() => {
  const edits = { calls: [] };
  window.__edits = edits;
  window.__fakeCoreExtensions = ({ state, project, fail }) => {
    const at = (n) => `${n}`.padEnd(40, "0");
    const checkpoint = (id, title) => ({
      id, session_id: session.id, kind: "manual_restore_point", title, status: "complete",
      created_at: "2026-01-01T00:00:00.000Z", notes: [],
    });
    const session = {
      id: "s1-0000-4000-8000-00000000edit", project_id: project.id, title: "edit-river", branch_name: "quaverlin/edit-river",
      base_branch: "main", agent_type: "fake-cli", agent_config_id: "a1", working_directory: "/work/demo-edit", pty_state: null,
      created_at: "2026-01-01T00:00:00.000Z",
    };
    state.sessions.push(session);
    state.checkpoints = [checkpoint(at("a"), "Before the base update")];
    const issue = {
      id: "31", url: "https://tracker.example/31", title: "Fix the greeting", state: "open", is_closed: false, assignees: ["Ann"],
      updated_at: "2026-12-01T00:00:00Z", comment_count: 0,
    };
    const detail = { ...issue, description: "Says hello.", author: "bob", labels: [], comments: [], attachments: [] };
    const field = (key, label, field_type, current_value, options = []) => ({
      key, label, field_type, current_value, options, required: false, contexts: ["create", "edit"], refresh_on_change: false, value_type: "plain",
    });
    const asked = (name, args) => edits.calls.push({ name, args });
    return {
      get_issue_tracker_capabilities: () => ({ can_create: true, can_edit: true, can_close_reopen: false, can_comment: false, can_attach: false }),
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: () => ({
        issues: [issue], next_cursor: null, supported_sorts: ["updated_desc"], supported_states: [{ id: "open", label: "Open" }],
      }),
      get_issue_detail: () => detail,
      get_issue_form_schema: () => ({
        fields: [
          field("assignees", "Assignee", "select", "u1", [{ id: "u1", label: "Ann" }, { id: "u2", label: "Bea" }]),
          field("due_date", "Due Date", "date", "2026-03-01"),
          field("priority", "Priority", "select", "2", [{ id: "1", label: "Urgent" }, { id: "2", label: "High" }]),
        ],
      }),
      update_issue: (args) => {
        asked("update_issue", args);
        return { type: "success", detail };
      },
      list_session_checkpoints: (args) => {
        asked("list_session_checkpoints", args);
        return state.checkpoints;
      },
      // As the core for an id that is no longer one of the session's own: a
      // base update rewrote every checkpoint, and the list now holds the new one.
      restore_session_checkpoint: (args) => {
        asked("restore_session_checkpoint", args);
        state.checkpoints = [checkpoint(at("b"), "After the base update")];
        return fail(`Not found: Checkpoint not found: ${args.checkpointId}`, "not_found");
      },
    };
  };
})();

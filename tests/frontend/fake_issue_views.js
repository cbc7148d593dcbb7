// Commands for the desktop-route stand-in (fake_core.js) behind a project's
// issue views: a tracker that cannot be reached while `capsFailures` is above
// nought (each ask takes one off; `capsFailure` is the core's error then), a
// list read by page number whose second page brings the last issue of the
// first again, a Jira-shaped issue whose description reads lossy, and issues
// that the tracker changes behind the page's back (`changeOnTracker(id)`:
// a new title and update time). An edit is refused as a conflict, with the
// tracker's issue, unless it names the update time the tracker holds. A
// session of the project to link an issue to. `window.__issueViews.calls`:
// the commands asked, {name, args}.
(() => {
  const fake = {
    calls: [],
    capsFailures: 1,
    capsFailure: { message: "Failed to reach the tracker: Connection refused", code: "forge" },
  };
  window.__issueViews = fake;
  window.__fakeCoreExtensions = ({ fail, state, project }) => {
    const session = {
      id: "s1-0000-4000-8000-0000000views", project_id: project.id, title: "linden-path", branch_name: "quaverlin/linden-path",
      base_branch: "main", agent_type: "fake-cli", agent_config_id: "a1", working_directory: "/work/demo-linden", pty_state: null,
      created_at: "2026-01-01T00:00:00.000Z",
    };
    state.sessions.push(session);
    const asked = (name, args) => fake.calls.push({ name, args });
    const detailOf = (id, title, description, metadata = {}) => ({
      id, url: `https://tracker.example/browse/DEMO-${id}`, title, state: "To Do", is_closed: false, assignees: [],
      updated_at: "2026-12-01T10:00:00Z", comment_count: 0, description, author: "bob", labels: [], comments: [], attachments: [], metadata,
    });
    const issues = new Map(
      [
        detailOf("101", "Link the design page", "see ", { description_lossy: true }),
        detailOf("102", "Fix the greeting", "Says hello."),
        detailOf("103", "Speed up the list", "It is slow."),
        detailOf("104", "Trim the log", "Too long."),
        detailOf("105", "Name the button", "Unnamed."),
      ].map((d) => [d.id, d]),
    );
    const row = (d) => {
      const { description, author, comments, attachments, metadata, ...info } = d;
      return info;
    };
    fake.changeOnTracker = (id) => {
      const d = issues.get(id);
      issues.set(id, { ...d, title: `${d.title} (retitled)`, updated_at: "2026-12-02T09:30:00Z" });
    };
    // The first page ends with 103; by the time the second is read an issue
    // moved up, and 103 slid onto it.
    const pages = { "": ["101", "102", "103"], "page-2": ["103", "104", "105"] };
    return {
      get_issue_tracker_capabilities: (args) => {
        asked("get_issue_tracker_capabilities", args);
        if (fake.capsFailures > 0) {
          fake.capsFailures--;
          return fail(fake.capsFailure.message, fake.capsFailure.code);
        }
        return { can_create: true, can_edit: true, can_close_reopen: false, can_comment: false, can_attach: false };
      },
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: (args) => {
        asked("list_issues", args);
        const ids = pages[args.cursor ?? ""];
        return {
          issues: ids.map((id) => row(issues.get(id))),
          next_cursor: args.cursor ? null : "page-2",
          supported_sorts: ["updated_desc"],
          supported_states: [{ id: "open", label: "Open" }],
        };
      },
      get_issue_detail: ({ issueId }) => issues.get(issueId),
      get_issue_form_schema: () => ({ fields: [] }),
      update_issue: (args) => {
        asked("update_issue", args);
        const d = issues.get(args.issueId);
        if (args.expectedUpdatedAt !== d.updated_at) return { type: "conflict", latest: d };
        const saved = {
          ...d,
          title: args.title ?? d.title,
          description: args.description ?? d.description,
          updated_at: "2026-12-03T08:00:00Z",
          metadata: args.description === null || args.description === undefined ? d.metadata : {},
        };
        issues.set(d.id, saved);
        return { type: "success", detail: saved };
      },
    };
  };
})();

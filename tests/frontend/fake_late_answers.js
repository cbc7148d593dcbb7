// Commands for the desktop-route stand-in (fake_core.js) whose answers a test
// can hold and then let go in any order, as a slow tracker or a busy core
// answers: a project's issues and its issue form, a checkpoint's changed
// files. A second project ("other"), two agent configurations of which only
// the second's program is on this machine, a pull request on a forge, MCP
// servers and skills per project. `window.__late`: `hold` (command names
// held), `waiting` (the held calls, {name, args}), `release(i)`, `calls`.
(() => {
  const late = { hold: new Set(), waiting: [], calls: [] };
  window.__late = late;
  // The answer now, or once the test lets it go.
  const gate = window.__heldAnswers(late);
  window.__fakeCoreExtensions = ({ emit, state, project }) => {
    const other = { id: "p2", name: "other", path: "/work/other", clone_url: null };
    project.clone_url = "https://github.com/team/demo.git";
    state.agents = [
      { id: "a1", name: "Fake agent", agent_type: "fake-cli", executable_path: "/usr/bin/fake-agent", args: null },
      { id: "a2", name: "Second agent", agent_type: "fake-cli", executable_path: "/usr/bin/second-agent", args: null },
    ];
    const session = (request, extra) => {
      const s = {
        id: `s${state.sessions.length + 1}-0000-4000-8000-00000000late`, project_id: request.project_id, title: "late-river",
        branch_name: "quaverlin/late-river", base_branch: "main", agent_type: "fake-cli", agent_config_id: request.agent_config_id,
        working_directory: "/work/demo-late", created_at: new Date().toISOString(), ...extra,
      };
      state.sessions.push(s);
      emit("sessions:created", s);
      return s;
    };
    // Each issue's title names the project, the state and the page it was listed for.
    const issue = (projectId, stateFilter, n) => ({
      id: `${projectId === "p1" ? 1 : 2}${n}`, url: "https://tracker.example/1", title: `${projectId} ${stateFilter} issue ${n}`,
      state: stateFilter, is_closed: stateFilter === "closed", assignees: [], updated_at: "2026-12-01T00:00:00Z", comment_count: 0,
    });
    const detail = {
      number: 12, url: "https://github.com/team/demo/pull/12", title: "Add the greeting", description: "Says hello.", state: "open", draft: false,
      head_branch: "topic-12", base_branch: "main", head_sha: "sha12", author: "alice", additions: 3, deletions: 1, changed_files: 1,
      mergeable: true, labels: [], reviewers: [],
    };
    // The issue form's type field, and one field of the type's own.
    const typeField = (issueType) => ({
      key: "issuetype", label: "Type", field_type: "select", required: true, contexts: ["create"], refresh_on_change: true, value_type: "plain",
      current_value: issueType ?? "story", options: [{ id: "story", label: "Story" }, { id: "bug", label: "Bug" }, { id: "task", label: "Task" }],
    });
    const ownField = { story: "Acceptance criteria", bug: "Steps to reproduce", task: "Due date" };
    return {
      list_projects: () => [project, other],
      check_agent_program: (args) => {
        late.calls.push({ name: "check_agent_program", args });
        return { found: args.program === "/usr/bin/second-agent" };
      },
      get_issue_tracker_capabilities: () => ({ can_create: true, can_edit: false, can_close_reopen: false, can_comment: false, can_attach: false }),
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: (args) =>
        gate("list_issues", args, () => ({
          issues: [issue(args.projectId, args.stateFilter, args.cursor ? 3 : 1), issue(args.projectId, args.stateFilter, args.cursor ? 4 : 2)],
          next_cursor: args.cursor ? null : "page-2",
          supported_sorts: ["updated_desc", "created_desc"],
          supported_states: [{ id: "open", label: "Open" }, { id: "closed", label: "Closed" }],
        })),
      create_session_for_issue: (args) => {
        late.calls.push({ name: "create_session_for_issue", args });
        return session(args.request, { title: `Issue ${args.request.issue_id}` });
      },
      get_issue_form_schema: (args) =>
        gate("get_issue_form_schema", args, () => {
          const type = args.issueType ?? "story";
          return { fields: [typeField(args.issueType), { key: type, label: ownField[type], field_type: "text", required: false, contexts: ["create"], refresh_on_change: false, value_type: "plain", current_value: null, options: [] }] };
        }),
      // Each checkpoint changed one file named after its title.
      get_checkpoint_diff_summary: (args) =>
        gate("get_checkpoint_diff_summary", args, () => {
          const c = state.checkpoints.find((x) => x.id === args.checkpointId);
          return { changeCount: 1, hasPublishableWork: true, changedFiles: [{ path: `${c.title.toLowerCase()}.txt`, status: "added" }] };
        }),
      // The pull request is the first project's; the other one has no forge.
      list_project_pull_requests: ({ projectId }) => (projectId !== project.id ? [] : [{ number: 12, url: detail.url, title: detail.title, state: "open", draft: false, head_branch: "topic-12", base_branch: "main" }]),
      get_pull_request_detail: () => detail,
      get_pull_request_checks: () => [],
      detect_project_forge: () => ({ forge_type: "github", hostname: "github.com", owner: "team", repo: "demo" }),
      load_pr_review_data: () => ({ detail, files: [], threads: [], checks: [], forge_username: "bob" }),
      create_session_for_pr: (args) => {
        late.calls.push({ name: "create_session_for_pr", args });
        return session(args.request, { title: "Review #12", pr_number: 12, pr_state: "open", pr_url: detail.url, is_pr_only: true });
      },
      remove_mcp_server: (args) => {
        late.calls.push({ name: "remove_mcp_server", args });
        state.mcpServers = state.mcpServers.filter((s) => s.id !== args.id);
        return null;
      },
      list_installed_skills: ({ projectId }) => [{ name: projectId === "p1" ? "lint" : "format", source: "team/skills", sourceUrl: "", installedAt: "2026-12-01" }],
      remove_skill: (args) => {
        late.calls.push({ name: "remove_skill", args });
        return null;
      },
    };
  };
})();

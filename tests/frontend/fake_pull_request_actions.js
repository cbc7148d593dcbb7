// The pull-request lifecycle commands for the desktop-route stand-in
// (fake_core.js): a proposal of the pull request's texts and of a squash
// message, the opening of a pull request (refused for a base other than
// "main", in the core's words), its merge on the forge (merged, with a
// warning about the fetch after it) and the merge into the parent branch.
// The project closes sessions on merge by default. `window.__fakePullRequests`
// keeps the calls, lets the test play an agent that prepared a pull request,
// gives the session's worktree uncommitted files (`dirty`) or a checkpoint
// its publish did not carry (`unpublished`) and puts commits
// made elsewhere on its branch at origin (`outside`), which the opening
// refuses until they are imported; with `ownLine` the import puts them on a
// line of their own, whose merge into the current work conflicts. With
// `statusFails` the worktree's status cannot be read; `mergeWarnings` are
// what the merge into the parent says it left undone. The pull request's
// head is `head`, and its merge on the forge is refused, in the core's words,
// for any other head named. Sessions made while `issue` is set are linked to
// that issue; the project's tracker lists `statuses`, its configuration
// names the statuses for an opened pull request and a merge and push, and the
// project row its merged pull request's status. With `issueFails` the
// tracker refuses to move the issue.
(() => {
  const fake = {
    calls: [], dirty: 0, unpublished: false, outside: 0, ownLine: false, lookupFails: false, statusFails: false, mergeWarnings: [],
    head: "4ead5a1e".padEnd(40, "7"),
    issue: null, issueFails: false,
    statuses: [{ id: "todo", label: "To Do" }, { id: "in_review", label: "In Review" }, { id: "done", label: "Done" }, { id: "shipped", label: "Shipped" }],
  };
  window.__fakePullRequests = fake;
  window.__fakeCoreExtensions = ({ emit, fail, state, project, handlers }) => {
    const sessionOf = (id) => state.sessions.find((s) => s.id === id);
    const record = (name, args) => fake.calls.push({ name, ...JSON.parse(JSON.stringify(args)) });
    const tell = (s) => {
      emit("sessions:updated", { session_id: s.id, pr_url: s.pr_url, pr_number: s.pr_number, pr_state: s.pr_state });
      emit("session:pr_updated", { session_id: s.id, project_id: s.project_id, pr_url: s.pr_url, pr_number: s.pr_number, pr_state: s.pr_state });
    };
    const detail = (number) => ({
      number, url: `https://github.example/team/demo/pull/${number}`, title: "Add the login page", description: "Adds it.", state: "open", draft: false,
      head_branch: "quaverlin/quiet-river", base_branch: "main", head_sha: fake.head, author: "me", additions: 3, deletions: 0, changed_files: 1,
      mergeable: true, labels: [], reviewers: [],
    });
    fake.prepare = (sessionId) =>
      emit("mcp:prepare_pr", { session_id: sessionId, title: "Agent's title", description: "Agent's description", draft: true });
    const createSession = handlers.create_session;
    return {
      list_projects: () => [{ ...project, close_session_on_merge: true, merge_pr_issue_status: "done" }],
      create_session: (args) => {
        const s = createSession(args);
        if (fake.issue && s && typeof s === "object" && !(s instanceof Promise)) Object.assign(s, fake.issue);
        return s;
      },
      get_project_config: ({ projectId }) => {
        record("get_project_config", { projectId });
        return { issue_tracker: { type: "jira", on_create_pr_status: "in_review", on_merge_push_status: "shipped" }, revision: "rev-1" };
      },
      list_all_statuses: ({ projectId }) => {
        record("list_all_statuses", { projectId });
        return fake.statuses;
      },
      update_issue: (args) => {
        record("update_issue", args);
        if (fake.issueFails) return fail(`Issue tracker error: No available transition to "Done" for issue ${args.issueId}`, "issue_tracker");
        return { type: "success", detail: { id: args.issueId, state: args.issueState } };
      },
      check_session_deletion_safety: ({ sessionId }) => {
        record("check_session_deletion_safety", { sessionId });
        return {
          has_uncommitted_changes: fake.dirty > 0,
          uncommitted_file_count: fake.dirty,
          is_merged: true,
          branch_name: sessionOf(sessionId)?.branch_name ?? null,
          base_branch: "main",
          has_remote_branch: false,
          has_open_pr: false,
          pr_number: null,
          other_devices_attached: false,
          is_protected_branch: false,
          ...(fake.unpublished ? { has_unpublished_checkpoint: true } : {}),
        };
      },
      // As the core: the session leaves the registry (and so the list), its row is marked closed.
      close_session: (args) => {
        record("close_session", args);
        state.sessions = state.sessions.filter((s) => s.id !== args.sessionId);
        state.running.delete(args.sessionId);
        emit("sessions:updated", { session_id: args.sessionId, status: "closed" });
        return null;
      },
      delete_session: (args) => {
        record("delete_session", args);
        state.sessions = state.sessions.filter((s) => s.id !== args.sessionId);
        state.running.delete(args.sessionId);
        emit("sessions:deleted", { session_id: args.sessionId });
        return { warnings: [] };
      },
      // As fake_core.js's, unless it is made to fail.
      get_workspace_status: () =>
        fake.statusFails
          ? fail("Git error: Reading the worktree's status failed: index.lock exists", "git")
          : {
              changeCount: state.notes.length ? 1 : 0,
              hasPublishableWork: state.notes.length > 0,
              changedFiles: state.notes.length ? [{ path: "notes.txt", status: "added" }] : [],
            },
      generate_pr_autofill: ({ sessionId }) => {
        record("generate_pr_autofill", { sessionId });
        return { title: "Add the login page", description: "## Changes\n\n- Add the login page\n\n---\n1 file changed, 3 insertions(+), 0 deletions(-)\n" };
      },
      generate_squash_message: ({ sessionId }) => {
        record("generate_squash_message", { sessionId });
        return { message: "Add the login page and its tests", generated: true };
      },
      create_pull_request: ({ request }) => {
        record("create_pull_request", { request });
        if (request.base_branch !== "main") {
          return fail("Invalid operation: There are no changes ahead of " + request.base_branch + " yet, so a pull request is not ready.");
        }
        const s = sessionOf(request.session_id);
        if (fake.outside > 0) {
          return fail(`Git error: The branch '${s.branch_name}' on origin holds commits made outside this session: import them into the session (or discard them), then try again.`, "git");
        }
        Object.assign(s, { pr_number: 42, pr_url: "https://github.example/team/demo/pull/42", pr_state: "open" });
        tell(s);
        // A forge that opens a draft asked for ready for review, as the core tells it.
        const warnings = request.draft ? ["GitHub opened it ready for review, not as a draft."] : [];
        return { number: 42, url: s.pr_url, title: request.title, state: "open", draft: false, head_branch: s.branch_name, base_branch: "main", warnings };
      },
      get_session_external_branch_state: ({ sessionId }) => {
        record("get_session_external_branch_state", { sessionId });
        if (fake.lookupFails) {
          return fail("Git error: Checking origin for commits made outside Quaverlin stopped: the remote github.example:443 sent nothing for 120 s", "git");
        }
        const commits = Array.from({ length: fake.outside }, (_, i) => ({ oid: `8170dd7d${i}`.padEnd(40, "0"), title: `Fix made on the forge ${i + 1}`, authorName: "Teammate", isMerge: false }));
        return { hasExternalCommits: commits.length > 0, branchName: sessionOf(sessionId)?.branch_name ?? null, commitCount: commits.length, commits, importable: true };
      },
      import_session_external_commits: ({ sessionId }) => {
        record("import_session_external_commits", { sessionId });
        const count = fake.outside;
        fake.outside = 0;
        return { importedCount: count, importedTip: "8170dd7d".padEnd(40, "0"), importedLineRef: null, switchedCurrentLine: !fake.ownLine };
      },
      prepare_session_merge: (args) => {
        record("prepare_session_merge", args);
        return { sourceCheckpointId: args.sourceCheckpointId, targetCheckpointId: "5e55105e".padEnd(40, "0"), conflictPaths: ["notes.txt"] };
      },
      get_pull_request_detail: ({ prNumber }) => detail(prNumber),
      load_pr_review_data: ({ prNumber }) => ({ detail: detail(prNumber), files: [], threads: [], checks: [], forge_username: "me" }),
      merge_pull_request: (args) => {
        record("merge_pull_request", args);
        if (args.expectedHead != null && args.expectedHead !== fake.head) {
          return fail(
            `Invalid operation: The pull request's head moved since it was shown: it showed ${args.expectedHead.slice(0, 12)}, the session has published ${fake.head.slice(0, 12)} since. Review it again before merging.`,
          );
        }
        const s = sessionOf(args.sessionId);
        s.pr_state = "merged";
        tell(s);
        return { commit_id: null, warnings: ["The pull request was merged, but fetching the merged base failed: Failed to fetch remote 'origin': connection refused"] };
      },
      merge_to_parent: (args) => {
        record("merge_to_parent", args);
        return { commit_id: "c0ffee1234567890c0ffee1234567890c0ffee12", warnings: fake.mergeWarnings };
      },
    };
  };
})();

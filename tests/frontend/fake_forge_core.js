// A stand-in for the desktop shell's bridge for the pull-request views: one
// project on a company forge whose host name says nothing (the core knows it
// from the project's configuration or the host's account), and the forge
// commands answered from memory in the shapes the core writes them. Other
// commands are unknown, as in a table without them. Errors are thrown as the
// core's "Error" record.
(() => {
  const project = { id: "p1", name: "demo", path: "/work/demo", clone_url: "https://git.corp.example/team/demo.git" };
  const calls = [];
  const pr = (number, title, state, draft = false) => ({
    number, url: `https://github.com/team/demo/pull/${number}`, title, state, draft, head_branch: `topic-${number}`, base_branch: "main",
  });
  const lists = {
    open: [pr(12, "Add the greeting", "open"), pr(11, "Try another layout", "open", true), pr(13, "Drop the last line", "open")],
    closed: [pr(9, "Old work", "merged")],
  };
  const detail = (number) => ({
    number, url: `https://github.com/team/demo/pull/${number}`, title: { 12: "Add the greeting", 13: "Drop the last line" }[number] ?? "Try another layout",
    description: "Says hello.", state: "open", draft: false, head_branch: `topic-${number}`, base_branch: "main",
    head_sha: `sha${number}`, author: "alice", author_avatar_url: null, additions: 3, deletions: 1, changed_files: 1,
    mergeable: true, labels: ["feature"],
    reviewers: [{ username: "bob", state: "changes_requested", avatar_url: null }],
  });
  const checks = {
    sha12: [
      { id: "41", name: "build", status: "success", url: "https://ci/41", description: "Built" },
      { id: "42", name: "test", status: "failure", url: "https://ci/42", description: "1 failed" },
      // A CI service's address that is no web address.
      { id: "44", name: "lint", status: "success", url: "javascript:alert(1)", description: "Clean" },
    ],
    sha11: [{ id: "43", name: "build", status: "pending", url: null, description: null }],
    // A run that could not start fails its head; a neutral one fails nothing.
    sha9: [
      { id: "45", name: "build", status: "neutral", url: null, description: null },
      { id: "46", name: "deploy", status: "startup_failure", url: null, description: null },
    ],
  };
  const refused = "GitHub error: Resource not accessible by personal access token (403)";
  const threads = [
    {
      id: "T1", resolved: false, path: "src/app.js", line: 2, original_line: 2, side: "RIGHT", diff_hunk: null, outdated: false,
      comments: [
        { id: "c1", author: "bob", author_avatar_url: null, body: "Say hello to the world too?", created_at: "2026-01-01T10:00:00Z", updated_at: null },
        { id: "c2", author: "alice", author_avatar_url: null, body: "Done.\n\n(t:ready)", created_at: "2026-01-01T11:00:00Z", updated_at: null },
      ],
      derived_status: "ready_for_review",
    },
    {
      id: "T2", resolved: true, path: "README.md", line: null, original_line: 1, side: null, diff_hunk: null, outdated: true,
      comments: [{ id: "c3", author: "bob", author_avatar_url: null, body: "Typo", created_at: "2026-01-01T09:00:00Z", updated_at: null }],
      derived_status: "completed",
    },
  ];
  const files = [
    { path: "src/app.js", status: "modified", additions: 3, deletions: 1, previous_path: null,
      patch: "@@ -1,3 +1,5 @@\n export function greet(name) {\n-  return `Hello, ${name}`;\n+  const who = name || \"world\";\n+  return `Hello, ${who}`;\n+  // greeted\n }" },
    // An added "++i;" and a removed "--flag" inside a hunk are lines of the
    // file, not file headers: new file int 10, ++i 11, foo 12, bar 13.
    { path: "src/count.c", status: "modified", additions: 1, deletions: 1, previous_path: null,
      patch: "@@ -10,4 +10,4 @@\n int i = 0;\n+++i;\n foo(i);\n---flag\n bar();" },
  ];
  // Threads on both sides of one patch. Base file: keep 1, gone 2, tail 3,
  // last 4; new file: keep 1, new1 2, new2 3, new3 4, tail 5. A RIGHT thread
  // on new line 3, GitHub's LEFT thread on old line 2 ("gone"), and a
  // Bitbucket thread on the removed old line 4 ("last"), which carries only
  // the old number and no side.
  const listPatch = "@@ -1,4 +1,5 @@\n keep\n+new1\n+new2\n+new3\n-gone\n tail\n-last";
  const sideThread = (id, fields, body) => ({
    id, resolved: false, path: "src/list.js", diff_hunk: null, outdated: false, derived_status: "open",
    comments: [{ id: `${id}c`, author: "bob", author_avatar_url: null, body, created_at: "2026-01-02T10:00:00Z", updated_at: null }],
    ...fields,
  });
  const sideThreads = [
    sideThread("L4", { line: null, original_line: 4, side: null }, "Was the last line needed?"),
    sideThread("L2", { line: 2, original_line: 2, side: "LEFT" }, "Why drop gone?"),
    sideThread("R3", { line: 3, original_line: 3, side: "RIGHT" }, "Name new2 better"),
  ];
  const sideFiles = [{ path: "src/list.js", status: "modified", additions: 3, deletions: 2, previous_path: null, patch: listPatch }];
  let log = "";
  for (let i = 1; i <= 250; i++) log += `step ${i}\n`;
  const tail = "[... truncated, showing last 200 of 250 lines ...]\n" + log.trim().split("\n").slice(50).join("\n");
  const fail = (message, code = "forge") => Promise.reject({ code, message });
  const handlers = {
    list_projects: () => [project],
    list_sessions: () => [
      { id: "s1", project_id: "p1", title: "Greeting work", branch_name: "topic-9", base_branch: "main", agent_type: "fake-cli",
        agent_config_id: "a1", status: "ready", pr_number: 9, pr_state: "merged", pr_url: "https://github.com/team/demo/pull/9" },
    ],
    pty_get_state: () => "exited",
    get_portable_config: () => ({ appearance: {}, terminal: {}, notifications: { enabled: false }, telemetry_enabled: false }),
    get_available_agents: () => [],
    list_agent_configs: () => [],
    list_project_pull_requests: ({ prState }) =>
      prState === "closed" ? lists.closed : prState === "all" ? [...lists.open, ...lists.closed] : lists.open,
    get_pull_request_detail: ({ prNumber }) => detail(prNumber),
    get_pull_request_checks: ({ sha }) => (sha === "sha13" ? fail(refused) : checks[sha] ?? []),
    detect_project_forge: () => ({ forge_type: "github", hostname: "git.corp.example", owner: "team", repo: "demo" }),
    get_check_log_tail: ({ checkId }) => (checkId === "42" ? tail : fail("GitHub error: not found (404)")),
    load_pr_review_data: ({ prNumber }) =>
      prNumber === 11
        ? fail("GitHub error: Resource not accessible by integration (403)")
        : prNumber === 13
          ? { detail: detail(prNumber), files: sideFiles, threads: sideThreads, checks: [], checks_error: refused, forge_username: "alice" }
          : { detail: detail(prNumber), files, threads, checks: checks.sha12, checks_error: null, forge_username: "alice" },
  };
  const invoke = (cmd, args = {}) => {
    calls.push({ cmd, args });
    const body = handlers[cmd];
    if (!body) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(body(args));
    } catch (e) {
      return Promise.reject({ code: "internal", message: String(e) });
    }
  };
  const listen = () => () => {};
  Object.defineProperty(window, "__QUAVERLIN__", { value: Object.freeze({ invoke, listen }), writable: false });
  Object.defineProperty(window, "__QUAVERLIN_DESKTOP__", { value: Object.freeze({ invoke, listen }), writable: false });
  window.__forgeCalls = calls;
})();

// A session's changes for the desktop-route stand-in (fake_core.js) whose
// semantic diffs come as the core's view reply sends them (unchanged rows as
// runs of lines): one session of "demo", "delta", with a file for each
// reason the core gives for showing a file line by line, a file the syntax
// view read, and a text file whose last line is blank.
//   README.md  a word edited in Markdown: parsed, no change of syntax
//   notes.txt  "a\nb\n\n" to "A\nb\n\n", line by line: its third line is blank
//   Makefile   no extension; lib.rs: does not parse
//   app.py     the syntax view, whose rows end with the empty line after the
//              last line feed of both texts
(() => {
  window.__fakeCoreExtensions = ({ state, project, handlers }) => {
    state.sessions.push({
      id: "d1-0000-4000-8000-0000semantic",
      project_id: project.id,
      title: "delta",
      branch_name: "quaverlin/delta",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-delta",
      pty_state: null,
      created_at: new Date(Date.UTC(2026, 0, 1)).toISOString(),
    });
    const line = (line_num, content) => ({ line_num, content });
    const modified = (n, before, after, changes) => ({
      old_line: line(n, before),
      new_line: line(n, after),
      kind: "modified",
      inline_changes: changes,
    });
    // One modified first line, then the unchanged ones from line 2 on.
    const reply = (path, mode, first, unchanged, reason, detail) => ({
      path,
      content_truncated: false,
      operations: [],
      aligned_lines: [first],
      context_runs: unchanged.length ? [{ at: 1, old_start: 2, new_start: 2, lines: unchanged }] : [],
      additions: mode === "token" ? 1 : 0,
      deletions: mode === "token" ? 1 : 0,
      diff_mode: mode,
      moves: [],
      ...(reason ? { fallback_reason: reason } : {}),
      ...(detail ? { fallback_detail: detail } : {}),
    });
    const diffs = {
      "README.md": reply("README.md", "token", modified(1, "Hello world", "Hello there", [{ start: 6, end: 11, side: "old" }, { start: 6, end: 11, side: "new" }]), [], "ast_unchanged:markdown"),
      "notes.txt": reply("notes.txt", "token", modified(1, "a", "A", [{ start: 0, end: 1, side: "old" }, { start: 0, end: 1, side: "new" }]), ["b", ""], "unsupported_lang:txt"),
      Makefile: reply("Makefile", "token", modified(1, "all: a", "all: b", [{ start: 5, end: 6, side: "old" }, { start: 5, end: 6, side: "new" }]), [], "unsupported_lang:(none)"),
      "lib.rs": reply(
        "lib.rs",
        "token",
        modified(1, "fn a( {}", "fn b( {}", [{ start: 3, end: 4, side: "old" }, { start: 3, end: 4, side: "new" }]),
        [],
        "ast_failed:rust",
        "a side does not parse without errors, or its tree is too large or too deep",
      ),
      "app.py": reply("app.py", "semantic", modified(1, "x = 1", "x = 10", [{ start: 5, end: 6, side: "new" }]), ["y = 2", ""]),
    };
    const changedFiles = Object.keys(diffs).map((path) => ({
      path,
      status: "modified",
      isBinary: false,
      additions: 1,
      deletions: 1,
      diff: `--- a/${path}\n+++ b/${path}\n@@ -1 +1 @@\n-old\n+new\n`,
    }));
    const status = handlers.get_workspace_status;
    const changes = handlers.get_workspace_changes;
    const diff = handlers.get_workspace_diff;
    const ours = (args) => args.sessionId === "d1-0000-4000-8000-0000semantic";
    return {
      get_workspace_status: (args) =>
        ours(args) ? { changeCount: changedFiles.length, hasPublishableWork: true, changedFiles: changedFiles.map(({ path, status }) => ({ path, status })) } : status(args),
      get_workspace_changes: (args) => (ours(args) ? { changeCount: changedFiles.length, hasPublishableWork: true, changedFiles } : changes(args)),
      get_workspace_diff: (args) => (ours(args) && args.mode === "semantic" ? diffs[args.filePath] : diff(args)),
    };
  };
})();

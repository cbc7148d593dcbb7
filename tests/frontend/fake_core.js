// A stand-in for the desktop shell's bridge, put into the page before its
// scripts: `window.__QUAVERLIN__` with invoke, and the shell's own view
// `window.__QUAVERLIN_DESKTOP__` that hands every event to each handler, answering
// the session commands from memory. It lets the session view (terminal,
// changes, timeline, git) be driven in the browser through the desktop route
// while the program's own table does not carry those commands. Errors are
// thrown as the core's "Error" record ({code, message}).
(() => {
  const everything = new Set();
  const send = (event, payload) => {
    for (const cb of [...everything]) setTimeout(() => cb(event, payload), 0);
  };
  const output = new Map();
  // Terminal output goes out as the shell sends it: base64 with the offset
  // of its first byte in the terminal's run.
  const emit = (event, payload) => {
    // The core's rows carry the state its agent's terminal last told, as
    // long as it holds the terminal.
    if (event === "session:state_changed" && typeof payload?.sessionId === "string") {
      const told = sessionOf(payload.sessionId);
      if (told) told.pty_state = payload.state;
    }
    if (event.startsWith("pty:data:")) {
      const id = event.slice("pty:data:".length);
      const before = output.get(id) ?? [];
      output.set(id, [...before, ...payload]);
      payload = { run: 1, offset: before.length, data: btoa(String.fromCharCode(...payload)) };
    }
    send(event, payload);
  };
  const bytes = (text) => Array.from(new TextEncoder().encode(text));
  const now = () => new Date().toISOString();
  const project = { id: "p1", name: "demo", path: "/work/demo", clone_url: "https://example.com/team/demo.git" };
  const state = {
    config: {
      appearance: { font: "", font_size: 13, line_height: 1.2, mono_font: "" },
      terminal: { scrollback: 10000 },
      notifications: { enabled: true },
      telemetry_enabled: false,
    },
    agents: [{ id: "a1", name: "Fake agent", agent_type: "fake-cli", executable_path: "/usr/bin/fake-agent", args: null }],
    sessions: [],
    environments: 0,
    running: new Set(),
    notes: [],
    checkpoints: [],
    writes: [],
    opened: [],
    merge: null,
    exportedRecordings: [],
    storedFiles: [],
    exportedFiles: [],
    mergeTools: [],
    // Each side taken for a conflicted file: {filePath, strategy}.
    conflictChoices: [],
    mergeToolSaved: false,
    // Each session's base update as the core last sent it, the reads of it,
    // and each blocked file opened in the merge program ({sessionId, filePath}).
    baseUpdates: {},
    baseUpdateReads: 0,
    baseMergeTools: [],
    mergeCommits: [],
    scrollbackAsked: [],
    // Each pty_write as text, and each pty_resize with whether a start was
    // pending (the core finds no terminal then and drops it).
    sent: [],
    resizes: [],
    listAsked: [],
    searchAsked: [],
    mcpServers: [],
    globalSkills: [],
    // Sessions whose start-up commands were stopped (the others' run), and
    // how often the core was asked whether they run.
    commandsStopped: new Set(),
    commandsAsked: 0,
  };
  const fail = (message, code = "invalid_operation") => Promise.reject({ code, message });
  const sessionOf = (id) => state.sessions.find((s) => s.id === id);
  // A base update's new state, kept for its reads and sent as the core sends it.
  const baseUpdate = (sessionId, phase, activity) => {
    state.baseUpdates[sessionId] = { sessionId, phase, activity };
    emit("session:base_update_state", { sessionId, phase, activity });
  };
  const diff = () =>
    state.notes.length === 0
      ? ""
      : ["--- a/notes.txt", "+++ b/notes.txt", `@@ -0,0 +1,${state.notes.length} @@`, ...state.notes.map((n) => `+${n}`)].join("\n");
  // A semantic diff (as the core sends one) of a file that gained one line.
  const added = (path, line) => ({
    path,
    aligned_lines: [{ old_line: null, new_line: { line_num: 1, content: line }, kind: "added", inline_changes: [] }],
    operations: [],
    moves: [],
    additions: 1,
    deletions: 0,
    diff_mode: "token",
  });
  const handlers = {
    list_projects: () => [project],
    // A project's change, as the core: the row read back, and "projects:updated".
    update_project: ({ id, update }) => {
      if (id !== project.id) return fail(`Project not found: ${id}`, "not_found");
      Object.assign(project, update);
      // A squash choice given is the user's from then on.
      if ("squash_on_merge_push" in update) project.squash_on_merge_push_preference_set = true;
      emit("projects:updated", project);
      return project;
    },
    // Oldest first, as the core's list; a page is `limit` rows from `offset`.
    list_sessions: ({ offset = 0, limit, query } = {}) => {
      // A search is told apart from the list's pages.
      if (query === undefined) state.listAsked.push({ offset, limit });
      else state.searchAsked.push({ query, offset, limit });
      const folded = (query ?? "").toLowerCase();
      const matching = folded
        ? state.sessions.filter((s) => [s.title, s.branch_name, s.id].some((t) => (t ?? "").toLowerCase().includes(folded)))
        : state.sessions;
      const rows = matching.slice(offset, limit === undefined ? undefined : offset + limit);
      // A test holds the answer back for `listDelay` ms to see the list while it loads.
      return state.listDelay ? new Promise((done) => setTimeout(() => done(rows), state.listDelay)) : rows;
    },
    get_session: ({ sessionId }) => sessionOf(sessionId) ?? null,
    get_portable_config: () => state.config,
    update_portable_config: ({ config, base }) => {
      state.config = config;
      state.savedBase = base;
      emit("settings:portable_config_updated", null);
      return null;
    },
    get_available_agents: () => [{ id: "fake-cli", name: "Fake agent", description: "", command: "/usr/bin/fake-agent", args: [], available: true }],
    list_agent_configs: () => state.agents,
    create_environment: ({ environment }) => ({ id: `env${++state.environments}`, project_id: environment.project_id, name: environment.name }),
    create_session: ({ request }) => {
      if (!request?.agent_config_id) return fail("param 'request': missing field `agent_config_id`");
      const s = {
        id: `s${state.sessions.length + 1}-0000-4000-8000-000000000000`,
        project_id: "p1",
        title: "quiet-river",
        branch_name: "quaverlin/quiet-river",
        base_branch: "main",
        agent_type: "fake-cli",
        agent_config_id: request.agent_config_id,
        working_directory: "/work/demo-worktree",
        domain_url: "javascript:alert(1)",
        assigned_port: 5173,
        pty_state: null,
        created_at: now(),
      };
      state.sessions.push(s);
      emit("sessions:created", s);
      return s;
    },
    pty_get_state: ({ sessionId }) => (state.running.has(sessionId) ? "idle" : null),
    pty_get_scrollback: ({ sessionId }) => output.get(sessionId) ?? [],
    // The scroll-back ends where the output so far ends; asked from a place
    // of the run, it is the part after that place.
    pty_get_scrollback_at_offset: ({ sessionId, run, since }) => {
      const all = output.get(sessionId) ?? [];
      state.scrollbackAsked.push({ run, since });
      const part = run === 1 && Number.isInteger(since) && since <= all.length;
      return {
        run: 1,
        offset: all.length,
        data: btoa(String.fromCharCode(...all.slice(part ? since : 0))),
        start: part ? since : null,
      };
    },
    // With `holdSpawn` set the start is answered once the test calls
    // `releaseSpawn()`; `spawned` lists the sizes started with.
    pty_spawn: ({ sessionId, command, cols, rows }) => {
      if (!command) return fail("param 'command': missing");
      if (!(cols > 0 && rows > 0)) return fail("param 'cols': expected a size");
      const start = () => {
        state.spawning = null;
        state.running.add(sessionId);
        // A new terminal has told no state yet.
        const started = sessionOf(sessionId);
        if (started) started.pty_state = null;
        (state.spawned ??= []).push({ sessionId, cols, rows });
        setTimeout(() => emit(`pty:data:${sessionId}`, bytes("fake agent ready\r\n")), 20);
        return "spawned";
      };
      if (!state.holdSpawn) return start();
      state.spawning = sessionId;
      state.spawnAsked = { cols, rows };
      return new Promise((done) => (state.releaseSpawn = () => done(start())));
    },
    pty_kill: ({ sessionId }) => {
      state.running.delete(sessionId);
      const killed = sessionOf(sessionId);
      if (killed) killed.pty_state = null;
      return null;
    },
    pty_resize: ({ sessionId, cols, rows }) => {
      state.resizes.push({ sessionId, cols, rows, spawning: state.spawning === sessionId });
      return null;
    },
    open_editor: (args) => {
      state.opened.push(args);
      return null;
    },
    pty_write: ({ sessionId, data: sent }) => {
      // A file's bytes come over the bridge as base64 text.
      const data = typeof sent === "string" ? Array.from(atob(sent), (c) => c.charCodeAt(0)) : sent;
      state.writes.push(...data);
      const text = new TextDecoder().decode(Uint8Array.from(data));
      state.sent.push(text);
      emit(`pty:data:${sessionId}`, bytes(text.replace(/\r/g, "\r\n")));
      if (text.includes("\r")) {
        const line = new TextDecoder().decode(Uint8Array.from(state.writes)).split("\r").filter(Boolean).pop() ?? "";
        state.writes = [];
        state.notes.push(line);
        emit("session:state_changed", { sessionId, state: "working" });
        setTimeout(() => {
          emit(`pty:data:${sessionId}`, bytes(`agent heard: ${line}\r\n`));
          emit("session:state_changed", { sessionId, state: "permission" });
          emit("session:workspace_changed", { sessionId });
        }, 30);
      }
      return null;
    },
    // With `statusFailure` the worktree's status cannot be read; `moved`
    // ({from, to}) is a file moved in the worktree, unchanged.
    get_workspace_status: () => {
      if (state.statusFailure) return fail(state.statusFailure, "git");
      const changedFiles = [
        ...(state.notes.length ? [{ path: "notes.txt", status: "added" }] : []),
        ...(state.moved ? [{ path: state.moved.to, status: "renamed", oldPath: state.moved.from }] : []),
      ];
      return { changeCount: changedFiles.length, hasPublishableWork: state.notes.length > 0, changedFiles };
    },
    get_workspace_changes: () => {
      const changedFiles = [
        ...(state.notes.length ? [{ path: "notes.txt", status: "added", isBinary: false, additions: state.notes.length, deletions: 0, diff: diff() }] : []),
        ...(state.moved ? [{ path: state.moved.to, status: "renamed", oldPath: state.moved.from, isBinary: false, additions: 0, deletions: 0, diff: "" }] : []),
      ];
      return { changeCount: changedFiles.length, hasPublishableWork: state.notes.length > 0, changedFiles };
    },
    get_workspace_diff: ({ filePath, mode }) =>
      mode === "unified"
        ? { path: filePath, diff: diff(), additions: state.notes.length, deletions: 0 }
        : {
            path: filePath,
            diff_mode: "semantic",
            additions: 1,
            deletions: 0,
            operations: [
              { kind: "move", description: "function_declaration:greet moved" },
              { kind: "rename", description: "identifier 'name' changed to 'who'" },
              { kind: "insert", description: "" },
            ],
            moves: [{ move_id: 1, hue: 210, old_line_start: 1, old_line_end: 3, new_line_start: 5, new_line_end: 7, description: "function_declaration:greet moved" }],
            aligned_lines: [
              { old_line: { line_num: 1, content: "function greet(name) {" }, new_line: null, kind: "deleted", inline_changes: [], move_id: 1 },
              { old_line: { line_num: 2, content: "  return `Hello, ${name}`;" }, new_line: null, kind: "deleted", inline_changes: [], move_id: 1 },
              { old_line: { line_num: 3, content: "}" }, new_line: null, kind: "deleted", inline_changes: [], move_id: 1 },
              { old_line: { line_num: 4, content: "function farewell() {}" }, new_line: { line_num: 1, content: "function farewell(name) {}" }, kind: "modified", inline_changes: [{ start: 18, end: 22, side: "new" }] },
              { old_line: null, new_line: { line_num: 2, content: "function greet(name) {" }, kind: "added", inline_changes: [], move_id: 1 },
              { old_line: null, new_line: { line_num: 3, content: "  return `Hello, ${name}`;" }, kind: "added", inline_changes: [], move_id: 1 },
              { old_line: null, new_line: { line_num: 4, content: "}" }, kind: "added", inline_changes: [], move_id: 1 },
              { old_line: { line_num: 5, content: "const pair = [1,2];" }, new_line: { line_num: 5, content: "const pair = [1, 2];" }, kind: "modified", inline_changes: [], layout_only: true },
            ],
          },
    list_session_checkpoints: () => state.checkpoints,
    create_session_checkpoint: ({ sessionId, title, description }) => {
      const c = {
        id: `c${state.checkpoints.length + 1}`.padEnd(40, "0"),
        session_id: sessionId,
        kind: "manual_restore_point",
        title,
        description,
        status: "complete",
        created_at: now(),
        notes: [...state.notes],
      };
      state.checkpoints.push(c);
      emit("session:checkpoint_created", { sessionId, checkpointId: c.id });
      // Its refs go to origin after the answer, as the core's deferred push does.
      setTimeout(() => emit("session:refs_push_status", { sessionId, status: "pushed" }), 50);
      // A busy core's answer can come well after its event.
      return state.checkpointReplyDelay ? new Promise((done) => setTimeout(() => done(c), state.checkpointReplyDelay)) : c;
    },
    restore_session_checkpoint: ({ sessionId, checkpointId }) => {
      const c = state.checkpoints.find((x) => x.id === checkpointId);
      if (!c) return fail(`Substrate checkpoint id must be a commit OID; got ${checkpointId}`);
      // As the core: a restore that fails once begun says so in an event
      // before its answer.
      if (state.restoreFailure) {
        const message = state.restoreFailure;
        emit("session:restore_started", { session_id: sessionId });
        emit("session:restore_failed", { session_id: sessionId, error: message });
        return new Promise((_, no) => setTimeout(() => no({ code: "invalid_operation", message }), 0));
      }
      emit("session:restore_started", { session_id: sessionId });
      state.notes = [...c.notes];
      emit("session:checkpoint_restored", { sessionId, checkpointId });
      // Ignored files in the way go to a recovery folder, and files still
      // being written while the WIP was saved are listed: the answer and the
      // end's event name both.
      const done = {};
      if (state.restoreRecoveryFolder) done.recoveryFolder = state.restoreRecoveryFolder;
      if (state.restoreStillChanging) done.stillChanging = state.restoreStillChanging;
      emit("session:restore_complete", { session_id: sessionId, ...done });
      return new Promise((answer) => setTimeout(() => answer({ status: "restored", ...done }), 0));
    },
    get_checkpoint_diff_summary: () => ({ changeCount: 1, hasPublishableWork: true, changedFiles: [{ path: "notes.txt", status: "added" }] }),
    get_checkpoint_file_diff: ({ filePath }) => ({ path: filePath, diff: diff(), additions: state.notes.length, deletions: 0 }),
    // The worktree's branch, as the core pages it: the merges committed here on top.
    git_commit_log: () => {
      const entry = (message, i) => ({
        oid: `${i}`.padStart(40, "4"),
        short_oid: `${i}`.padStart(7, "4"),
        message,
        author_name: "Test",
        author_email: "test@example.com",
        author_time: 1767000000 + i,
        parent_oids: [],
        refs: [],
      });
      const commits = [...state.mergeCommits].reverse().concat("First commit").map(entry);
      return { commits, total_count: commits.length, has_more: false };
    },
    git_commit: ({ message }) => (message ? null : fail("empty message")),
    // A merge the test leaves in the worktree: `state.merge` ({state, conflicted_files}).
    git_get_merge_state: () => state.merge ?? { state: "clean", conflicted_files: [] },
    git_launch_merge_tool: (args) => {
      state.mergeTools.push(args);
      return null;
    },
    git_resolve_conflict: ({ filePath, strategy }) => {
      if (!state.merge?.conflicted_files.includes(filePath)) return fail("No 'ours' version found for conflict", "git");
      if (strategy === "accept" && !state.mergeToolSaved) return fail(`${filePath} still holds conflict markers: settle them in the file, or take one side, then mark it resolved`, "git");
      state.merge.conflicted_files = state.merge.conflicted_files.filter((f) => f !== filePath);
      state.conflictChoices.push({ filePath, strategy });
      return null;
    },
    git_complete_merge: ({ message }) => {
      if (state.merge?.conflicted_files.length) return fail("Cannot complete merge: unresolved conflicts remain.", "git");
      state.merge = null;
      state.mergeCommits.push(message);
      return "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    },
    get_session_base_update_state: ({ sessionId }) => {
      state.baseUpdateReads++;
      return state.baseUpdates[sessionId] ?? null;
    },
    generate_squash_message: () => ({ message: "Add a greeting", generated: true }),
    // The extension lists as a test leaves them.
    list_installed_mcp_servers: () => state.mcpServers,
    list_global_skills: () => state.globalSkills,
    list_installed_skills: () => [],
    check_skills_available: () => ({ available: true, npx_path: "/usr/bin/npx" }),
    get_recording_info: () => ({ exists: true, duration_ms: 2000, file_size: 120 }),
    // The recording began a second before the first checkpoint was saved.
    get_recording_data: () =>
      bytes(
        [JSON.stringify({ version: 2, width: 60, height: 8, timestamp: state.checkpoints.length ? Date.parse(state.checkpoints[0].created_at) / 1000 - 1 : undefined }), '[0.1,"o","fake agent ready\\r\\n"]', '[1.0,"o","agent heard: add a greeting\\r\\n"]', '[2.0,"o","done\\r\\n"]'].join("\n"),
      ),
    // The project's stored files, and the desktop files they come from and go to.
    scan_copy_pattern_files: () => [],
    get_network_status: () => true,
    list_monospace_fonts: () => ["DejaVu Sans Mono", "Noto Sans Mono"],
    list_copy_pattern_file_meta: () => state.storedFiles.map(({ pattern, size, updated_at }) => ({ pattern, size, updated_at })),
    import_copy_pattern_file: ({ projectId, pattern, filePath }) => {
      if (filePath !== "/home/me/project.env") return fail("Failed to read file: No such file or directory", "internal");
      state.storedFiles = [...state.storedFiles.filter((f) => f.pattern !== pattern), { pattern, size: 12, updated_at: now() }];
      emit("project:files_synced", projectId);
      // As the core: a warning for each open worktree not written, those a test leaves in `storedFileWarnings`.
      return { warnings: state.storedFileWarnings ?? [] };
    },
    export_copy_pattern_file: ({ pattern, savePath }) => {
      if (!state.storedFiles.some((f) => f.pattern === pattern)) return fail(`No content for pattern: ${pattern}`, "not_found");
      state.exportedFiles.push({ pattern, savePath });
      return null;
    },
    delete_copy_pattern_file_cmd: ({ projectId, pattern }) => {
      state.storedFiles = state.storedFiles.filter((f) => f.pattern !== pattern);
      emit("project:files_synced", projectId);
      return null;
    },
    // A save answers, as the core, a warning for each worktree it did not reach: those a test leaves in `envFileWarnings`.
    read_env_file: () => [],
    write_env_file: ({ projectId }) => {
      emit("project:files_synced", projectId);
      return { warnings: state.envFileWarnings ?? [] };
    },
    // The desktop's disk as far as recordings go: what was exported where,
    // and one recording file to open.
    export_recording: ({ sessionId, destPath }) => {
      if (!destPath.startsWith("/")) return fail(`Failed to export recording: not an absolute path: ${destPath}`, "internal");
      state.exportedRecordings.push({ sessionId, destPath });
      return null;
    },
    // "/home/me/wide.cast" claims a terminal far wider than any screen.
    import_recording: ({ filePath }) =>
      filePath === "/home/me/other.cast"
        ? bytes([JSON.stringify({ version: 2, width: 60, height: 8 }), '[0.1,"o","recorded on another machine\\r\\n"]'].join("\n"))
        : filePath === "/home/me/wide.cast"
          ? bytes([JSON.stringify({ version: 2, width: 5000, height: 8 }), JSON.stringify([0.1, "o", "-".repeat(1200)])].join("\n"))
          : fail("Failed to read recording file: No such file or directory", "not_found"),
    get_session_logs: ({ sessionId }) => {
      setTimeout(
        () => emit("session:log", { sessionId, log: { timestamp: now(), stream: "stderr", command_name: "dev", line: "<b>warning</b>: port busy" } }),
        30,
      );
      return [{ timestamp: now(), stream: "stdout", command_name: "dev", line: "listening on 5173" }];
    },
    // As the core for a session without an address of its own: on while its
    // start-up commands run; a start and a stop send the news.
    is_session_domain_active: ({ sessionId }) => {
      state.commandsAsked++;
      return !state.commandsStopped.has(sessionId);
    },
    start_session_domain: ({ sessionId }) => {
      state.commandsStopped.delete(sessionId);
      emit("sessions:updated", { session_id: sessionId, domain_active: true, subdomain: null, domain_url: null });
      return "";
    },
    stop_session_domain: ({ sessionId }) => {
      state.commandsStopped.add(sessionId);
      emit("sessions:updated", { session_id: sessionId, domain_active: false });
      return null;
    },
    // As the core: a clear (and a new start of the environment's commands)
    // sends "session:logs_cleared" with the bare id.
    clear_session_logs: ({ sessionId }) => {
      emit("session:logs_cleared", sessionId);
      return null;
    },
    list_forge_tokens: () => [],
    // A connection in the browser: its answer is what a test leaves in
    // `connectResult`, taken once.
    open_oauth_connect: ({ forgeType }) => {
      state.oauthOpened = forgeType;
      return null;
    },
    take_pending_connect_result: () => {
      const result = state.connectResult ?? null;
      state.connectResult = null;
      return result;
    },
    start_session_base_update: ({ sessionId }) => {
      const phase = { phase: "pre-start", totalCheckpoints: state.checkpoints.length, droppedBaseCommits: 1 };
      state.baseUpdates[sessionId] = { sessionId, phase, activity: [] };
      return { phase };
    },
    run_session_base_update: ({ sessionId }) => {
      const blocked = {
        phase: "blocked",
        completed: 0,
        total: state.checkpoints.length,
        blockedCheckpointId: state.checkpoints[0]?.id ?? "",
        ownedFiles: [
          {
            path: "notes.txt",
            clean: false,
            description: "both sides added different content at the same location",
            // The core's clean proposal, and each side's change as its semantic diff.
            mergedText: "add a greeting\nfrom the base\n",
            hasProposal: true,
            baseOursDiff: added("notes.txt", "add a greeting"),
            baseTheirsDiff: added("notes.txt", "from the base"),
          },
          {
            path: "util.py",
            clean: false,
            description: "both sides changed the same lines",
            mergedText: "<<<<<<< ours\nx = 1\n||||||| base\nx = 0\n=======\nx = 2\n>>>>>>> theirs\n",
            baseOursDiff: added("util.py", "x = 1"),
            baseTheirsDiff: added("util.py", "x = 2"),
          },
        ],
      };
      baseUpdate(sessionId, blocked, [{ elapsedMs: 12, kind: "blocked", summary: "Stopped at Greeting added", checkpointId: null }]);
      return null;
    },
    // The merge program stays open on the blocked file until the test calls
    // `closeMergeTool()`; the core then keeps what it saved, notes it in the
    // run's activity and answers. A test sets `baseMergeToolFailure` to the
    // core's refusal.
    launch_session_base_update_merge_tool: ({ sessionId, filePath }) => {
      state.baseMergeTools.push({ sessionId, filePath });
      if (state.baseMergeToolFailure) return fail(state.baseMergeToolFailure);
      return new Promise((done) => {
        state.closeMergeTool = () => {
          const { phase, activity } = state.baseUpdates[sessionId];
          baseUpdate(sessionId, phase, [...activity, { elapsedMs: 40, kind: "auto", summary: `Hand-merged ${filePath}`, checkpointId: filePath }]);
          done(null);
        };
      });
    },
    resume_session_base_update: ({ payload }) => {
      if (!payload?.resolutions?.length) return fail("param 'payload': missing field `resolutions`");
      state.resolutions = payload.resolutions;
      state.keptMarkers = payload.keepConflictMarkers ?? [];
      state.resumedFor = payload.checkpointId ?? null;
      baseUpdate(payload.sessionId, { phase: "completed", completed: state.checkpoints.length, durationMs: 1500 }, []);
      return null;
    },
    cancel_session_base_update: ({ sessionId }) => {
      baseUpdate(sessionId, { phase: "cancelled", reason: "Cancelled by the user" }, []);
      return null;
    },
    // The Base pane renews a run's claim while it runs or waits for the user.
    renew_session_base_update_lease: () => null,
    check_session_deletion_safety: ({ sessionId }) => ({
      has_uncommitted_changes: state.notes.length > 0,
      uncommitted_file_count: state.notes.length ? 1 : 0,
      is_merged: false,
      branch_name: sessionOf(sessionId)?.branch_name ?? null,
      base_branch: "main",
      has_remote_branch: Boolean(sessionOf(sessionId)?.branch_name),
      has_open_pr: false,
      pr_number: null,
      other_devices_attached: false,
      is_protected_branch: false,
    }),
    // As the core: the session leaves the registry (and so the list), and its row is marked closed.
    close_session: ({ sessionId }) => {
      if (!sessionOf(sessionId)) return fail(`Session not found: ${sessionId}`, "not_found");
      state.sessions = state.sessions.filter((s) => s.id !== sessionId);
      state.running.delete(sessionId);
      emit("sessions:updated", { session_id: sessionId, status: "closed" });
      return null;
    },
    // Origin keeps the branch: the deletion here succeeds and says so.
    delete_session: ({ sessionId, deleteRemoteBranch }) => {
      const branch = sessionOf(sessionId)?.branch_name;
      state.sessions = state.sessions.filter((s) => s.id !== sessionId);
      state.running.delete(sessionId);
      emit("sessions:deleted", { session_id: sessionId });
      const kept = deleteRemoteBranch && branch ? [`The branch '${branch}' was not deleted on origin: hook declined`] : [];
      return { warnings: kept };
    },
    publish_session_branch: () => fail("Publishing needs a remote branch the session may push to", "forge"),
    "plugin:app|version": () => "0.4.1",
    // A test sets `updateFailure` to the updater's message.
    install_update: () => (state.updateFailure ? Promise.reject(state.updateFailure) : ((state.updateInstalled = true), null)),
    "plugin:process|restart": () => {
      state.restarted = true;
      return null;
    },
  };
  // Further commands from a test's own stand-in, put into the page before
  // this one; it may wrap the ones here.
  Object.assign(handlers, window.__fakeCoreExtensions?.({ emit, fail, state, project, handlers }) ?? {});
  const invoke = (cmd, args = {}) => {
    const body = handlers[cmd];
    if (!body) return Promise.reject(`Command ${cmd} not found`);
    // The desktop's table reads each argument by its camelCase key only: a
    // snake_case one is never seen there, whatever the web remote accepts.
    const misspelt = Object.keys(args).find((key) => key.includes("_"));
    if (misspelt) return Promise.reject({ code: "invalid_args", message: `${cmd}: the desktop reads no key ${misspelt}` });
    try {
      return Promise.resolve(body(args));
    } catch (e) {
      return Promise.reject({ code: "internal", message: String(e) });
    }
  };
  const listenAll = (handler) => {
    everything.add(handler);
    return () => everything.delete(handler);
  };
  Object.defineProperty(window, "__QUAVERLIN__", { value: Object.freeze({ invoke }), writable: false });
  Object.defineProperty(window, "__QUAVERLIN_DESKTOP__", { value: Object.freeze({ invoke, listen: listenAll }), writable: false });
  window.__fakeCore = state;
  // Events as the core sends them, for a test to raise.
  state.emit = emit;
  // Adds `text` to a terminal's output but sends only its second half, as a
  // page that fell behind finds a hole.
  state.skip = (sessionId, text) => {
    const bytes = Array.from(new TextEncoder().encode(text));
    const before = output.get(sessionId) ?? [];
    output.set(sessionId, [...before, ...bytes]);
    const half = Math.floor(bytes.length / 2);
    const payload = { run: 1, offset: before.length + half, data: btoa(String.fromCharCode(...bytes.slice(half))) };
    send(`pty:data:${sessionId}`, payload);
  };
  // Sends the newest `count` bytes of a terminal again at their own offset,
  // as an event that crossed a scroll-back answer already holding them.
  state.resend = (sessionId, count) => {
    const all = output.get(sessionId) ?? [];
    const from = Math.max(0, all.length - count);
    const payload = { run: 1, offset: from, data: btoa(String.fromCharCode(...all.slice(from))) };
    send(`pty:data:${sessionId}`, payload);
  };
})();

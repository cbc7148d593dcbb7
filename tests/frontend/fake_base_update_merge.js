// Commands for the desktop-route stand-in (fake_core.js) around a base
// update that stops on four files, as the core sends them: a README whose
// heading underline looks like a marker, with a clean proposal; a file the
// session moved and the base deleted, which holds bytes but no merge; a CRLF
// file with its conflict blocks; a file that is not UTF-8. The session's
// checkpoint graph has the stop and one line's tip behind the new base, which
// can be dropped once no update waits (as the core, a drop is refused while
// one does). The session's side of the CRLF file is too large to diff
// against the base. Each call is in `window.__fakeBaseUpdateMerge.calls`.
(() => {
  const blockedId = "c".repeat(40);
  const behindId = "e".repeat(40);
  const newBase = "a".repeat(40);
  const fake = { calls: [], behind: [behindId], blocked: false };
  window.__fakeBaseUpdateMerge = fake;
  const added = (path, line) => ({
    path,
    aligned_lines: [{ old_line: null, new_line: { line_num: 1, content: line }, kind: "added", inline_changes: [] }],
    operations: [],
    moves: [],
    additions: 1,
    deletions: 0,
    diff_mode: "token",
  });
  const guide = Array.from({ length: 5 }, (_, i) => `line ${i + 1}\n`).join("");
  const files = [
    {
      path: "README.md",
      clean: false,
      description: "semantic three-way merge: 1 suggested hunks",
      baseText: "Intro\n=======\nhello\n",
      oursText: "Intro\n=======\nhello\nsession line\n",
      theirsText: "Intro\n=======\nhello\nupstream line\n",
      mergedText: "Intro\n=======\nhello\nsession line\nupstream line\n",
      hasProposal: true,
    },
    {
      path: "manual.txt",
      clean: false,
      description: "guide.txt was moved to manual.txt in the session and deleted on the new base; keep one",
      baseText: guide,
      oursText: guide,
      theirsText: null,
      mergedText: guide,
    },
    {
      path: "win.txt",
      clean: false,
      description: "semantic three-way merge: 1 manual hunks remain",
      baseText: "a\r\nb\r\n",
      oursText: "a\r\nc\r\n",
      theirsText: "a\r\nd\r\n",
      mergedText: "a\r\n<<<<<<< ours\r\nc\r\n||||||| base\r\nb\r\n=======\r\nd\r\n>>>>>>> theirs\r\n",
    },
    {
      path: "messages.properties",
      clean: false,
      description: "both sides changed the file; its content is not UTF-8 text",
      baseText: "caf\uFFFD\nmenu\n",
      oursText: "caf\uFFFD\nmenu du jour\n",
      theirsText: "caf\uFFFD\nla carte\n",
      mergedText: null,
      notUtf8: true,
    },
  ];
  window.__fakeCoreExtensions = ({ emit, fail, state }) => {
    const record = (name, args) => fake.calls.push({ name, args });
    const tell = (sessionId, phase) => {
      state.baseUpdates[sessionId] = { sessionId, phase, activity: [] };
      emit("session:base_update_state", { sessionId, phase, activity: [] });
    };
    return {
      start_session_base_update: ({ sessionId }) => {
        const phase = { phase: "pre-start", totalCheckpoints: 1, oldBaseOid: "b".repeat(40), newBaseOid: newBase };
        state.baseUpdates[sessionId] = { sessionId, phase, activity: [] };
        return { phase };
      },
      run_session_base_update: ({ sessionId }) => {
        fake.blocked = true;
        tell(sessionId, { phase: "blocked", completed: 0, total: 1, blockedCheckpointId: blockedId, ownedFiles: files });
        return null;
      },
      resume_session_base_update: ({ payload }) => {
        record("resume_session_base_update", payload);
        fake.blocked = false;
        tell(payload.sessionId, { phase: "completed", completed: 1, durationMs: 900 });
        return null;
      },
      get_session_dag_merge_state: (args) => {
        record("get_session_dag_merge_state", args);
        const nodes = [
          ...(fake.blocked ? [{ checkpointId: blockedId, isTip: true, ownedFiles: files, clean: false, behindBase: false }] : []),
          ...fake.behind.map((checkpointId) => ({ checkpointId, isTip: true, ownedFiles: [], clean: false, behindBase: true })),
        ];
        if (!nodes.length) return null;
        return { sessionId: args.sessionId, oldBaseOid: "b".repeat(40), newBaseOid: newBase, automation: "full", nodes };
      },
      drop_checkpoint_with_cascade: (args) => {
        record("drop_checkpoint_with_cascade", args);
        if (fake.blocked) {
          return fail(`This session is in the middle of a base update (blocked on commit ${blockedId}). Cancel or finish the base update before dropping checkpoints.`);
        }
        fake.behind = fake.behind.filter((id) => id !== args.checkpointId);
        emit("session:checkpoints_dropped", { sessionId: args.sessionId, rootCheckpointId: args.checkpointId, droppedCheckpointIds: [args.checkpointId] });
        return { droppedCheckpointIds: [args.checkpointId], newCurrentCheckpointId: null, warnings: [] };
      },
      get_session_base_merge_file_diffs: (args) => {
        record("get_session_base_merge_file_diffs", args);
        // The session grew win.txt past what a diff shows.
        if (args.path === "win.txt") {
          const MiB = 1024 * 1024;
          return {
            path: args.path,
            baseOursDiff: { isTooLarge: true, filePath: args.path, oldSize: 6, newSize: 20 * MiB, sizeLimit: 16 * MiB },
            baseTheirsDiff: added(args.path, "d"),
          };
        }
        if (args.path !== "README.md") return null;
        return { path: args.path, baseOursDiff: added(args.path, "session line"), baseTheirsDiff: added(args.path, "upstream line") };
      },
    };
  };
})();

// A timeline with two lines for the desktop-route stand-in (fake_core.js):
// "Base", then "Other line" and "This line" (current) both on it. Preparing
// the merge of "Other line" conflicts in a.txt (marked) and in logo.png (a
// binary file, nothing to mark); saving it is refused, in the core's words,
// while logo.png has no side chosen and while the markers are unsettled,
// unless they are kept. The calls to save, to choose a side and to abandon
// the merge are in `window.__fakeMerge`.
(() => {
  const fake = { saves: [], choices: [], abandons: [] };
  window.__fakeMerge = fake;
  window.__fakeCoreExtensions = ({ emit, fail, state }) => {
    const at = (n) => `m${n}`.padEnd(40, "0");
    const row = (sessionId, n, title, parent, extra = {}) => ({
      id: at(n),
      session_id: sessionId,
      kind: "manual_restore_point",
      title,
      status: "complete",
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
      parent_checkpoint_id: parent,
      notes: [],
      ...extra,
    });
    let current = at(3);
    let unmarked = [];
    const preview = (sourceCheckpointId) => ({
      sourceCheckpointId,
      targetCheckpointId: current,
      lcaCheckpointId: at(1),
      cleanPaths: ["b.txt"],
      conflictPaths: ["a.txt", "logo.png"],
      unmarkedConflicts: unmarked,
      captureCheckpointId: at(9),
      resumed: false,
    });
    return {
      list_session_checkpoints: ({ sessionId }) => {
        if (state.checkpoints.length === 0) {
          state.checkpoints.push(row(sessionId, 1, "Base", null), row(sessionId, 2, "Other line", at(1)), row(sessionId, 3, "This line", at(1)));
        }
        return state.checkpoints;
      },
      get_session_transactional_state: () => ({ current_checkpoint_id: current }),
      prepare_session_merge: ({ sourceCheckpointId }) => {
        unmarked = [{ path: "logo.png", description: "a binary file changed on both sides", sourceTakeable: true, chosen: null }];
        return preview(sourceCheckpointId);
      },
      choose_session_merge_side: (args) => {
        fake.choices.push(args);
        unmarked = unmarked.map((c) => (c.path === args.filePath ? { ...c, chosen: args.side } : c));
        return preview(at(2));
      },
      abandon_session_merge: (args) => {
        fake.abandons.push(args);
        unmarked = [];
        return true;
      },
      create_session_merge_checkpoint: (args) => {
        fake.saves.push(args);
        if (unmarked.some((c) => !c.chosen)) {
          return fail("These files conflict with no conflict markers to settle: logo.png. Take the workspace's or the merged checkpoint's version of each, then save the merge again.");
        }
        if (!args.keepConflictMarkers) {
          return fail("These files still hold conflict markers: a.txt. Settle them in the session's worktree, then save the merge again.");
        }
        const merged = row(args.sessionId, 4, args.title, current, { kind: "merge", merged_from_checkpoint_id: args.sourceCheckpointId });
        state.checkpoints.push(merged);
        current = merged.id;
        emit("session:checkpoint_created", { sessionId: args.sessionId, checkpointId: merged.id, kind: "merge" });
        return merged;
      },
    };
  };
})();

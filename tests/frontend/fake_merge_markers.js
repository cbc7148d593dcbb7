// A timeline with two lines for the desktop-route stand-in (fake_core.js):
// "Base", then "Other line" and "This line" (current) both on it. Preparing
// the merge of "Other line" conflicts in a.txt; saving it is refused while
// the markers are unsettled, in the core's words, unless they are kept. The
// calls to save are in `window.__fakeMerge.saves`.
(() => {
  const fake = { saves: [] };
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
    return {
      list_session_checkpoints: ({ sessionId }) => {
        if (state.checkpoints.length === 0) {
          state.checkpoints.push(row(sessionId, 1, "Base", null), row(sessionId, 2, "Other line", at(1)), row(sessionId, 3, "This line", at(1)));
        }
        return state.checkpoints;
      },
      get_session_transactional_state: () => ({ current_checkpoint_id: current }),
      prepare_session_merge: ({ sourceCheckpointId }) => ({
        sourceCheckpointId,
        targetCheckpointId: current,
        lcaCheckpointId: at(1),
        cleanPaths: ["b.txt"],
        conflictPaths: ["a.txt"],
      }),
      create_session_merge_checkpoint: (args) => {
        fake.saves.push(args);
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

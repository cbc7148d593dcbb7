// Commands for the desktop-route stand-in (fake_core.js) around three ways
// out of a stuck session. Origin's branch holds commits that cannot be
// imported (a merge from the forge's "Update branch") until they are
// discarded, and a publish is refused until then in the core's words. A base
// update's claim is renewed, or refused while `renewFailure` is set. Failed
// init commands run again, their first line sent before the answer, as the
// core's background run can. Each call is in `window.__fakeWaysOut.calls`;
// a test sets `outside` (the commits on origin), `discardFailure`,
// `pushAtDiscard`, `renewFailure` and `retryFailure`.
(() => {
  const commit = (n, title, isMerge = false) => ({ oid: `${n}`.repeat(40), title, authorName: "octocat", isMerge });
  const fake = {
    calls: [],
    outside: [commit(7, "Merge branch 'main' into quaverlin/quiet-river", true), commit(8, "Fix the typo the reviewer found")],
    commit,
  };
  window.__fakeWaysOut = fake;
  window.__fakeCoreExtensions = ({ emit, fail }) => {
    const record = (name, args) => fake.calls.push({ name, args });
    const branchState = () => ({
      hasExternalCommits: fake.outside.length > 0,
      branchName: "quaverlin/quiet-river",
      commitCount: fake.outside.length,
      remoteTip: fake.outside[fake.outside.length - 1]?.oid ?? null,
      // A copy, as the bridge sends JSON: what the page holds is not the origin.
      commits: fake.outside.map((c) => ({ ...c })),
      importable: false,
      importBlockReason: `commit ${fake.outside[0]?.oid.slice(0, 8)} is a merge commit, which Quaverlin cannot import safely`,
      firstMergeOid: fake.outside[0]?.oid ?? null,
    });
    return {
      get_session_transactional_state: () => ({ current_checkpoint_id: "c1".padEnd(40, "0") }),
      publish_session_branch: (args) => {
        record("publish_session_branch", args);
        if (fake.outside.length) {
          return fail("The branch 'quaverlin/quiet-river' on origin holds commits made outside this session: import them into the session (or discard them), then try again.", "git");
        }
        return { pushedOid: args.targetCheckpointId };
      },
      get_session_external_branch_state: (args) => {
        record("get_session_external_branch_state", args);
        return branchState();
      },
      // As the core: a tip named that origin's branch is no longer at is
      // refused, never forced over. `pushAtDiscard` lands on origin just
      // before the discard reads it.
      discard_session_external_commits: (args) => {
        record("discard_session_external_commits", args);
        if (fake.pushAtDiscard) fake.outside.push(fake.pushAtDiscard);
        fake.pushAtDiscard = null;
        if (fake.discardFailure) return fail(fake.discardFailure);
        const tip = fake.outside[fake.outside.length - 1]?.oid;
        if (args.expectedTip !== undefined && tip !== undefined && args.expectedTip !== tip) {
          return fail("The branch got new commits since they were shown: look again.", "invalid_operation");
        }
        const any = fake.outside.length > 0;
        fake.outside = [];
        return any;
      },
      renew_session_base_update_lease: (args) => {
        record("renew_session_base_update_lease", args);
        return fake.renewFailure ? fail(fake.renewFailure) : null;
      },
      retry_init_commands: ({ sessionId, ...rest }) => {
        record("retry_init_commands", { sessionId, ...rest });
        if (fake.retryFailure) return fail(fake.retryFailure, "not_found");
        emit("session:log", { sessionId, log: { timestamp: new Date().toISOString(), stream: "stdout", command_name: "install", line: "added 12 packages" } });
        return new Promise((done) => setTimeout(() => done(null), 50));
      },
    };
  };
})();

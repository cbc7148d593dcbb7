// The state of joined shared sessions for the desktop-route stand-in, over
// fake_guest_joins.js: what the guest's core keeps of the host's messages,
// per local id: `logs` (the log lines), `history` (the terminal history
// lines) and `status` (the git status, null until the host sent one).
// `window.__fakeGuestState` lets the test play the host's side; the reads
// are counted in `reads`.
(() => {
  const fake = { logs: new Map(), history: new Map(), status: new Map(), reads: [] };
  window.__fakeGuestState = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const extended = before?.(context) ?? {};
    const read = (name, map, empty) => ({ localId }) => {
      fake.reads.push({ name, localId });
      return map.get(localId) ?? empty;
    };
    return {
      ...extended,
      get_shared_session_logs: read("get_shared_session_logs", fake.logs, []),
      get_shared_terminal_history: read("get_shared_terminal_history", fake.history, []),
      get_shared_git_status: read("get_shared_git_status", fake.status, null),
    };
  };
})();

// What a page that loses its connection finds again, for the desktop-route
// stand-in (fake_core.js) behind fake_web_route.js: a session's log as the
// test leaves it in `window.__fakeReconnect.logs` (read as it stands, with
// no line sent after), and terminals the test marks as ended in `exited`
// (the core keeps an ended terminal until it is let go of or started again).
// The session list answers the rows as they stand when it is run, so an
// answer held back says what was so when it was asked.
// Loaded after the other stand-ins' extensions, it keeps theirs.
(() => {
  const fake = { logs: [], exited: new Set() };
  window.__fakeReconnect = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { handlers } = context;
    const { pty_get_state: stateOf, pty_spawn: spawn, pty_kill: kill, list_sessions: list } = handlers;
    return {
      ...(before?.(context) ?? {}),
      list_sessions: (args) => Promise.resolve(list(args)).then((rows) => rows.map((row) => ({ ...row }))),
      get_session_logs: () => fake.logs.map((line) => ({ ...line })),
      pty_get_state: (args) => (fake.exited.has(args.sessionId) ? "exited" : stateOf(args)),
      pty_kill: (args) => {
        fake.exited.delete(args.sessionId);
        return kill(args);
      },
      pty_spawn: (args) => {
        fake.exited.delete(args.sessionId);
        return spawn(args);
      },
    };
  };
})();

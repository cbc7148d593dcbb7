// Terminal histories for the desktop-route stand-in (fake_core.js): two
// sessions there from the start, the session's shell, and the history
// commands answered as the core answers them. The histories and every
// append are kept in the page's sessionStorage, as the core keeps them on
// disk: after a reload (the program started again) no terminal runs and no
// output is held, but the histories are there. `window.__fakeHistory`:
// `appends` ({sessionId, lines} of each pty_append_history), `reads` (the
// ids pty_get_history was asked for), `statusAsks` (how often the web
// remote's status was asked).
(() => {
  const kept = (key, fallback) => JSON.parse(sessionStorage.getItem(key) ?? "null") ?? fallback;
  const keep = (key, value) => sessionStorage.setItem(key, JSON.stringify(value));
  const fake = { appends: kept("fake-history-appends", []), reads: [], statusAsks: 0 };
  const histories = kept("fake-history-lines", {});
  window.__fakeHistory = fake;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { state } = context;
    const session = (id, title) => ({
      id,
      project_id: "p1",
      title,
      branch_name: `quaverlin/${title}`,
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: `/work/demo-${title}`,
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    state.sessions.push(session("h1-0000-4000-8000-000000000000", "long-story"), session("h2-0000-4000-8000-000000000000", "other-work"));
    return {
      ...(before?.(context) ?? {}),
      get_login_shell: () => "/bin/sh",
      pty_append_history: ({ sessionId, lines }) => {
        fake.appends.push({ sessionId, lines });
        (histories[sessionId] ??= []).push(...lines);
        keep("fake-history-appends", fake.appends);
        keep("fake-history-lines", histories);
        return null;
      },
      // Asked on the web remote's route only: a server with TLS is the
      // desktop program's, whose window keeps the history; without, the
      // headless program's own ("fake-remote-tls" is "0").
      get_web_remote_status: () => {
        fake.statusAsks++;
        return { running: true, port: 8443, tls: sessionStorage.getItem("fake-remote-tls") !== "0", ca_fingerprint: null, uncovered_names: [] };
      },
      pty_get_history: ({ sessionId }) => {
        fake.reads.push(sessionId);
        return histories[sessionId] ?? [];
      },
    };
  };
})();

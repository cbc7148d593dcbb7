// Recording keyframes for the desktop-route stand-in (fake_core.js): a
// session there from the start, its shell, every start and every keyframe
// kept as the core was asked for them, and a recording that holds a keyframe
// between its outputs. `window.__fakeKeyframes`: `spawns` (the arguments of
// each pty_spawn), `keyframes` ({sessionId, data} of each
// write_recording_keyframe).
(() => {
  const fake = { spawns: [], keyframes: [] };
  window.__fakeKeyframes = fake;
  const base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const { state, handlers } = context;
    state.sessions.push({
      id: "k1-0000-4000-8000-000000000000",
      project_id: "p1",
      title: "long-run",
      branch_name: "quaverlin/long-run",
      base_branch: "main",
      agent_type: "fake-cli",
      agent_config_id: "a1",
      working_directory: "/work/demo-long-run",
      pty_state: null,
      created_at: "2026-01-01T00:00:00Z",
    });
    const spawn = handlers.pty_spawn;
    // Output, a keyframe of a screen that shows none of it, then more
    // output: a player that seeks from the keyframe shows the keyframe's
    // screen (cleared, at the size it was taken) and what followed it.
    const tape = [
      JSON.stringify({ version: 2, width: 60, height: 8 }),
      JSON.stringify([0.1, "o", base64("before the keyframe\r\n")]),
      JSON.stringify([1.0, "r", JSON.stringify({ cols: 50, rows: 6 })]),
      JSON.stringify([2.0, "k", base64("\x1b[0m\x1b[H\x1b[2J\x1b[1;1Hthe screen of the keyframe")]),
      JSON.stringify([3.0, "o", base64("\r\nafter the keyframe\r\n")]),
      JSON.stringify([4.0, "o", base64("the end\r\n")]),
    ].join("\n");
    return {
      ...(before?.(context) ?? {}),
      get_login_shell: () => "/bin/bash",
      pty_spawn: (args) => {
        fake.spawns.push(args);
        return spawn(args);
      },
      write_recording_keyframe: ({ sessionId, data }) => {
        fake.keyframes.push({ sessionId, data });
        return null;
      },
      get_recording_info: () => ({ exists: true, duration_ms: 4000, file_size: tape.length }),
      get_recording_data: () => Array.from(new TextEncoder().encode(tape)),
    };
  };
})();

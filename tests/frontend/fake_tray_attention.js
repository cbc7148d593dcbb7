// The desktop-route stand-in (fake_core.js) with three sessions of "demo"
// ("first", "second", "third") whose agents sit idle at first. Each state
// given to the tray is kept in `state.trayStates` (the notifications and the
// window's visibility are fake_notifications.js's).
(() => {
  window.__fakeCoreExtensions = ({ state, project }) => {
    const session = (n, title) => ({
      id: `s${n}-0000-4000-8000-0000000tray0`, project_id: project.id, title, branch_name: `quaverlin/${title}`, base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: `/work/demo-${title}`, status: "ready", pty_state: "idle",
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
    });
    state.sessions.push(session(1, "first"), session(2, "second"), session(3, "third"));
    state.trayStates = [];
    return {
      update_tray_state: ({ state: shown }) => {
        state.trayStates.push(shown);
        return null;
      },
    };
  };
})();

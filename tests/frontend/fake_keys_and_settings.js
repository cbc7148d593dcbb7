// Commands for the desktop-route stand-in (fake_core.js) behind the settings
// the window acts on itself: a whole `keybindings` section as the core serves
// it (git_push on "p", the palette's key), the notification switches off, a
// preferred shell and a diff font. Two sessions of "demo" ("alpha", with a
// checkpoint, and "beta"). `window.__keysAndSettings` notes each publish asked
// (`published`), each command a terminal was started with (`spawned`) and how
// often the settings were read (`configReads`); the notifications and the
// window's visibility are fake_notifications.js's.
(() => {
  const fake = { published: [], spawned: [], configReads: 0 };
  window.__keysAndSettings = fake;
  window.__fakeCoreExtensions = ({ state, project, handlers }) => {
    const session = (n, title) => ({
      id: `s${n}-0000-4000-8000-000000keys00`, project_id: project.id, title, branch_name: `quaverlin/${title}`, base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: `/work/demo-${title}`, pty_state: null,
      created_at: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
    });
    state.sessions.push(session(1, "alpha"), session(2, "beta"));
    state.checkpoints.push({ id: "c1".padEnd(40, "0"), session_id: state.sessions[0].id, kind: "manual_restore_point", title: "First", status: "complete", created_at: new Date().toISOString(), notes: [] });
    state.config = {
      ...state.config,
      appearance: { ...state.config.appearance, preferred_shell: "/bin/zsh", diff_font: { font: "", font_size: 16, font_weight: 400, line_height: 1.5 }, terminal_font: { font: "", font_size: 12, font_weight: 500, line_height: 1.2 } },
      notifications: { enabled: false, on_task_complete: true, on_permission_needed: true },
      keybindings: {
        modifier_key: "", prev_change: ",", next_change: ".", visual_mode: "v", escape: "Escape",
        up: ["ArrowUp", "k"], down: ["ArrowDown", "j"], left: ["ArrowLeft", "h"], right: ["ArrowRight", "l"], yank: [" ", "y"],
        chat_scroll_up: "k", chat_scroll_down: "j", new_session: "s", new_checkpoint: "k", inject_context: "i",
        wm_new_shell: "`", wm_cycle_layout: "\\", wm_focus_prev: "[", wm_focus_next: "]", wm_swap_master: "Enter",
        wm_scroll_left: "h", wm_scroll_right: "l", wm_focus_mod: "mod", wm_resize_mod: "mod+shift", wm_swap_mod: "mod+alt",
        wm_dir_left: "h", wm_dir_right: "l", wm_dir_up: "k", wm_dir_down: "j", git_push: "p", git_integrate: "m", git_update: "u",
      },
    };
    const { publish_session_branch: publish, pty_spawn: spawn } = handlers;
    return {
      get_portable_config: () => {
        fake.configReads++;
        return state.config;
      },
      publish_session_branch: (args) => {
        fake.published.push(args);
        return publish(args);
      },
      pty_spawn: (args) => {
        fake.spawned.push(args.command);
        return spawn(args);
      },
      get_login_shell: () => "/bin/bash",
    };
  };
})();

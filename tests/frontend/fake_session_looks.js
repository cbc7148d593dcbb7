// The session view's looks for the desktop-route stand-in (fake_core.js): a
// whole `appearance` section as the core serves it (no `window_gap`, as the
// file leaves it out until one is set), the agents' font apart from the
// shell's, and one session of "demo" ("looks"). `window.__sessionLooks`
// counts the reads of the settings (`configReads`) and measures the view as
// the user sees it (`measure`).
(() => {
  const rect = (selector) => document.querySelector(selector)?.getBoundingClientRect() ?? null;
  const measure = {
    // The font of a terminal's rows: "agent" or "shell".
    font: (which) => {
      const box = which === "shell" ? '[data-testid="shell-terminal"]' : ".centre-terminal:not([data-testid])";
      const rows = document.querySelector(`.session-centre ${box} .xterm-rows`);
      if (!rows) return null;
      const style = getComputedStyle(rows);
      return { family: style.fontFamily, size: style.fontSize };
    },
    // The room between the terminal and the panes as the layout places
    // them; in the sliding layout, between the panes and the view's edges.
    gap: (mode) => {
      const centre = rect(".session-centre");
      const panes = rect(".session-panes");
      const body = rect(".session-body");
      if (!centre || !panes || !body) return null;
      if (mode === "vtile") return panes.top - centre.bottom;
      if (mode === "slide") return [panes.top - body.top, body.right - panes.right, body.bottom - panes.bottom];
      return panes.left - centre.right;
    },
    // The status bar's hints, and whether it lies at the foot of the view.
    bar: () => {
      const bar = document.querySelector('[data-testid="wm-status-bar"]');
      if (!bar) return null;
      const view = rect('[data-testid="session-view"]');
      const box = bar.getBoundingClientRect();
      return { text: bar.textContent, atFoot: box.height > 0 && Math.abs(view.bottom - box.bottom) < 1 };
    },
  };
  const fake = { configReads: 0, measure };
  window.__sessionLooks = fake;
  window.__fakeCoreExtensions = ({ state, project }) => {
    state.sessions.push({
      id: "l1-0000-4000-8000-000000looks0", project_id: project.id, title: "looks", branch_name: "quaverlin/looks", base_branch: "main",
      agent_type: "fake-cli", agent_config_id: "a1", working_directory: "/work/demo-looks", pty_state: null, created_at: "2026-01-01T00:00:00Z",
    });
    const font = (family, size, weight = 400, line = 1.5) => ({ font: family, font_size: size, font_weight: weight, line_height: line });
    state.config = {
      ...state.config,
      appearance: {
        mono_font: "", code_font_size: 12, code_font_weight: 400, code_line_height: 1.5,
        agent_font: font("Noto Sans Mono", 17), terminal_font: font("DejaVu Sans Mono", 11), diff_font: font("", 12),
        wm_status_bar: true, tray_enabled: true, tray_icon_style: "color", close_to_tray: false,
        show_minimize_button: false, show_maximize_button: false, theme_id: "quaverlin-dark",
        theme_registry_url: "https://open-vsx.org", installed_themes: [],
      },
    };
    return {
      get_portable_config: () => {
        fake.configReads++;
        return state.config;
      },
      get_login_shell: () => "/bin/sh",
    };
  };
})();

// Commands for the desktop-route stand-in (fake_core.js) behind the window's
// zoom, the preferred shell and a repository's git identity: the application
// settings in memory ("ui_zoom" stored as 1.25 at start), `set_ui_zoom` as the
// shell answers it (the factor kept within 0.75 to 3.0), a settings file whose
// appearance names no preferred shell, and the demo project's repository with
// no identity of its own. `window.__zoomAndIdentity` notes each zoom applied
// (`zooms`), each application setting written (`written`) and each identity
// set (`identities`).
(() => {
  const fake = { zooms: [], written: [], identities: [], settings: { ui_zoom: "1.25" }, identity: { name: null, email: null } };
  window.__zoomAndIdentity = fake;
  window.__fakeCoreExtensions = ({ state }) => {
    state.config = { ...state.config, repositories: { clone_directory: "/home/me/code" } };
    return {
      get_app_setting: ({ key }) => fake.settings[key] ?? null,
      set_app_setting: ({ key, value }) => {
        fake.written.push({ key, value });
        fake.settings[key] = value;
        return null;
      },
      set_ui_zoom: ({ zoom }) => {
        const applied = Math.min(3, Math.max(0.75, Number.isFinite(zoom) ? zoom : 1));
        fake.zooms.push(applied);
        return applied;
      },
      get_login_shell: () => "/bin/bash",
      git_get_user_config: ({ path }) => (path === "/work/demo" ? { ...fake.identity } : Promise.reject({ code: "git", message: `not a project: ${path}` })),
      git_set_user_config: ({ path, name, email }) => {
        fake.identities.push({ path, name, email });
        fake.identity = { name: name ?? null, email: email ?? null };
        return null;
      },
    };
  };
})();

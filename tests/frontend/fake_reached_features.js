// Commands for the desktop-route stand-in (fake_core.js) behind five views:
// a pull request's review session, theme extensions from a registry (search,
// install, each theme file), recording files opened from the desktop's menu
// (fake_core.js plays those), a session's bug hunt, and the local domains'
// status on a machine not set up for them. The project lives on a forge.
// Each call is in `window.__fakeReached.calls`; a test sets `reviewFailure`
// and `promoteFailures` (bug id -> the tracker's words).
(() => {
  const fake = { calls: [], bugs: [], promoteFailures: {}, run: null };
  window.__fakeReached = fake;
  const extension = { extension_id: "acme.night-owl", name: "night-owl", namespace: "acme" };
  const contributed = [
    { label: "Night Owl", theme_type: "dark", path: "./themes/night-owl.json" },
    { label: "Light Owl", theme_type: "light", path: "./themes/light-owl.json" },
  ];
  // The theme files as the core reads them: colours, with a value that is no
  // colour (a file from a registry may hold anything).
  const files = {
    "acme.night-owl/Night-Owl": {
      type: "dark",
      colors: { "editor.background": "#011627", "editor.foreground": "#d6deeb", "terminal.background": "#010e1a", "button.background": "#7e57c2" },
      tokenColors: [{ scope: ["keyword", "storage.type"], settings: { foreground: "#c792ea" } }],
    },
    "acme.night-owl/Light-Owl": {
      type: "light",
      colors: { "editor.background": "#fbfbfb", "editor.foreground": "#403f53", "sideBar.background": "red; } body { display: none" },
      tokenColors: [{ scope: "string, string.quoted", settings: { foreground: "#c96765" } }],
    },
  };
  window.__fakeCoreExtensions = ({ emit, fail, state, project }) => {
    const record = (name, args) => fake.calls.push({ name, args });
    project.clone_url = "https://github.com/team/demo.git";
    const detail = {
      number: 12, url: "https://github.com/team/demo/pull/12", title: "Add the greeting", description: "Says hello.", state: "open", draft: false,
      head_branch: "topic-12", base_branch: "main", head_sha: "sha12", author: "alice", additions: 3, deletions: 1, changed_files: 1,
      mergeable: true, labels: [], reviewers: [],
    };
    return {
      get_domain_status: () => ({
        ca_installed: false,
        ca_trusted: false,
        dns_configured: false,
        dns_server_running: false,
        proxy_running: false,
        nss_installed: true,
        firefox_profiles_missing: [],
      }),
      list_project_pull_requests: () => [{ number: 12, url: detail.url, title: detail.title, state: "open", draft: false, head_branch: "topic-12", base_branch: "main" }],
      get_pull_request_detail: () => detail,
      get_pull_request_checks: () => [],
      detect_project_forge: () => ({ forge_type: "github", hostname: "github.com", owner: "team", repo: "demo" }),
      load_pr_review_data: () => ({ detail, files: [], threads: [], checks: [], forge_username: "bob" }),
      create_session_for_pr: (args) => {
        record("create_session_for_pr", args);
        if (fake.reviewFailure) return fail(fake.reviewFailure, "git");
        const s = {
          id: `s${state.sessions.length + 1}-0000-4000-8000-00000000beef`, project_id: project.id, title: "Review #12", branch_name: "pr-12/topic-12",
          base_branch: "main", agent_type: "fake-cli", agent_config_id: args.request.agent_config_id, working_directory: "/work/demo-review",
          pr_number: 12, pr_state: "open", pr_url: detail.url, is_pr_only: true, created_at: new Date().toISOString(),
        };
        state.sessions.push(s);
        emit("sessions:created", s);
        return s;
      },

      // A search hit carries no themes: the registry's search reads no manifest.
      search_registry_themes: ({ query }) =>
        /owl/i.test(query)
          ? [{ ...extension, display_name: "Night Owl", description: "A theme for night owls", version: "2.0.0", download_count: 5, download_url: "https://open-vsx.example/acme/night-owl-2.0.0.vsix", themes: [], verified: true }]
          : [],
      get_extension_detail: (args) => {
        record("get_extension_detail", args);
        return { ...extension, display_name: "Night Owl", version: "2.0.0", download_url: "https://open-vsx.example/acme/night-owl-2.0.0.vsix", themes: contributed };
      },
      install_theme_extension: (args) => {
        record("install_theme_extension", args);
        if (!args.themes?.length) return fail("No theme files could be extracted from the VSIX archive", "internal");
        const themes = args.themes.map((t) => ({ id: `${args.extensionId}/${t.label.replace(/\W+/g, "-")}`, label: t.label, theme_type: t.theme_type, file_path: `/themes/${t.label}.json` }));
        const appearance = state.config.appearance;
        appearance.installed_themes = [...(appearance.installed_themes ?? []).filter((e) => e.extension_id !== args.extensionId), { extension_id: args.extensionId, name: "Night Owl", publisher: "acme", version: "2.0.0", themes }];
        emit("settings:portable_config_updated", null);
        emit("themes:changed", null);
        return themes;
      },
      load_theme_json: ({ themeId }) => {
        record("load_theme_json", { themeId });
        return files[themeId] ?? fail(`Theme file not found: /themes/${themeId}.json`, "not_found");
      },

      // The bug hunt: a run per session, its bugs as a test leaves them.
      excavator_start: (args) => {
        record("excavator_start", args);
        if (!fake.run) fake.bugs = [];
        fake.run = { active: true };
        return { known_issue_count: 2 };
      },
      excavator_stop: (args) => {
        record("excavator_stop", args);
        if (fake.run) fake.run.active = false;
        return null;
      },
      excavator_get_status: () => (fake.run ? { active: fake.run.active, bug_count: fake.bugs.length } : null),
      excavator_get_bugs: () => fake.bugs.map((b) => ({ ...b })),
      excavator_build_prompt: (args) => {
        record("excavator_build_prompt", args);
        return "Find bugs in this project.\n\nWORKFLOW:\n1. Call `excavator_list`.\n\nKNOWN ISSUES (do not duplicate these):\n1. Crash on start\n2. Slow save";
      },
      excavator_promote_bugs: (args) => {
        record("excavator_promote_bugs", args);
        return args.bugIds.map((id) =>
          fake.promoteFailures[id]
            ? { bug_id: id, issue_url: null, success: false, error: fake.promoteFailures[id] }
            : { bug_id: id, issue_url: `https://github.com/team/demo/issues/${40 + fake.calls.length}`, success: true, error: null },
        );
      },
    };
  };
})();

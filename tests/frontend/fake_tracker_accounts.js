// Commands for the desktop-route stand-in (fake_core.js) around the accounts
// a project's issues go with: the project "demo" with the forge account
// "work" and, stored for its tracker before, "bot"; a GitHub tracker in its
// configuration; a Jira account; and the token check, which answers per kind
// what a test leaves in `logins` (a forge's login, or "ok" when it learned
// none). Saving an account adds a row; replacing one takes the old row away.
// Each call is in `window.__fakeTrackerAccounts.calls`.
(() => {
  const fake = { calls: [], logins: { github: "alice-bot", gitlab: "ok", jira: "ok" } };
  window.__fakeTrackerAccounts = fake;
  window.__fakeCoreExtensions = ({ emit, project }) => {
    const record = (name, args) => fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    Object.assign(project, { forge_token_id: "work", issue_tracker_token_id: "bot" });
    const row = (id, forge_type, hostname, label, username) => ({
      id, hostname, forge_type, token_masked: "tok_…1234", label, username, storage_provider_id: null, is_oauth: false,
    });
    let accounts = [
      row("work", "github", "github.com", null, "alice"),
      row("bot", "github", "github.com", "Bot", "bot"),
      row("lab", "gitlab", "gitlab.com", "Lab", "carol"),
      row("j1", "jira", "acme.atlassian.net", "Jira", "ann@example.com"),
    ];
    let config = { issue_tracker: { type: "github" } };
    let saves = 0;
    let added = 0;
    return {
      list_forge_tokens: () => accounts,
      check_forge_token_scopes: () => ({ can_create_repos: true, scopes: ["repo"] }),
      get_project_config: () => ({ ...config, revision: `rev-${saves}` }),
      update_project_config: (args) => {
        record("update_project_config", args);
        config = args.config;
        saves++;
        return null;
      },
      set_issue_tracker_token: (args) => {
        record("set_issue_tracker_token", args);
        project.issue_tracker_token_id = args.tokenId;
        emit("projects:updated", project);
        return null;
      },
      verify_forge_token: (args) => {
        record("verify_forge_token", args);
        return fake.logins[args.forgeType];
      },
      save_forge_token: (args) => {
        record("save_forge_token", args);
        accounts = [...accounts, row(`new-${++added}`, args.forgeType, args.hostname, args.label, args.username)];
        emit("forge:tokens_changed", null);
        return null;
      },
      replace_forge_token: (args) => {
        record("replace_forge_token", args);
        accounts = accounts.filter((a) => a.id !== args.oldId);
        emit("forge:tokens_changed", null);
        return null;
      },
    };
  };
})();

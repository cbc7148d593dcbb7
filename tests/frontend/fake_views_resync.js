// What the views that follow their own events read, for the desktop-route
// stand-in (fake_core.js) behind fake_web_route.js, as a test leaves it in
// `window.__fakeResync`: the accounts, the storage providers, the local
// domains' status, the project's code consent, its pull requests (on a
// forge) and their review threads, its issues (from a tracker), and whether
// the workspace's machine has a network. Each answer is a copy of what
// stands when the command is run, so an answer held back says what was so
// when it was asked. Loaded after the other stand-ins' extensions, it keeps
// theirs.
(() => {
  const fake = {
    accounts: [],
    providers: [],
    domains: { ca_installed: false, ca_trusted: false, dns_configured: false, dns_server_running: false, proxy_running: false, nss_installed: true },
    consentGranted: false,
    pulls: [],
    threads: [],
    issues: [],
    online: true,
  };
  window.__fakeResync = fake;
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const detail = (number) => {
    const pull = fake.pulls.find((p) => p.number === number);
    return {
      ...pull, description: null, head_sha: `sha${number}`, author: "alice", additions: 1, deletions: 0, changed_files: 1,
      mergeable: true, labels: [], reviewers: [],
    };
  };
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => ({
    ...(before?.(context) ?? {}),
    list_forge_tokens: () => copy(fake.accounts),
    list_storage_providers: () => copy(fake.providers),
    get_domain_status: () => copy(fake.domains),
    get_network_status: () => fake.online,
    get_project_code_consent: ({ projectId }) => ({
      project_id: projectId,
      granted: fake.consentGranted,
      mode: fake.consentGranted ? "granted" : "none",
      granted_hash: fake.consentGranted ? "h1" : null,
      current_hash: "h1",
      setting: "ask",
      commands: [],
    }),
    detect_project_forge: () => ({ forge_type: "github", hostname: "github.com", owner: "team", repo: "demo" }),
    list_project_pull_requests: () => copy(fake.pulls),
    get_pull_request_detail: ({ prNumber }) => detail(prNumber),
    load_pr_review_data: ({ prNumber }) => ({ detail: detail(prNumber), files: [], threads: copy(fake.threads), checks: [], forge_username: "bob" }),
    get_pull_request_checks: () => [],
    get_issue_tracker_capabilities: () => ({ can_create: false, can_edit: false, can_close_reopen: false, can_comment: false, can_attach: false }),
    get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
    list_issues: () => ({
      issues: copy(fake.issues),
      next_cursor: null,
      supported_sorts: ["updated_desc"],
      supported_states: [{ id: "open", label: "Open" }],
    }),
  });
})();

// Commands for the desktop-route stand-in (fake_core.js) around a project's
// own settings and ways in: one connected GitHub account with a personal
// namespace and a team's, folders to import ("/home/me/fresh" a repository
// without origin, "/home/me/empty" no repository at all), a project's change
// (refused while `updateFailure` is set), the merge into the parent branch,
// and the start-up migration: sessions still to migrate (`pending`), which
// the start's own run settles while "Migrate now" waits for it, and sessions
// the user went on without (`skipped`), which the clear puts back in line
// for the next start.
// Each call is in `window.__fakeProjectSettings.calls`.
(() => {
  const fake = { calls: [], imported: [], skipped: 3, pending: 3, updateFailure: null };
  window.__fakeProjectSettings = fake;
  window.__fakeCoreExtensions = ({ emit, fail, project }) => {
    const record = (name, args) => fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    const folders = {
      "/home/me/fresh": { is_git_repo: true, has_remote: false, remote_url: null, forge_info: null, matching_token_id: null, folder_name: "fresh", project_folder: null },
      "/home/me/empty": { is_git_repo: false, has_remote: false, remote_url: null, forge_info: null, matching_token_id: null, folder_name: "empty", project_folder: null },
    };
    return {
      list_projects: () => [project, ...fake.imported],
      list_forge_tokens: () => [
        { id: "t1", hostname: "github.example", forge_type: "github", token_masked: "ghp_…1234", label: "Octocat", username: "octocat", storage_provider_id: null, is_oauth: false },
      ],
      check_forge_token_scopes: () => ({ can_create_repos: true, scopes: ["repo"] }),
      list_forge_workspaces: () => [
        { slug: "octocat", name: "octocat", is_personal: true },
        { slug: "team", name: "Team", is_personal: false },
      ],
      analyze_folder: ({ path }) => folders[path] ?? { is_git_repo: false, has_remote: false, remote_url: null, forge_info: null, matching_token_id: null, folder_name: "x", project_folder: null },
      import_project: ({ request }) => {
        record("import_project", { request });
        const made = { id: `p${fake.imported.length + 2}`, name: request.name ?? folders[request.path]?.folder_name ?? "x", path: `/work/${request.repo_name ?? "x"}` };
        fake.imported.push(made);
        emit("projects:created", made);
        return made;
      },
      update_project: ({ id, update }) => {
        record("update_project", { id, update });
        if (fake.updateFailure) return fail(fake.updateFailure, "database");
        Object.assign(project, update);
        // A squash choice given is the user's from then on.
        if ("squash_on_merge_push" in update) project.squash_on_merge_push_preference_set = true;
        emit("projects:updated", project);
        return project;
      },
      merge_to_parent: (args) => {
        record("merge_to_parent", args);
        return { commit_id: "c0ffee1234567890c0ffee1234567890c0ffee12", warnings: [] };
      },
      preflight_startup_migration: () => ({ status: fake.pending ? "needs_auth" : "complete", legacy_session_count: fake.pending }),
      // The call found the start's own run going and waited for it: the
      // answer of a call that started no tool.
      run_startup_migration: () => {
        record("run_startup_migration");
        fake.pending = 0;
        return { status: "complete", legacy_session_count: 0, pushed_refs: false };
      },
      count_skipped_startup_migration_sessions: () => fake.skipped,
      clear_skipped_startup_migration_sessions: () => {
        record("clear_skipped_startup_migration_sessions");
        const resetCount = fake.skipped;
        fake.skipped = 0;
        fake.pending += resetCount;
        return { resetCount };
      },
    };
  };
})();

// Commands for the desktop-route stand-in (fake_core.js) around a release
// that only tags: origin's main and the project's are level, no file holds a
// version, and v1 marks an older commit. The tag check refuses with
// `refusal` when a test sets it, in the core's words. Each call is in
// `window.__fakeRelease.calls`, in order.
(() => {
  const fake = { calls: [], refusal: null };
  window.__fakeRelease = fake;
  window.__fakeCoreExtensions = ({ fail }) => {
    const record = (name, args) => fake.calls.push({ name, args });
    return {
      git_fetch: () => null,
      git_list_target_branches: () => [{ name: "main", is_local_only: false }],
      git_detect_branches: () => ["main", null],
      git_list_refs: () => [
        { name: "main", ref_type: "local_branch" },
        { name: "origin/main", ref_type: "remote_branch" },
        { name: "v1", ref_type: "tag" },
      ],
      git_detect_version_files: () => [],
      git_branch_ahead_behind: () => ({ ahead: 0, behind: 0 }),
      git_check_release_tag: (args) => {
        record("git_check_release_tag", args);
        return fake.refusal ? fail(fake.refusal, "git") : null;
      },
      push_project_branch: (args) => {
        record("push_project_branch", args);
        return null;
      },
      git_create_tag: (args) => {
        record("git_create_tag", args);
        return null;
      },
    };
  };
})();

// Commands for the desktop-route stand-in (fake_core.js) behind the skills
// and themes settings: the skills registry's search and a skill's
// instructions, installs, updates and checks for updates into a project's or
// the global lock file, whether Node.js is there, and a theme registry's
// extension with its README. A second project ("other"). `window.__skills`:
// `calls` ({name, args}), `availability` (what the check of Node.js answers),
// `hold` (command names whose answers wait), `waiting` and `release(i)`.
(() => {
  const fake = { calls: [], hold: new Set(), waiting: [], availability: { available: true, npx_path: "/usr/bin/npx" } };
  window.__skills = fake;
  // The answer now, or once the test lets it go.
  const gate = window.__heldAnswers(fake);
  // What the registry lists, and each skill's SKILL.md as its source holds it.
  const hits = [
    { id: "acme/skills/pdf", skillId: "pdf", name: "pdf", installs: 12034, source: "acme/skills" },
    { id: "team/tools/pdf-forms", skillId: "pdf-forms", name: "pdf-forms", installs: 87, source: "team/tools" },
    { id: "gone/away/pdf-old", skillId: "pdf-old", name: "pdf-old", installs: 3, source: "gone/away" },
  ];
  const details = {
    "acme/skills/pdf": { name: "pdf", description: "Read, fill and merge PDF files", content: "# PDF\n\nUse pdftk to merge files; never overwrite the input.", sourceUrl: "https://github.com/acme/skills" },
    "team/tools/pdf-forms": { name: "pdf-forms", description: "Fill PDF forms", content: "# Forms\n\nFill each field by its name.", sourceUrl: "https://github.com/team/tools" },
    // A file that does not exist: the core answers an empty detail.
    "gone/away/pdf-old": { name: "pdf-old", description: "", content: "", sourceUrl: "https://github.com/gone/away" },
  };
  window.__fakeCoreExtensions = ({ emit, fail, state, project }) => {
    const other = { id: "p2", name: "other", path: "/work/other", clone_url: null };
    const projectSkills = { p1: [], p2: [] };
    const skill = (name, source) => ({ name, source, sourceUrl: `https://github.com/${source}.git`, pluginName: "", installedAt: "2026-12-20T10:00:00Z", updatedAt: "" });
    return {
      list_projects: () => [project, other],
      check_skills_available: (args) => gate("check_skills_available", args, () => fake.availability),
      list_installed_skills: ({ projectId }) => projectSkills[projectId] ?? fail(`Project not found: ${projectId}`, "not_found"),
      list_global_skills: () => state.globalSkills,
      search_skills: (args) =>
        gate("search_skills", args, () =>
          args.query === "down" ? fail("Failed to search skills.sh: connection refused", "internal") : hits.filter((h) => h.name.includes(args.query)),
        ),
      get_skill_detail: (args) =>
        gate("get_skill_detail", args, () => details[`${args.source}/${args.skillId}`] ?? fail(`Invalid skill source "${args.source}": it must be owner/repo`)),
      install_skill: (args) =>
        gate("install_skill", args, () => {
          if (args.source === "nobody/nothing") return fail("npx skills failed: Failed to install 1 skill\n✗ No matching skills found for: missing", "internal");
          const list = args.global ? state.globalSkills : projectSkills[args.projectId];
          list.push(skill(args.skillName, args.source));
          emit("skills:changed", { project_id: args.projectId, global: args.global });
          return `Installed 1 skill: ${args.skillName}`;
        }),
      // The project's skill "pdf" has an update at its source; the global ones have none.
      check_skill_updates: (args) =>
        gate("check_skill_updates", args, () =>
          args.projectId && projectSkills[args.projectId]?.some((s) => s.name === "pdf") ? "1 skill update(s) available:\n  pdf\n" : "No skill updates found.\n",
        ),
      update_skills: (args) =>
        gate("update_skills", args, () => {
          const list = args.global ? state.globalSkills : projectSkills[args.projectId];
          for (const s of list) s.updatedAt = "2026-12-21T09:00:00Z";
          emit("skills:changed", { project_id: args.projectId, global: args.global });
          return `Updated ${list.map((s) => s.name).join(", ")}`;
        }),
      remove_skill: (args) =>
        gate("remove_skill", args, () => {
          const list = args.global ? state.globalSkills : projectSkills[args.projectId];
          list.splice(list.findIndex((s) => s.name === args.skillName), 1);
          emit("skills:changed", { project_id: args.projectId, global: args.global });
          return "Removed 1 skill";
        }),

      // The theme registry: one extension with a README, one without, one whose README host fails.
      search_registry_themes: () =>
        ["night-owl", "plain", "broken"].map((name) => ({
          extension_id: `acme.${name}`, name, namespace: "acme", display_name: name, description: `The ${name} theme`, version: "1.0.0",
          download_count: 5, download_url: `https://open-vsx.example/acme/${name}.vsix`, themes: [], verified: true,
        })),
      get_extension_detail: (args) =>
        gate("get_extension_detail", args, () => ({
          extension_id: `${args.namespace}.${args.name}`, name: args.name, namespace: args.namespace, display_name: args.name, description: "", version: "1.0.0",
          download_url: `https://open-vsx.example/acme/${args.name}.vsix`, themes: [], license: "MIT", repository_url: `https://github.com/acme/${args.name}`,
          publisher_display_name: "Acme Themes", categories: ["Themes"], readme_url: args.name === "plain" ? null : `https://open-vsx.example/acme/${args.name}/README.md`,
        })),
      fetch_extension_readme: (args) =>
        gate("fetch_extension_readme", args, () =>
          args.readmeUrl.includes("/broken/") ? fail("README fetch returned HTTP 404 Not Found", "internal") : "# Night Owl\n\nA theme for those of us who like to code late into the night.",
        ),
    };
  };
})();

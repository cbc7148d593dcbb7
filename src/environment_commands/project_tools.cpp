/*
 * Looks up a project's stored path, opens the git repository there and reports the version
 * managers detected for it. With a working folder, detection runs on that folder; a bare
 * repository has none, so the names found in its HEAD commit are used instead.
 */
#include "environment_commands/project_tools.hpp"

#include <array>
#include <string_view>

#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "environments/version_manager_detection.hpp"
#include "environments/version_manager_tools.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment_commands {

namespace {

// Paths are relative to the tree's root; for a bare repository, a file not listed here goes
// unnoticed.
constexpr std::array<std::string_view, 10> kTreeFiles = {
    "mise.toml", ".mise.toml", ".mise/config.toml", ".tool-versions", ".envrc",
    ".node-version", ".nvmrc", "package.json", ".python-version", ".ruby-version"};

// The version-manager files at the top of HEAD's tree (a package.json only
// when it configures Volta); one over the bound is none.
environments::VersionManagerFiles files_at_head(git_repository* repo) {
  environments::VersionManagerFiles files;
  for (const auto name : kTreeFiles) {
    // A failed read and a missing file are both skipped, so neither fails the detection.
    auto blob = environment::read_blob_at_revision(repo, "HEAD", std::string(name), environments::kMaxVersionFileBytes);
    if (!blob || !*blob) continue;
    if (name == "package.json") {
      auto value = json::parse(**blob);
      // Malformed JSON or a top-level array is passed over; {"name": "x"} is too, having no
      // "volta" key.
      if (!value || !value->is_object() || !value->as_object().contains("volta")) continue;
    }
    files[std::string(name)].emplace_back(std::string(name));
  }
  return files;
}

}  // namespace

Result<std::vector<DetectedManagerInfo>> detect_project_tools(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto repo = environment::open_repository(project->path);
  if (!repo) return fail(AppError::git("Failed to open repository: " + repo.error().text()));
  // libgit2 returns a null workdir for a bare repository, so this test must come first.
  const auto detected = git_repository_is_bare(repo->get())
                            ? environments::detect_version_managers_from(files_at_head(repo->get()))
                            : environments::detect_version_managers(git_repository_workdir(repo->get()));
  std::vector<DetectedManagerInfo> infos;
  for (const auto& manager : detected) {
    // File names can hold arbitrary bytes; one bad path fails the whole answer, with no partial
    // list.
    if (!text::is_valid_utf8(manager.executable_path.native())) {
      return fail(AppError::serialization("path contains invalid UTF-8 characters"));
    }
    infos.push_back({std::string(environments::version_manager_name(manager.manager)), manager.executable_path.string(),
                     manager.has_project_config, manager.requires_trust});
  }
  return infos;
}

}  // namespace quaverlin::environment_commands

/*
 * Decides whether a folder may become a project's folder by resolving it and comparing it with
 * each folder already in use. The program's own folders are compared first, then the folders of
 * the stored projects, and the first clash ends the check with an error naming both sides. The
 * check reserves nothing, so its answer describes only the moment it was made.
 */
#include "projects/folder_overlap.hpp"

#include <vector>

#include "db/projects.hpp"
#include "paths/path_inside.hpp"
#include "paths/paths.hpp"
#include "projects/clone.hpp"
#include "projects/project_at_folder.hpp"
#include "projects/project_folder.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) { return resolve_project_folder(path); }

enum class Overlap { none, same, inside, holds };

Overlap overlap_of(const fs::path& folder, const fs::path& kept) {
  // A kept folder that resolved to nothing cannot be compared, so it counts as no overlap.
  if (kept.empty()) return Overlap::none;
  // Equality is asked first, so the result does not depend on whether is_within counts a folder as
  // inside itself. With kept /a/b, the folder /a/b/c is inside and /a holds.
  if (folder == kept) return Overlap::same;
  if (paths::is_within(folder, kept)) return Overlap::inside;
  if (paths::is_within(kept, folder)) return Overlap::holds;
  return Overlap::none;
}

AppError overlap_error(const fs::path& folder, Overlap overlap, const std::string& what) {
  const std::string shown = text::lossy_utf8(folder.string());
  std::string said;
  switch (overlap) {
    case Overlap::same: said = "The folder " + shown + " is " + what; break;
    case Overlap::inside: said = "The folder " + shown + " lies inside " + what; break;
    // Only holds gets here: the callers below drop none before they build an error.
    default: said = "The folder " + shown + " holds " + what; break;
  }
  return AppError::invalid_operation(said +
                                     ": a project's folder may not be, hold or lie inside another project's folder, "
                                     "a session's worktree or Quaverlin's own folders");
}

}  // namespace

Result<void> check_folder_overlap(app::AppState& state, const fs::path& folder, const FolderOverlapOptions& options) {
  const fs::path wanted = resolved(folder);
  if (wanted.empty()) {
    return fail(AppError::invalid_operation("The folder " + text::lossy_utf8(folder.string()) + " cannot be resolved"));
  }
  const fs::path home = resolved(paths::quaverlin_home_dir());
  const fs::path clone_root = resolved(project_repository_root(state));
  std::vector<std::pair<fs::path, std::string>> kept_whole{
      {resolved(home / "w"), "the folder of the session worktrees"}};
  if (auto data = paths::resolve_data_dir(); data && !data->empty()) {
    kept_whole.emplace_back(resolved(*data), "Quaverlin's data folder");
  }
  // These folders refuse all three relations, and before the clone folder's exception is looked
  // at. Were the clone folder the home folder /h itself, /h/w/x would lie below it and pass the
  // next loop, but it is refused here.
  for (const auto& [kept, what] : kept_whole) {
    if (const auto overlap = overlap_of(wanted, kept); overlap != Overlap::none) {
      return fail(overlap_error(folder, overlap, what + " " + text::lossy_utf8(kept.string())));
    }
  }
  // The clone folder may live in the home folder (its default does): only
  // below it may a project's folder lie inside the home folder.
  const bool below_clone_root = overlap_of(wanted, clone_root) == Overlap::inside;
  for (const auto& [kept, what] : {std::pair{home, std::string("Quaverlin's home folder")},
                                   std::pair{clone_root, std::string("the clone folder")}}) {
    const auto overlap = overlap_of(wanted, kept);
    if (overlap == Overlap::same || overlap == Overlap::holds || (overlap == Overlap::inside && !below_clone_root)) {
      return fail(overlap_error(folder, overlap, what + " " + text::lossy_utf8(kept.string())));
    }
  }

  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto all = db::fetch_projects(*db->pool);
  if (!all) return fail(all.error());
  for (const auto& project : *all) {
    // The whole row is skipped, not just an exact match, so a project at /p/a may move to /p/a/b
    // as far as this loop is concerned.
    if (options.project_id && project.id == *options.project_id) continue;
    const fs::path held = resolved(project.path);
    // A row stored before folders were checked may name "/" or a folder
    // above the home folder: no project can lie there, and every folder
    // lies inside it.
    if (!may_be_project_folder(held)) continue;
    const auto overlap = overlap_of(wanted, held);
    // The option excuses an exact match only; lying inside or holding that project's folder is
    // still refused, and the remaining rows are still compared.
    if (overlap == Overlap::none || (overlap == Overlap::same && options.same_project_folder_ok)) continue;
    return fail(overlap_error(folder, overlap,
                              "the folder " + text::lossy_utf8(project.path) + " of the project '" +
                                  text::lossy_utf8(project.name) + "'"));
  }
  return {};
}

Result<fs::path> check_free_project_folder(app::AppState& state, std::string_view path,
                                           const FolderOverlapOptions& options) {
  // The path this returns, not the typed one, is checked for overlap and handed back.
  auto folder = check_project_folder(path);
  if (!folder) return fail(folder.error());
  if (auto free = check_folder_overlap(state, *folder, options); !free) return fail(free.error());
  return folder;
}

}  // namespace quaverlin::projects

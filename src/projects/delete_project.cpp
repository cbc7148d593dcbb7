#include "projects/delete_project.hpp"

#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "projects/deletion_safety.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

// Writes the folder into a gzip-compressed tar archive whose one top-level
// folder is the folder's own name, with the standard tar program.
Result<void> write_archive(const fs::path& folder, const fs::path& archive) {
  platform::ProcessSpec spec;
  spec.program = "tar";
  spec.args = {"--create", "--gzip", "--file", archive.string(), "--directory", folder.parent_path().string(),
               "--", folder.filename().string()};
  spec.timeout = std::chrono::minutes(30);
  auto out = platform::run_process(spec);
  if (!out) return fail(out.error());
  if (!out->success()) return fail(AppError::io(out->stderr_text));
  return {};
}

}  // namespace

fs::path archives_folder(const fs::path& clone_directory) {
  const fs::path parent = clone_directory.parent_path();
  if (parent.empty() || parent == clone_directory) return clone_directory / "archives";
  return parent / "archives";
}

Result<void> delete_project_with_cleanup(app::AppState& state, const std::string& project_id, bool delete_files) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  const fs::path clone_directory = state.settings()->current().repositories.clone_directory;
  const fs::path folder = fs::path(project->path).lexically_normal();
  std::error_code ec;
  if (delete_files && fs::exists(fs::symlink_status(folder, ec))) {
    const fs::path archives = archives_folder(clone_directory);
    if (fs::create_directories(archives, ec); ec) {
      return fail(AppError::internal(fmt::format("Failed to create archives directory {}: {}", archives.string(), ec.message())));
    }
    std::string name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") {
      return fail(AppError::invalid_operation("Refusing to archive the folder " + folder.string()));
    }
    const fs::path archive = archives / (name + "-" + current_archive_timestamp() + ".tar.gz");
    if (auto written = write_archive(folder, archive); !written) {
      fs::remove(archive, ec);
      return fail(AppError::internal(
          fmt::format("Failed to archive project directory {}: {}", folder.string(), written.error().display())));
    }
    logging::logger(kProjectLogTarget)->info("Archived project repo to {} before deletion", archive.string());
    if (fs::remove_all(folder, ec); ec) {
      return fail(AppError::internal(fmt::format("Failed to delete project directory {}: {}", folder.string(), ec.message())));
    }
    const fs::path container = folder.parent_path();
    if (fs::is_directory(container, ec) && fs::is_empty(container, ec)) fs::remove(container, ec);
  }
  if (auto deleted = db::delete_project_rows(*db, project_id); !deleted) return fail(deleted.error());
  events::emit_event(state.events(), events::names::projects_deleted, events::payloads::ProjectDeletedPayload{project_id});
  return {};
}

}  // namespace quaverlin::projects

#include "projects/delete_project.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "mcp_servers/stored_servers.hpp"
#include "paths/path_inside.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "projects/clone.hpp"
#include "projects/deletion_safety.hpp"
#include "projects/initial_commit.hpp"
#include "projects/project_at_folder.hpp"
#include "projects/shared_folder.hpp"
#include "text/utf8.hpp"
#include "settings/repositories.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

// The name the archive and its one top-level folder take: the folder's own
// name, or "project" when that name is not text.
std::string archive_name(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return text::is_valid_utf8(name) ? name : std::string("project");
}

// Writes the folder into a gzip-compressed tar archive (gzip's default level
// 6) whose one top-level folder is `top`, with the standard tar program.
Result<void> write_archive(const fs::path& folder, const fs::path& archive, const std::string& top) {
  platform::ProcessSpec spec;
  spec.program = "tar";
  if (top == folder.filename().string()) {
    spec.args = {"--create", "--gzip", "--file=" + archive.string(), "--directory=" + folder.parent_path().string(),
                 "--", top};
  } else {
    // The folder's name is not text: its content goes under "project".
    spec.args = {"--create", "--gzip", "--file=" + archive.string(), "--directory=" + folder.string(),
                 "--transform=s,^\\.,project,", "--", "."};
  }
  spec.timeout = std::chrono::hours(2);
  auto out = platform::run_process(spec);
  if (!out) return fail(out.error());
  if (!out->success()) {
    const std::string said = text::lossy_utf8(out->stderr_text);
    return fail(AppError::io(said.empty() ? out->status_text() : said));
  }
  return {};
}

// Creates (or empties) the archive file, never through a link planted at its name.
Result<void> create_archive_file(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io(std::error_code(errno, std::generic_category()).message()));
  ::close(fd);
  return {};
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  const fs::path b = fs::weakly_canonical(outer, ec);
  const fs::path relative = a.lexically_relative(b);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool folder_made_by_program(app::AppState& state, const fs::path& folder) {
  const fs::path resolved = resolve_project_folder(folder);
  if (resolved.empty()) return false;
  bool below = false;
  for (const fs::path& root : {project_repository_root(state), paths::quaverlin_home_dir() / "repos"}) {
    const fs::path kept = resolve_project_folder(root);
    if (!kept.empty() && resolved != kept && paths::is_within(resolved, kept)) below = true;
  }
  if (!below) return false;
  // The program puts only bare repositories there; a checkout is the user's
  // (a clone folder setting may name the folder of their own checkouts).
  std::error_code ec;
  if (fs::exists(fs::symlink_status(resolved / ".git", ec))) return false;
  auto repo = environment::open_repository(resolved);
  return !repo || git_repository_is_bare(repo->get());
}

fs::path archives_folder(const fs::path& clone_directory) {
  const fs::path parent = clone_directory.parent_path();
  if (parent.empty() || parent == clone_directory) return clone_directory / "archives";
  return parent / "archives";
}

Result<void> delete_project_with_cleanup(app::AppState& state, const std::string& project_id, bool delete_files,
                                         const SessionTeardown& teardown) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  // A folder another project names too is that one's repository: it stays.
  if (delete_files && !folder_is_own(*db->pool, *project)) delete_files = false;
  const fs::path folder = fs::path(project->path).lexically_normal();
  std::error_code ec;
  const bool folder_there = delete_files && fs::exists(fs::symlink_status(folder, ec));
  const fs::path archives =
      archives_folder(settings::clone_directory_path(state.settings()->current().repositories.clone_directory));
  // Whatever can refuse is asked before the sessions end, which cannot be
  // undone: the archive's place, then the agents' files.
  if (folder_there) {
    const std::string name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") {
      return fail(AppError::invalid_operation("Refusing to archive the folder " + folder.string()));
    }
    // Removing the folder would take its own archive with it; and with the
    // clone folder set inside it, whose folder is whose is to be put right
    // first.
    if (is_within(archives, folder)) {
      return fail(AppError::invalid_operation("The archives folder " + archives.string() + " lies inside " +
                                              folder.string() + ": the folder is not deleted"));
    }
  }
  // Only a repository the program made goes: a folder of the user's that the
  // row names (a checkout moved in with update_project) stays as it is.
  const bool folder_goes = folder_there && folder_made_by_program(state, folder);
  if (folder_there && !folder_goes) {
    logging::logger(kProjectLogTarget)
        ->info("The folder {} of the project {} is not one Quaverlin made: it stays", folder.string(), project_id);
  }
  fs::path archive;
  if (folder_goes) {
    if (fs::create_directories(archives, ec); ec) {
      return fail(AppError::internal(fmt::format("Failed to create archives directory {}: {}", archives.string(), ec.message())));
    }
    archive = archives / (archive_name(folder) + "-" + current_archive_timestamp() + ".tar.gz");
    if (auto created = create_archive_file(archive); !created) {
      return fail(AppError::internal(
          fmt::format("Failed to create archive {}: {}", archive.string(), created.error().text())));
    }
  }
  const auto refuse = [&](const AppError& error) -> Result<void> {
    if (!archive.empty()) fs::remove(archive, ec);
    return fail(error);
  };
  if (auto removable = mcp_servers::check_project_mcp_servers_removable(*db, project_id, folder_goes); !removable) {
    return refuse(removable.error());
  }
  if (teardown.end_sessions) teardown.end_sessions(*project);
  // Archived once the sessions have ended, so that no checkpoint lands in
  // the folder after its archive was written.
  if (folder_goes) {
    if (auto written = write_archive(folder, archive, archive_name(folder)); !written) {
      return refuse(AppError::internal(
          fmt::format("Failed to archive project directory {}: {}", folder.string(), written.error().text())));
    }
    logging::logger(kProjectLogTarget)->info("Archived project repo to {} before deletion", archive.string());
  }
  // Only now, as an ending session's agent could write an entry back; an
  // agent that may still hold one refuses before a worktree, the folder or a
  // row goes.
  if (auto removed = mcp_servers::remove_project_mcp_servers_from_agents(*db, project_id, folder_goes); !removed) {
    return refuse(removed.error());
  }
  if (delete_files && teardown.remove_worktrees) teardown.remove_worktrees(*project);
  if (folder_goes) {
    if (fs::remove_all(folder, ec); ec) {
      return fail(AppError::internal(fmt::format("Failed to delete project directory {}: {}", folder.string(), ec.message())));
    }
    const fs::path container = folder.parent_path();
    if (fs::is_directory(container, ec) && fs::is_empty(container, ec)) fs::remove(container, ec);
  }
  if (auto deleted = db::delete_project_rows(*db, project_id); !deleted) return fail(deleted.error());
  if (teardown.remove_session_files) teardown.remove_session_files(*project);
  events::emit_event(state.events(), events::names::projects_deleted, events::payloads::ProjectDeletedPayload{project_id});
  return {};
}

}  // namespace quaverlin::projects

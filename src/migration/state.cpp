/*
 * Keeps the migration's progress in a JSON file between runs and picks from it the sessions a run
 * takes up. Loading hands back a state that callers change in memory, and nothing reaches the disk
 * until it is saved. A save writes a complete new file beside the old one and swaps it in by
 * rename, so a failure on the way leaves the previous state in place. Flags go through the same
 * normalisation on load and on save.
 */
#include "migration/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/read_file.hpp"
#include "migration_state/state_file_lock.hpp"
#include "records/record.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// A state file holds one small entry per legacy session; one beyond this is
// not one the tool wrote and is refused before it is read.
constexpr std::uintmax_t kMaxStateFileBytes = 256ull * 1024 * 1024;

AppError io_error(const std::string& what, int err) { return AppError::io(what + ": " + std::strerror(err)); }

// A single write may take only part of the text, so what was taken is cut off the front and the
// rest is tried again. A call interrupted by a signal before it wrote anything is repeated.
Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error("write " + path.string(), errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

MigrationState new_migration_state() {
  MigrationState state;
  state.version = migration_state::kStateVersion;
  state.started_at = time::now_rfc3339();
  return state;
}

Result<MigrationState> load_migration_state(const std::filesystem::path& path, bool restart) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // The status is that of the path itself, so a dangling link counts as present and goes on to the
  // read. With `restart` the old file is ignored but not removed; the next save replaces it.
  if (ec || !std::filesystem::exists(status) || restart) return new_migration_state();
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > kMaxStateFileBytes) {
    return fail(AppError::io("state file " + path.string() + " is larger than 256 MiB"));
  }
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  auto state = records::from_json<MigrationState>(*text);
  if (!state) return fail(AppError::serialization(state.error().to_string()));
  // A state of another version, older or newer, is refused, not converted.
  if (state->version != migration_state::kStateVersion) {
    return fail(AppError::internal("state file version mismatch: file=" + std::to_string(state->version) +
                                   ", expected=" + std::to_string(migration_state::kStateVersion)));
  }
  for (auto& [id, entry] : state->sessions) migration_state::normalise_flags(entry.flags);
  return std::move(*state);
}

// "run.state" gives "run.json.tmp"; "run" and ".run", which have no extension, give "run.json.tmp"
// and ".run.json.tmp". Staying in the same folder lets the rename replace the target in one step.
std::filesystem::path state_temporary_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string temp;
  if (dot == std::string::npos || dot == 0) temp = name + ".json.tmp";
  else temp = name.substr(0, dot + 1) + "json.tmp";
  return path.parent_path() / temp;
}

Result<void> save_migration_state(const MigrationState& state, const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io("create " + path.parent_path().string() + ": " + ec.message()));
  }
  MigrationState sorted = state;
  for (auto& [id, entry] : sorted.sessions) migration_state::normalise_flags(entry.flags);
  const std::string text = records::to_json_pretty(sorted);
  // Taken before the temporary file is opened: its name is fixed, so two saves at once would
  // truncate each other's text.
  auto lock = migration_state::StateFileLock::acquire(path);
  if (!lock) return fail(lock.error());
  const auto temp = state_temporary_path(path);
  // Owner-only: it keeps the notes of the user's sessions. A temporary file
  // an earlier run left may have another mode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(io_error("open " + temp.string(), errno));
  Result<void> written;
  if (::fchmod(fd, 0600) != 0) written = fail(io_error("chmod " + temp.string(), errno));
  if (written) written = write_all(fd, text, temp);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = fail(io_error("fsync " + temp.string(), errno));
  // Closes the descriptor after a failed step too, but keeps the first error.
  if (::close(fd) != 0 && written) written = fail(io_error("close " + temp.string(), errno));
  if (!written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(io_error("rename " + temp.string(), errno));
  return {};
}

bool is_migratable_shape(std::string_view shape) {
  return shape == "pure" || shape == "mixed" || shape == "pr-only" || shape == "branch-only";
}

bool is_state_entry_selected(const MigrateArgs& args, const std::string& id, const SessionState& entry) {
  if (args.session && *args.session != id) return false;
  if (args.project && (!entry.project_id || *entry.project_id != *args.project)) return false;
  const bool deleted = std::find(entry.flags.begin(), entry.flags.end(), "deleted") != entry.flags.end();
  // Naming a session lets a deleted one through, though its shape must still be migratable.
  if (!args.session && !args.include_deleted && deleted) return false;
  if (!is_migratable_shape(entry.shape)) return false;
  const bool done = entry.status == "migrated" || entry.status == "skipped";
  // A session converted while origin was out of reach is pushed by a later run that pushes.
  return !done || args.session.has_value() || (args.push && migration_state::still_waits_for_network(entry));
}

bool keep_candidate_by_state(const MigrationState& state, const MigrateArgs& args, const std::string& id) {
  // Sessions the state has not seen yet are kept. Unlike the selection above, a finished one
  // waiting for the network is dropped here even when the run pushes.
  const auto it = state.sessions.find(id);
  if (it == state.sessions.end() || args.session) return true;
  return it->second.status != "migrated" && it->second.status != "skipped";
}

}  // namespace quaverlin::migration

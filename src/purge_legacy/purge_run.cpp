#include "purge_legacy/purge_run.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "migration_state/state_file.hpp"
#include "migration_state/state_file_lock.hpp"
#include "paths/path_inside.hpp"
#include "paths/paths.hpp"
#include "purge_legacy/checkpoint_folder.hpp"
#include "purge_legacy/directory_size.hpp"
#include "purge_legacy/report_text.hpp"

namespace quaverlin::purge_legacy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCountQuery = "SELECT COUNT(*) FROM session_checkpoints WHERE kind = 'auto_update'";
constexpr std::string_view kListQuery =
    "SELECT id, session_id, manifest_path\n"
    "         FROM session_checkpoints\n"
    "         WHERE kind = 'auto_update'";
constexpr std::string_view kOtherRowsQuery =
    "SELECT id, session_id, manifest_path FROM session_checkpoints WHERE kind IS NOT 'auto_update'";
constexpr std::string_view kDeleteRow = "DELETE FROM session_checkpoints WHERE id = ? AND kind = 'auto_update'";

struct LegacyRow {
  std::string id;
  std::string session_id;
  std::string manifest_path;
};

struct DiskPass {
  std::uint64_t counted = 0;
  std::uint64_t missing = 0;
  std::uint64_t freed = 0;
  // The rows whose folder is gone once the pass is over.
  std::vector<std::string> gone;
};

std::string elapsed_since(Clock::time_point start) { return format_elapsed(Clock::now() - start); }

void line(std::ostream& out, std::string_view text) { out << text << '\n'; }

Result<std::shared_ptr<db::Pool>> open_pool(const fs::path& file) {
  db::PoolOptions options;
  options.max_connections = 2;
  options.min_connections = 1;
  options.connection.busy_timeout = std::chrono::seconds(30);
  return db::Pool::open(file, options);
}

// The places holding the files of the rows that stay, each with the row's
// id, in path order: what lies below a folder comes right after it.
class KeptPlaces {
 public:
  void add(const fs::path& data_dir, const fs::path& root, const LegacyRow& row) {
    for (auto& place : places_of_kept_row(data_dir, root, row.id, row.session_id, row.manifest_path)) {
      places_.emplace_back(std::move(place), row.id);
    }
  }
  void sort() { std::sort(places_.begin(), places_.end()); }
  // The id of a row that stays whose files `folder` holds.
  [[nodiscard]] std::optional<std::string> held_by(const fs::path& folder) const {
    const auto next = std::lower_bound(places_.begin(), places_.end(), folder,
                                       [](const auto& place, const fs::path& f) { return place.first < f; });
    if (next == places_.end() || !paths::is_within(next->first, folder)) return std::nullopt;
    return next->second;
  }

 private:
  std::vector<std::pair<fs::path, std::string>> places_;
};

// `kept` holds the rows that stay whatever the pass does (other kinds,
// sessions still to migrate); the rows of `rows` whose folder is never
// touched stay too.
DiskPass disk_pass(const std::vector<LegacyRow>& rows, const std::vector<LegacyRow>& kept, const fs::path& data_dir,
                   bool dry_run, std::ostream& out, std::ostream& err) {
  const fs::path root = data_dir / "checkpoints";
  KeptPlaces kept_places;
  for (const auto& row : kept) kept_places.add(data_dir, root, row);
  for (const auto& row : rows) {
    const auto place = checkpoint_folder_of(data_dir, root, row.id, row.session_id, row.manifest_path).place;
    if (place == CheckpointFolder::Place::outside || place == CheckpointFolder::Place::link) {
      kept_places.add(data_dir, root, row);
    }
  }
  kept_places.sort();
  DiskPass pass;
  for (const auto& row : rows) {
    const auto folder = checkpoint_folder_of(data_dir, root, row.id, row.session_id, row.manifest_path);
    if (folder.place == CheckpointFolder::Place::missing) {
      ++pass.missing;
      pass.gone.push_back(row.id);
      continue;
    }
    if (folder.place == CheckpointFolder::Place::outside) {
      line(err, fmt::format("warn: not touching {}: outside the checkpoint folders of session {} in {} (row kept)",
                            folder.path.string(), row.session_id, root.string()));
      continue;
    }
    if (folder.place == CheckpointFolder::Place::link) {
      line(err, fmt::format("warn: not touching {}: a link, not the checkpoint's own folder (row kept)",
                            folder.path.string()));
      continue;
    }
    if (const auto holder = kept_places.held_by(folder.path)) {
      line(err, fmt::format("warn: not touching {}: it holds the files of checkpoint {}, which stays (row kept)",
                            folder.path.string(), *holder));
      continue;
    }
    pass.freed += directory_size(folder.path);
    if (!dry_run) {
      std::error_code ec;
      fs::remove_all(folder.path, ec);
      if (ec) {
        line(err, fmt::format("warn: failed to remove {}: {} (continuing)", folder.path.string(), ec.message()));
        continue;
      }
      pass.gone.push_back(row.id);
    }
    if (++pass.counted % kProgressEvery == 0) {
      line(out, fmt::format("  ...{} dirs processed, {} {} so far", pass.counted, format_byte_size(pass.freed),
                            dry_run ? "would be freed" : "freed"));
      out.flush();
    }
  }
  return pass;
}

Result<std::int64_t> delete_gone_rows(const db::Pool& pool, const std::vector<std::string>& ids) {
  auto tx = db::Transaction::begin(pool);
  if (!tx) return fail(tx.error());
  std::int64_t deleted = 0;
  for (const auto& id : ids) {
    auto done = tx->connection().execute(kDeleteRow, {id});
    if (!done) return fail(done.error());
    deleted += *done;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return deleted;
}

// The rows of every other kind, whose folders the purge must leave whole. A
// value that is not text names no folder; the row's own folder in the
// checkpoints root is kept for it then.
Result<std::vector<LegacyRow>> fetch_other_rows(const db::Pool& pool) {
  return pool.fetch_all(kOtherRowsQuery, {}, [](db::Row& row) {
    LegacyRow r;
    const auto read = [&](std::string_view column) {
      auto value = row.optional_text(column);
      row.take_failure();
      return value.value_or("");
    };
    r.id = read("id");
    r.session_id = read("session_id");
    r.manifest_path = read("manifest_path");
    return r;
  });
}

int failed(std::ostream& err, const AppError& error) {
  line(err, "Error: " + error.display());
  return 1;
}

// The migration turns a session's auto_update rows into its work in
// progress, and later checkpoints of the session build on them: the rows
// of a session it may still convert stay. That is every session the state
// file lists as not migrated or skipped yet, those whose skip the user
// accepted (the application can put them back in line), and those it does
// not list at all: a scan limited to a project or session, or one leaving
// out deleted sessions, never classified them. Without a state file the
// migration has classified nothing yet: every session may still be
// converted.
struct MigrationPlan {
  std::optional<migration_state::MigrationState> state;

  [[nodiscard]] bool still_to_migrate(const std::string& session_id) const {
    if (!state) return true;
    const auto it = state->sessions.find(session_id);
    if (it == state->sessions.end()) return true;
    const auto& entry = it->second;
    const bool done = entry.status == "migrated" || entry.status == "skipped";
    return !done || migration_state::has_flag(entry, migration_state::kSkipAcceptedFlag);
  }
};

}  // namespace

bool wants_dry_run(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--dry-run") != args.end();
}

int run_purge(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const bool dry_run = wants_dry_run(args);
  auto resolved = paths::resolve_data_dir();
  if (!resolved) {
    line(err, fmt::format("Error: \"{}\"", resolved.error().text()));
    return 1;
  }
  const fs::path data_dir = *resolved;
  const fs::path db_path = data_dir / "quaverlin.db";
  std::error_code ec;
  if (fs::symlink_status(db_path, ec).type() == fs::file_type::not_found || ec) {
    line(err, "error: no DB at " + db_path.string());
    return 1;
  }
  line(out, "data dir: " + data_dir.string());
  line(out, "database: " + db_path.string());
  line(out, std::string("mode:     ") + (dry_run ? "DRY RUN" : "DELETE"));
  line(out, "");

  // The file was there a moment ago; the tool works on the application's
  // own database and has nothing to purge in one it would make.
  auto pool = open_pool(db_path);
  if (!pool) return failed(err, pool.error());
  auto count = (*pool)->fetch_optional(kCountQuery, {}, [](db::Row& row) { return row.int64("COUNT(*)"); });
  if (!count) return failed(err, count.error());
  const std::int64_t rows_to_purge = count->value_or(0);
  line(out, fmt::format("legacy auto_update rows: {}", rows_to_purge));
  if (rows_to_purge == 0) {
    line(out, "nothing to purge.");
    return 0;
  }

  // A migration run converts the rows this purge would remove: the purge is
  // refused while one runs, and holds off one that would start while it
  // removes. A dry run removes nothing and takes no lock.
  const fs::path home = paths::quaverlin_home_dir();
  std::optional<migration_state::RunLock> run_lock;
  if (!dry_run) {
    auto lock = migration_state::RunLock::try_acquire(home);
    if (!lock && lock.error().code() == error::ErrorCode::invalid_operation) {
      line(err, "error: a migration run is in progress (" + migration_state::run_lock_path(home).string() +
                    "); run the purge once it has finished");
      return 1;
    }
    if (!lock) return failed(err, lock.error());
    run_lock.emplace(std::move(*lock));
  }
  const fs::path state_path = home / migration_state::kStateFileName;
  auto state = migration_state::read_state_file(state_path);
  if (!state) return failed(err, state.error());
  const MigrationPlan plan{std::move(*state)};
  if (!plan.state) line(out, "no migration state at " + state_path.string() + ": every session may still be migrated");

  auto listing_start = Clock::now();
  auto rows = (*pool)->fetch_all(kListQuery, {}, [](db::Row& row) {
    LegacyRow r;
    r.id = row.text("id");
    r.session_id = row.text("session_id");
    r.manifest_path = row.text("manifest_path");
    return r;
  });
  if (!rows) return failed(err, rows.error());
  line(out, fmt::format("loaded {} row metadata in {}", rows->size(), elapsed_since(listing_start)));
  auto kept_rows = fetch_other_rows(**pool);
  if (!kept_rows) return failed(err, kept_rows.error());
  const auto to_migrate = std::stable_partition(
      rows->begin(), rows->end(), [&](const LegacyRow& row) { return !plan.still_to_migrate(row.session_id); });
  const auto kept = static_cast<std::size_t>(std::distance(to_migrate, rows->end()));
  kept_rows->insert(kept_rows->end(), std::make_move_iterator(to_migrate), std::make_move_iterator(rows->end()));
  rows->erase(to_migrate, rows->end());
  if (kept > 0) line(out, fmt::format("kept for sessions still to migrate: {} rows", kept));
  if (rows->empty()) {
    line(out, "nothing to purge.");
    return 0;
  }

  auto disk_start = Clock::now();
  const DiskPass pass = disk_pass(*rows, *kept_rows, fs::absolute(data_dir), dry_run, out, err);
  // A dry run removes nothing: its totals say what a real run would do.
  const std::string_view would = dry_run ? "would be " : "";
  line(out, fmt::format("disk pass: {} dirs {}removed, {} dirs missing, {} {}freed in {}", pass.counted, would,
                        pass.missing, format_byte_size(pass.freed), would, elapsed_since(disk_start)));
  if (dry_run) {
    line(out, "");
    line(out, "dry run only. re-run without --dry-run to commit.");
    return 0;
  }

  auto db_start = Clock::now();
  auto deleted = delete_gone_rows(**pool, pass.gone);
  if (!deleted) return failed(err, deleted.error());
  line(out, fmt::format("DB pass: {} rows deleted in {}", *deleted, elapsed_since(db_start)));

  auto vacuum_start = Clock::now();
  if (auto vacuumed = (*pool)->execute("VACUUM"); !vacuumed) return failed(err, vacuumed.error());
  line(out, "VACUUM: completed in " + elapsed_since(vacuum_start));
  line(out, "");
  line(out, "done.");
  return 0;
}

}  // namespace quaverlin::purge_legacy

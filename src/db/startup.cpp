#include "db/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "db/app_settings.hpp"
#include "db/base_schema.hpp"
#include "db/migrations.hpp"
#include "logging/logger.hpp"

namespace quaverlin::db {
namespace {

auto log() { return logging::logger("quaverlin_lib::db"); }

// The folder holds the database and the key that seals stored secrets, so a
// new one is readable by its owner only. An existing folder is left as it is.
Result<void> ensure_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(AppError::config("Failed to create data dir: " + ec.message()));
  return {};
}

// SQLite would create the file with the umask's mode; the WAL and shared
// memory files then take the mode of the database file.
Result<void> ensure_database_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(AppError::database("unable to create " + file.string() + ": " + std::strerror(errno)));
}

}  // namespace

Result<DbHandle> open_database(const std::filesystem::path& data_dir) {
  if (auto made = ensure_data_dir(data_dir); !made) return fail(made.error());
  const auto file = data_dir / kDatabaseFileName;
  if (auto made = ensure_database_file(file); !made) return fail(made.error());
  auto pool = Pool::open(file);
  if (!pool) return fail(pool.error());
  log()->info("Opened database {}", file.string());
  return DbHandle{std::move(*pool), std::make_shared<WriteLock>()};
}

Result<void> migrate_database(const DbHandle& db) {
  if (auto done = apply_base_schema(db); !done) return fail(done.error());
  log()->info("Applied base schema");
  if (auto done = run_migrations(db); !done) return fail(done.error());
  log()->info("Applied database migrations");
  return {};
}

Result<DbHandle> initialize_database(const std::filesystem::path& data_dir) {
  auto db = open_database(data_dir);
  if (!db) return fail(db.error());
  if (auto done = migrate_database(*db); !done) return fail(done.error());
  if (auto id = ensure_device_id(*db); !id) {
    log()->warn("Failed to eagerly resolve device_id on startup: {}", id.error().display());
  }
  return db;
}

}  // namespace quaverlin::db

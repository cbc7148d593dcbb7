#include "migration_state/state_file.hpp"

#include <system_error>

#include "files/read_file.hpp"

namespace quaverlin::migration_state {
namespace {

// The tool writes the file; a file far beyond any real migration's size is
// refused rather than read whole.
constexpr std::uintmax_t kMaxStateFileBytes = 256ull * 1024 * 1024;

AppError state_error(std::string_view step, std::string_view cause) {
  return AppError::internal(std::string(step) + std::string(cause));
}

}  // namespace

Result<std::optional<MigrationState>> read_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::optional<MigrationState>{};
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) > kMaxStateFileBytes && !ec) {
    return fail(state_error("Failed to read migration state: ", "the file is larger than 256 MiB"));
  }
  auto text = files::read_file(path);
  if (!text) return fail(state_error("Failed to read migration state: ", text.error().text()));
  auto record = records::from_json<MigrationState>(*text);
  if (!record) return fail(state_error("Failed to parse migration state: ", record.error().to_string()));
  for (auto& [id, entry] : record->sessions) normalise_flags(entry.flags);
  return std::optional<MigrationState>(std::move(*record));
}

}  // namespace quaverlin::migration_state

/*
 * Keeps the user's id as a small JSON record: saving trims it first, loading gives back what was
 * stored, and a file that can't be used counts as no user.
 */
#include "analytics/analytics_identity.hpp"

#include <system_error>

#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"

namespace quaverlin::analytics {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For " u1\n" first is 1 and the last kept character is at 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::optional<std::string> load_analytics_identity(const std::filesystem::path& data_dir) {
  auto text = files::read_file(data_dir / kIdentityFileName);
  if (!text) return std::nullopt;
  auto identity = records::from_json<PersistedIdentity>(*text);
  if (!identity) return std::nullopt;
  return identity->user_id;
}

void save_analytics_identity(const std::filesystem::path& data_dir, std::string_view user_id) {
  auto log = logging::logger("quaverlin_lib::posthog");
  const auto file = data_dir / kIdentityFileName;
  const auto trimmed = trim(user_id);
  std::error_code ec;
  if (trimmed.empty()) {
    // A missing file is no error for remove, so clearing the id twice is fine.
    std::filesystem::remove(file, ec);
    return;
  }
  // The folder may not exist yet on a first save; one already there isn't an error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    log->warn("posthog: create_dir_all({}) failed: {}", data_dir.string(), ec.message());
    return;
  }
  if (auto written = files::write_file_atomic(file, records::to_json(PersistedIdentity{std::string(trimmed)}));
      !written) {
    log->warn("posthog: write {} failed: {}", file.string(), written.error().display());
  }
}

}  // namespace quaverlin::analytics

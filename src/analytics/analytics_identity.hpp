#pragma once
// The signed-in user's id, kept in `analytics_identity.json` in the data
// folder so that events name the user rather than the machine. The file
// exists only while a user is signed in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::analytics {

inline constexpr std::string_view kIdentityFileName = "analytics_identity.json";

struct PersistedIdentity {
  std::string user_id;
};

constexpr auto describe(records::tag<PersistedIdentity>) {
  using R = PersistedIdentity;
  return records::record<R>("PersistedIdentity", records::field("user_id", &R::user_id));
}

// The stored id; nothing when the file is missing, unreadable or not the record.
std::optional<std::string> load_analytics_identity(const std::filesystem::path& data_dir);

// Stores the trimmed id, or removes the file when it is blank. Failures are
// only logged.
void save_analytics_identity(const std::filesystem::path& data_dir, std::string_view user_id);

}  // namespace quaverlin::analytics

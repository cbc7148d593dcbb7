#pragma once
// Restoring a soft-deleted session also takes its deletion marks off
// origin: this device's "deleted" marker and the session's tombstone.
#include <filesystem>
#include <string_view>

#include "environment/credentials.hpp"

namespace quaverlin::base_update {

// Best effort: an unreachable origin or a refused push leaves the marks
// there (a pending outbox entry stays queued for the next flush).
void clear_remote_deletion_markers(const environment::ForgeTokenLookup& first_tokens, const std::filesystem::path& bare,
                                   std::string_view short_sid, std::string_view device_id,
                                   const environment::ForgeTokenLookup& second_tokens);

}  // namespace quaverlin::base_update

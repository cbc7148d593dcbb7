#pragma once
// The commits the migration writes: the message and trailers of a migrated
// checkpoint, the meta commit's message, the migration signature and the
// commit time taken from the legacy record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kMigrationMailDomain = "migrate.quaverlin.invalid";
inline constexpr std::string_view kCheckpointTrailer = "Quaverlin-Migrated-From-Checkpoint: ";

// The first candidate left non-empty once "<", ">", CR and LF are removed
// and white space trimmed; "quaverlin-migrate" when none is.
std::string migration_signature_name(const std::vector<std::optional<std::string>>& candidates);
// Every character but ASCII letters, digits, "-" and "." as one "-", then
// "@" and the migration's mail domain.
std::string migration_signature_email(std::string_view name);

// Title (or "checkpoint <id>"), the description paragraph when not empty,
// then the trailers.
std::string migrated_checkpoint_message(const std::string& checkpoint_id, const std::optional<std::string>& title,
                                        const std::optional<std::string>& description, const std::string& kind);

// A legacy work-in-progress row: title (or "wip"), the description when it
// is not blank, then the trailers of a work-in-progress commit.
std::string wip_commit_message(const std::string& checkpoint_id, const std::optional<std::string>& title,
                               const std::optional<std::string>& description, const std::string& legacy_kind);

std::string meta_commit_message(const std::optional<std::string>& session_id, const std::string& short_sid,
                                std::uint64_t leaf_count);

// Seconds since the epoch of an RFC 3339 time (a blank or "t" between date
// and time allowed, the offset required); 0 when it does not parse.
std::int64_t legacy_commit_time(std::string_view created_at);

Result<environment::GitPtr<git_signature>> signature_at(const std::string& name, std::int64_t seconds);
Result<environment::GitPtr<git_signature>> signature_now(const std::string& name);

}  // namespace quaverlin::migration

#pragma once
// Forking a session at a point of its terminal recording or at a checkpoint:
// the source line, the newest commit at or before that moment, and the new
// session's first refs (line, payload copy, meta document).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::substrate {

struct ForkError {
  std::string message;
};

struct ForkRequest {
  SessionMeta meta;
  std::string new_session_id;
  std::string source_short_sid;
  std::string fork_commit;
};

struct ForkRefs {
  std::string short_sid;
  std::string line_id;
  std::string line_ref;
  std::string meta_commit;
};

Result<std::string> resolve_fork_source_line(const std::filesystem::path& bare, const std::filesystem::path& root,
                                             std::string_view sid, const std::optional<std::string>& current_checkpoint);
// The line of session `sid` that holds `checkpoint_hex` (its tip is the
// checkpoint or descends from it): one ending exactly there first, else the
// newest. Refused when no line of the session holds it.
Result<std::string> find_line_containing(const std::filesystem::path& bare, std::string_view sid,
                                         const std::string& checkpoint_hex);
// Refuses a commit that is none of the session's checkpoints (on a line or
// one of its own WIP captures), with the text of `find_line_containing`.
Result<void> require_session_checkpoint(const std::filesystem::path& bare, std::string_view sid,
                                        const std::string& checkpoint_hex);
std::expected<std::optional<std::string>, ForkError> find_fork_target(const std::filesystem::path& bare,
                                                                      std::string_view sid, const std::string& line_ref,
                                                                      std::int64_t target_ms);
std::expected<ForkRefs, ForkError> write_fork_refs(const std::filesystem::path& bare, const ForkRequest& request);

}  // namespace quaverlin::substrate

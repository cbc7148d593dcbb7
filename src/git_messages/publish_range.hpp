#pragma once
// The checkpoints a publish of a session line covers: from the checkpoint
// about to be published back along first parents to the last published one.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_messages.hpp"
#include "error/app_error.hpp"

namespace quaverlin::git_messages {

// Oldest first. The walk stops (without failing) at the last published
// checkpoint (left out), at a commit that is no checkpoint (no
// "Quaverlin-Kind:" trailer), at a commit that cannot be read, at a root and at
// a commit seen before. Fails with "open substrate bare repo: ..." and, for
// an id that is not a git object id, "target_checkpoint_id <id> is not a valid
// git oid: ..." or "last_published_checkpoint_id is not a valid git oid: ...".
Result<std::vector<agents::PublishCheckpoint>> collect_checkpoints_in_publish_range(
    const std::filesystem::path& repository, const std::string& target_checkpoint_id,
    const std::optional<std::string>& last_published_checkpoint_id);

// A checkpoint commit's kind word and body as the publish range reads them;
// none for a message that is no checkpoint's (the checkpoint list's reading).
[[nodiscard]] std::optional<agents::PublishCheckpoint> publish_checkpoint_from_message(std::string_view message);

}  // namespace quaverlin::git_messages

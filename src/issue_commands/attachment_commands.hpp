#pragma once
// Adding a file to an issue and removing one of its attachments, on the
// project's tracker's own attachment store; "issues:changed" follows only
// what the tracker confirmed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/sent_bytes.hpp"
#include "error/app_error.hpp"
#include "trackers/issue_records.hpp"

namespace quaverlin::issue_commands {

// The largest file taken from a client; it travels whole in one message.
inline constexpr std::size_t kMaxIssueAttachmentBytes = 10 * 1024 * 1024;

Result<trackers::IssueAttachment> upload_issue_attachment(app::AppState& state, std::string project_id,
                                                          std::string issue_id, std::string file_name,
                                                          std::string content_type, commands::SentBytes data);
Result<void> delete_issue_attachment(app::AppState& state, std::string project_id, std::string issue_id,
                                     std::string attachment_id);

}  // namespace quaverlin::issue_commands

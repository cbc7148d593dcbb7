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

// The largest file attached from its path on the desktop: the upload holds
// the file whole in memory (and the request body a copy of it), so a file
// beyond what any tracker takes is refused before it is read.
inline constexpr std::uint64_t kMaxIssueAttachmentFileBytes = 256 * 1024 * 1024;

Result<trackers::IssueAttachment> upload_issue_attachment(app::AppState& state, std::string project_id,
                                                          std::string issue_id, std::string file_name,
                                                          std::string content_type, commands::SentBytes data);
// The desktop's route for a file of its own disk, of any size up to
// kMaxIssueAttachmentFileBytes: the file is opened and read as a text's
// attachment from its path is (a regular file only), and goes to the same
// tracker upload under its name, with the type its name gives.
Result<trackers::IssueAttachment> upload_issue_attachment_from_path(app::AppState& state, std::string project_id,
                                                                    std::string issue_id, std::string file_path);
Result<void> delete_issue_attachment(app::AppState& state, std::string project_id, std::string issue_id,
                                     std::string attachment_id);

}  // namespace quaverlin::issue_commands

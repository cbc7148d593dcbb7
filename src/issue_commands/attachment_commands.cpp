/*
 * Carries out the attachment commands in one order: refuse an oversized file, connect the
 * project's tracker, make the change there, then announce it. A failing step returns its error at
 * once, so the event goes out only after the tracker call succeeded. The two uploads differ in
 * where the bytes come from, the caller's message or a file on disk, and meet in the same tracker
 * upload. No state is kept between calls; the database and the event channel come from the
 * application state.
 */
#include "issue_commands/attachment_commands.hpp"

#include <string_view>
#include <utility>

#include "issue_commands/issues_changed.hpp"
#include "storage_commands/attachment_upload.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/attachment_delete.hpp"
#include "trackers/attachment_upload.hpp"

namespace quaverlin::issue_commands {

Result<trackers::IssueAttachment> upload_issue_attachment(app::AppState& state, std::string project_id,
                                                          std::string issue_id, std::string file_name,
                                                          std::string content_type, commands::SentBytes data) {
  // Checked before connecting, so an oversized file costs no tracker call. The limit itself is
  // allowed: 10485760 bytes pass, 10485761 are refused.
  if (data.size() > kMaxIssueAttachmentBytes) {
    return fail(AppError::invalid_operation("File too large to attach: " + std::to_string(data.size()) +
                                            " bytes, the limit is " + std::to_string(kMaxIssueAttachmentBytes) +
                                            " bytes"));
  }
  auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // A view, not a copy: it relies on `data`, which this function owns until it returns, after the
  // upload has ended.
  const std::string_view bytes = data.bytes();
  auto attachment = trackers::upload_tracker_attachment(tracker->client, issue_id, file_name, content_type, bytes);
  if (!attachment) return fail(std::move(attachment.error()));
  emit_issues_changed(state, project_id, issue_id);
  return attachment;
}

Result<trackers::IssueAttachment> upload_issue_attachment_from_path(app::AppState& state, std::string project_id,
                                                                    std::string issue_id, std::string file_path) {
  auto file = storage_commands::open_attachment_file(file_path);
  if (!file) return fail(std::move(file.error()));
  // The size comes from the opened file, so a file over the limit is refused without its contents
  // being loaded.
  if (file->size > kMaxIssueAttachmentFileBytes) {
    return fail(AppError::invalid_operation("File too large to attach: " + std::to_string(file->size) +
                                            " bytes, the limit is " + std::to_string(kMaxIssueAttachmentFileBytes) +
                                            " bytes"));
  }
  auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // Read only once the tracker is connected: a project without a usable connection fails before up
  // to 256 MiB are taken into memory.
  auto data = storage_commands::read_attachment_file(*file);
  if (!data) return fail(std::move(data.error()));
  auto attachment =
      trackers::upload_tracker_attachment(tracker->client, issue_id, file->file_name, file->content_type, *data);
  if (!attachment) return fail(std::move(attachment.error()));
  emit_issues_changed(state, project_id, issue_id);
  return attachment;
}

Result<void> delete_issue_attachment(app::AppState& state, std::string project_id, std::string issue_id,
                                     std::string attachment_id) {
  auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // Only success or failure matters here; a failed delete returns before the event, so listeners
  // are not told of a change.
  auto deleted = trackers::delete_tracker_attachment(tracker->client, issue_id, attachment_id);
  if (!deleted) return fail(std::move(deleted.error()));
  emit_issues_changed(state, project_id, issue_id);
  return {};
}

}  // namespace quaverlin::issue_commands

#pragma once
// Attaching a file to the text of a pull request or an issue: the file goes
// to the storage provider of the project's account and the answer says
// where it now lives, with a Markdown snippet that shows (an image) or links
// (anything else) it. Nothing is kept on this side: no row, no event, no copy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "commands/sent_bytes.hpp"
#include "config_records/storage_provider.hpp"
#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"
#include "records/record.hpp"
#include "storage/storage_bucket.hpp"

namespace quaverlin::storage_commands {

using config_records::AttachmentContext;

struct UploadResult {
  std::string markdown;
  std::string url;
  std::string file_name;
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

constexpr auto describe(records::tag<UploadResult>) {
  using R = UploadResult;
  return records::record<R>("UploadResult", records::field("markdown", &R::markdown), records::field("url", &R::url),
                            records::field("file_name", &R::file_name));
}

// Files sent by a client are held whole on their way here (the web remote's
// binary frame); larger ones are attached from their path instead.
inline constexpr std::size_t kMaxInlineAttachmentBytes = 10 * 1024 * 1024;

// Whether an attachment of this type is taken: images, videos, PDF and text.
[[nodiscard]] bool is_allowed_attachment_type(std::string_view content_type);

// The content type of a local file by its lower-cased extension, else
// "application/octet-stream".
[[nodiscard]] std::string attachment_content_type(std::string_view file_name);

// A local file opened to be attached: the path's last component as its
// name, the type that name gives, and the file as it was when opened (a
// regular file only; a pipe, a device or a folder is refused at once,
// without waiting for a writer).
struct AttachmentFile {
  platform::UniqueFd fd;
  std::string file_name;
  std::string content_type;
  std::uint64_t size = 0;
  // The file as an upload streams it: exactly `size` bytes from where it
  // was opened.
  [[nodiscard]] storage::FileBody body() const { return {fd.get(), size}; }
};
Result<AttachmentFile> open_attachment_file(const std::string& file_path);

// The whole of an opened file, read as an upload streams it: exactly its
// size when opened, and a failure when it ends sooner.
Result<std::string> read_attachment_file(const AttachmentFile& file);

// The upload itself, for bytes in memory or an open file.
Result<UploadResult> upload_attachment_body(app::AppState& state, const std::string& project_id,
                                            const std::string& file_name, const std::string& content_type,
                                            const storage::ObjectBody& body, AttachmentContext context);

// The commands: the bytes from the front end (at most
// kMaxInlineAttachmentBytes), or a local file, streamed as it is read. The
// type of the bytes is the one given, unless that is none or
// "application/octet-stream": then the name's (attachment_content_type), as
// a local file's always is.
Result<UploadResult> upload_attachment(app::AppState& state, std::string project_id, std::string file_name,
                                       std::string content_type, commands::SentBytes data,
                                       AttachmentContext context);
Result<UploadResult> upload_attachment_from_path(app::AppState& state, std::string project_id, std::string file_path,
                                                 AttachmentContext context);

}  // namespace quaverlin::storage_commands

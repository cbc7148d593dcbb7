#include "storage_commands/attachment_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "db/storage_providers.hpp"
#include "platform/unique_fd.hpp"
#include "storage/object_key.hpp"
#include "storage_commands/gitlab_upload.hpp"
#include "storage_commands/storage_provider_commands.hpp"
#include "text/utf8.hpp"
#include "tracker_connection/project_tracker_account.hpp"

namespace quaverlin::storage_commands {

using app::AppState;

namespace {

constexpr std::string_view kUnknownContentType = "application/octet-stream";

constexpr std::array<std::string_view, 4> kAllowedTypePrefixes{"image/", "video/", "application/pdf", "text/"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kContentTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"log", "text/plain"},
}};

// The text after the last "." of the name, or the whole name.
std::string_view after_last_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The last component, "\" and "/" both separating; "file" when there is
// none or it is not valid text.
std::string attachment_file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty() || !text::is_valid_utf8(last)) return "file";
  return std::string(last);
}

// A name as the text of a Markdown link: a bracket or backslash of its own
// would end or bend the link, and a line break would split it.
std::string markdown_link_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

// A pull request's attachment goes with the project's forge account. An
// issue's goes with the account that serves the project's issues, as the
// tracker connection chooses it (the forge account for a GitHub or GitLab
// tracker), else with the forge account too.
Result<std::string> chosen_account_id(const db::Project& project, AttachmentContext context) {
  const std::optional<std::string>* chosen = &project.forge_token_id;
  if (context == AttachmentContext::issue) {
    auto kind = tracker_connection::configured_tracker_kind(project);
    if (!kind) return fail(kind.error());
    const std::optional<std::string>& of_issues =
        *kind ? tracker_connection::recorded_issue_account_id(project, **kind) : project.issue_tracker_token_id;
    if (of_issues) chosen = &of_issues;
  }
  const std::optional<std::string>& id = *chosen;
  if (!id) {
    return fail(AppError::invalid_operation("No connected account for this project. Add one in project settings."));
  }
  return *id;
}

Result<UploadResult> upload_to_storage(const db::DbHandle& db, const db::Project& project,
                                       const db::ForgeToken& account, const std::string& file_name,
                                       const std::string& content_type, const storage::ObjectBody& body) {
  if (!account.storage_provider_id) {
    return fail(AppError::invalid_operation(
        "No storage provider configured for this account. Set one in Settings > Accounts."));
  }
  auto provider = db::fetch_storage_provider(*db.pool, *account.storage_provider_id);
  if (!provider) return fail(provider.error());
  if (!*provider) return fail(AppError::not_found(std::string(kProviderNotFound)));
  auto bucket = open_provider_bucket(*db.pool, **provider);
  if (!bucket) return fail(bucket.error());
  const std::string key = storage::build_object_key(project.name, file_name);
  if (auto stored = storage::upload_object(*bucket, key, body, content_type); !stored) {
    return fail(storage::classify_storage_error("Upload failed", stored.error()));
  }
  auto url = storage::object_url(*bucket, key);
  if (!url) return fail(AppError::internal("Failed to generate pre-signed URL: " + url.error().text));
  const std::string_view bang = content_type.starts_with("image/") ? "!" : "";
  return UploadResult{fmt::format("{}[{}]({})", bang, markdown_link_text(file_name), *url), *url, file_name};
}

}  // namespace

bool is_allowed_attachment_type(std::string_view content_type) {
  return std::any_of(kAllowedTypePrefixes.begin(), kAllowedTypePrefixes.end(),
                     [&](std::string_view prefix) { return content_type.starts_with(prefix); });
}

std::string attachment_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(kUnknownContentType);
  std::string extension(file_name.substr(dot + 1));
  if (!text::is_valid_utf8(extension)) return std::string(kUnknownContentType);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [known, type] : kContentTypes) {
    if (known == extension) return std::string(type);
  }
  return std::string(kUnknownContentType);
}

Result<UploadResult> upload_attachment_body(AppState& state, const std::string& project_id,
                                            const std::string& file_name, const std::string& content_type,
                                            const storage::ObjectBody& body, AttachmentContext context) {
  if (!is_allowed_attachment_type(content_type)) {
    return fail(AppError::invalid_operation(fmt::format("Unsupported file type: {}", after_last_dot(file_name))));
  }
  // The handle is a copy: no hold on the database outlives a statement, so
  // the transfer below keeps no writer waiting.
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto account_id = chosen_account_id(*project, context);
  if (!account_id) return fail(account_id.error());
  auto account = db::get_forge_token(*db->pool, *account_id);
  if (!account) return fail(account.error());
  if (!*account) return fail(AppError::not_found("Connected account not found"));
  std::string kind = (*account)->forge_type;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (kind == "gitlab") return upload_to_gitlab(*db, state.events(), *project, **account, file_name, body);
  return upload_to_storage(*db, *project, **account, file_name, content_type, body);
}

Result<UploadResult> upload_attachment(AppState& state, std::string project_id, std::string file_name,
                                       std::string content_type, commands::SentBytes data,
                                       AttachmentContext context) {
  // A browser gives no type (or this catch-all) for a file whose extension
  // it does not know, a .md or .log among them: the type is then the one the
  // name gives, as for a file attached from its path.
  if (content_type.empty() || content_type == kUnknownContentType) content_type = attachment_content_type(file_name);
  if (is_allowed_attachment_type(content_type) && data.size() > kMaxInlineAttachmentBytes) {
    return fail(AppError::invalid_operation(
        fmt::format("File too large to send as bytes: {} bytes, the limit is {} bytes; attach it from its file "
                    "instead",
                    data.size(), kMaxInlineAttachmentBytes)));
  }
  return upload_attachment_body(state, project_id, file_name, content_type, data.bytes(), context);
}

Result<AttachmentFile> open_attachment_file(const std::string& file_path) {
  AttachmentFile file;
  file.file_name = attachment_file_name(file_path);
  file.content_type = attachment_content_type(file.file_name);
  // Not blocking: opening a named pipe that nothing writes to would wait
  // for a writer for ever, before the check below refuses it.
  file.fd = platform::UniqueFd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd.get() < 0) return fail(AppError::io(std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return fail(AppError::io(std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) return fail(AppError::io(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode)) return fail(AppError::io("not a regular file"));
  file.size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

Result<std::string> read_attachment_file(const AttachmentFile& file) {
  const storage::ObjectBody body = file.body();
  std::size_t offset = 0;
  auto stream = storage::stream_object_body(body, offset);
  std::string data(static_cast<std::size_t>(file.size), '\0');
  while (offset < data.size()) {
    const auto got = stream.read(data.data() + offset, data.size() - offset);
    if (!got || *got == 0) {
      return fail(AppError::io(fmt::format("{} could not be read whole: it ended after {} of its {} bytes",
                                           file.file_name, offset, data.size())));
    }
  }
  return data;
}

Result<UploadResult> upload_attachment_from_path(AppState& state, std::string project_id, std::string file_path,
                                                 AttachmentContext context) {
  auto file = open_attachment_file(file_path);
  if (!file) return fail(file.error());
  return upload_attachment_body(state, project_id, file->file_name, file->content_type, file->body(), context);
}

}  // namespace quaverlin::storage_commands

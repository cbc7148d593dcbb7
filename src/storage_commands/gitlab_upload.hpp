#pragma once
// Attachments of GitLab accounts go to GitLab itself, as an upload of the
// project that the project's "origin" remote names, on the account's host.

#include <string>
#include <string_view>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "events/event_emitter.hpp"
#include "records/record.hpp"
#include "storage/storage_bucket.hpp"
#include "storage_commands/attachment_upload.hpp"

namespace quaverlin::storage_commands {

// GitLab's answer to a project upload (other members ignored).
struct GitLabUpload {
  std::string url;  // the upload's path, "/uploads/<secret>/<name>"
  std::string markdown;
};

constexpr auto describe(records::tag<GitLabUpload>) {
  using R = GitLabUpload;
  return records::record<R>("GitLabUpload", records::field("url", &R::url), records::field("markdown", &R::markdown));
}

// Where the upload goes and as whom: `api_base` is the API of the account's
// host (forge::gitlab_api_base; tests pass another one), `host` the
// account's host (its site's path included), `project_path` "owner/repo",
// `auth` the header that carries the account's token.
struct GitLabUploadTarget {
  std::string api_base;
  std::string host;
  std::string project_path;
  std::pair<std::string, std::string> auth;
};

// One multipart POST of the file to the project's uploads, streamed as it
// is read; the answer's address is on the account's host.
Result<UploadResult> post_gitlab_upload(const GitLabUploadTarget& target, const std::string& file_name,
                                        const storage::ObjectBody& body);

// The project's repository names the GitLab project; the account's token,
// renewed first when it is a stale OAuth token, authenticates.
Result<UploadResult> upload_to_gitlab(const db::DbHandle& db, events::EventEmitter& events, const db::Project& project,
                                      const db::ForgeToken& account, const std::string& file_name,
                                      const storage::ObjectBody& body);

}  // namespace quaverlin::storage_commands

#include "storage_commands/gitlab_upload.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/remote_url.hpp"
#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "storage/s3_signing.hpp"

namespace quaverlin::storage_commands {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kUploadTimeout = 30min;
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

AppError transport_failure(const AppError& error) {
  if (error.text() == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) {
    return AppError::forge("Upload timed out. Check your network connection and try again.");
  }
  if (error.text() == curl_easy_strerror(CURLE_COULDNT_CONNECT) ||
      error.text() == curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)) {
    return AppError::forge("Could not connect to GitLab. Check your network connection.");
  }
  return AppError::forge("GitLab upload failed: " + error.text());
}

}  // namespace

Result<UploadResult> post_gitlab_upload(const GitLabUploadTarget& target, const std::string& file_name,
                                        const storage::ObjectBody& body) {
  std::size_t offset = 0;
  http_fetch::FetchRequest request{"POST",
                                   fmt::format("{}/projects/{}/uploads", target.api_base,
                                               storage::s3_uri_encode(target.project_path, false)),
                                   std::nullopt, std::nullopt,
                                   http_fetch::FetchRequest::FormFile{"file", file_name, "application/octet-stream",
                                                                      storage::stream_object_body(body, offset)}};
  http_fetch::FetchOptions options;
  options.headers.push_back(target.auth);
  options.connect_timeout = kConnectTimeout;
  options.timeout = kUploadTimeout;
  options.max_bytes = kMaxAnswerBytes;
  // The token is for this host only.
  options.follow_redirects = false;
  auto response = http_fetch::http_request(request, options);
  if (!response) return fail(transport_failure(response.error()));
  if (response->status == 401 || response->status == 403) {
    return fail(AppError::forge("GitLab authentication failed. Your token may have expired."));
  }
  if (response->status == 413) return fail(AppError::forge("File is too large for this GitLab instance."));
  if (!response->ok()) {
    return fail(AppError::forge(fmt::format("GitLab upload failed ({}): {}", response->status_text(), response->body)));
  }
  auto answer = records::from_json<GitLabUpload>(response->body);
  if (!answer) return fail(AppError::forge("Failed to parse GitLab upload response: " + answer.error().message));
  std::string_view path = answer->url;
  while (path.starts_with('/')) path.remove_prefix(1);
  return UploadResult{answer->markdown, fmt::format("https://{}/{}/{}", target.host, target.project_path, path),
                      file_name};
}

Result<UploadResult> upload_to_gitlab(const db::DbHandle& db, events::EventEmitter& events, const db::Project& project,
                                      const db::ForgeToken& account, const std::string& file_name,
                                      const storage::ObjectBody& body) {
  auto repo = environment::open_repository(project.path);
  if (!repo) return fail(AppError::forge("Could not open project git repository"));
  // As for pull requests: the project the configured URL names, through any rewrite.
  const auto origin = forge::forge_origin_url(environment::get_configured_origin_url(repo->get()),
                                              environment::get_origin_url(repo->get()));
  if (!origin) return fail(AppError::forge("No git remote configured for this project"));
  // The account is a GitLab one, so a company GitLab whose host name says
  // nothing of it still has its project read from origin.
  // A GitLab served under a path of its host has the owner after that path.
  const auto prefix = forge::site_of(account.hostname).prefix;
  auto forge_repo = prefix.empty() ? forge::parse_forge_remote_url(*origin) : std::nullopt;
  if (!forge_repo) forge_repo = forge::parse_remote_url_as(*origin, config_records::ForgeType::gitlab, prefix);
  if (!forge_repo) return fail(AppError::forge("Could not detect project from git remote"));
  // The file goes to the project of origin's name on the account's host. An
  // origin on a host of its own (a public forge, or one the user saved
  // accounts for) names a project there, not on the account's host, where
  // that name may be somebody else's. An SSH host alias names no such host.
  const auto origin_host = forge::remote_account_host(*origin).value_or(forge_repo->hostname);
  if (!forge::site_serves_origin(account.hostname, origin_host, forge::remote_web_path(*origin))) {
    auto of_origin = db::fetch_forge_tokens_by_hostname(*db.pool, origin_host);
    const bool host_of_its_own = http_fetch::same_host(origin_host, forge::kPublicGitHubHost) ||
                                 http_fetch::same_host(origin_host, forge::kBitbucketCloudHost) ||
                                 http_fetch::same_host(origin_host, forge::kPublicGitLabHost) || (of_origin && !of_origin->empty());
    if (host_of_its_own) {
      return fail(AppError::forge(fmt::format(
          "The project's origin is on {}, not on {}, the host of the account chosen for uploads: choose an account of "
          "{}.",
          origin_host, account.hostname, origin_host)));
    }
  }
  auto token = forge::get_fresh_forge_token(db, account.id, &events);
  if (!token) return fail(token.error());
  GitLabUploadTarget target{forge::gitlab_api_base(account.hostname), account.hostname,
                            forge_repo->owner + "/" + forge_repo->repo,
                            token->is_oauth ? std::pair<std::string, std::string>{"Authorization", "Bearer " + token->token}
                                            : std::pair<std::string, std::string>{"PRIVATE-TOKEN", token->token}};
  return post_gitlab_upload(target, file_name, body);
}

}  // namespace quaverlin::storage_commands

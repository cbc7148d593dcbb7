#include "forge/forge_client.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/error_messages.hpp"
#include "json/parse.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;

std::shared_ptr<const ForgeHttp> or_shared(std::shared_ptr<const ForgeHttp> http) {
  return http ? std::move(http) : shared_forge_http();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string_view status_word(long status) {
  switch (status) {
    case 401:
      return "authentication failed";
    case 403:
      return "access denied";
    case 404:
      return "not found";
    case 429:
      return "rate limit exceeded";
    default:
      return status >= 500 && status <= 599 ? "service temporarily unavailable" : "request failed";
  }
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Cuts at the first character boundary at or after byte 200.
std::string cut_body(std::string_view body) {
  constexpr std::size_t kKeep = 200;
  if (body.size() <= kKeep) return std::string(body);
  std::size_t end = kKeep;
  while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
  if (end >= body.size()) return std::string(body);
  return std::string(body.substr(0, end)) + "\u2026";
}

}  // namespace

std::string GitHubClient::repo_url() const { return fmt::format("{}/repos/{}/{}", api_base, owner, repo); }

HttpRequest GitHubClient::get(std::string url) const {
  return HttpRequest{"GET",
                     std::move(url),
                     {{"Authorization", "Bearer " + token},
                      {"Accept", "application/vnd.github+json"},
                      {"User-Agent", "Quaverlin"}},
                     std::nullopt};
}

std::string GitLabClient::project_url() const { return fmt::format("{}/projects/{}", api_base, project_path); }

HttpRequest GitLabClient::get(std::string url) const {
  HttpRequest request{"GET", std::move(url), {}, std::nullopt};
  if (is_oauth) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    request.headers.emplace_back("PRIVATE-TOKEN", token);
  }
  return request;
}

std::string BitbucketClient::repo_url() const {
  return fmt::format("{}/repositories/{}/{}", api_base, workspace, repo_slug);
}

HttpRequest BitbucketClient::get(std::string url) const {
  const std::optional<std::string> user = username.empty() ? std::nullopt : std::optional<std::string>(username);
  return HttpRequest{"GET", std::move(url), {{"Authorization", make_bitbucket_auth_header(user, token)}},
                     std::nullopt};
}

ForgeClient create_forge_client(const ForgeInfo& info, std::string token, const std::optional<std::string>& username,
                                bool is_oauth, std::shared_ptr<const ForgeHttp> http) {
  switch (info.forge_type) {
    case ForgeType::github:
      return GitHubClient{github_api_base(info.hostname), info.owner, info.repo, std::move(token),
                          or_shared(std::move(http))};
    case ForgeType::gitlab:
      return GitLabClient{gitlab_api_base(info.hostname), replace_all(info.owner + "/" + info.repo, "/", "%2F"),
                          std::move(token), is_oauth, or_shared(std::move(http))};
    case ForgeType::bitbucket:
      break;
  }
  return BitbucketClient{bitbucket_api_base() + "/2.0", info.owner, info.repo, username.value_or(""),
                         std::move(token), or_shared(std::move(http))};
}

std::string_view forge_name(const ForgeClient& client) {
  switch (client.index()) {
    case 0:
      return "GitHub";
    case 1:
      return "GitLab";
    default:
      return "Bitbucket";
  }
}

std::string format_forge_api_error(std::string_view forge, long status, std::string_view body) {
  const std::string trimmed(text::trim_white_space(body));
  std::string detail;
  if (trimmed.empty() || trimmed.front() == '<') {
    detail = status_word(status);
  } else {
    bool found = false;
    if (auto parsed = json::parse(trimmed)) {
      if (const auto* message = string_member(*parsed, "message")) {
        detail = *message;
        found = true;
      } else if (const auto* error = string_member(*parsed, "error")) {
        detail = *error;
        found = true;
      } else if (parsed->is_object()) {
        if (const auto* error = parsed->find("error"); error != nullptr) {
          if (const auto* inner = string_member(*error, "message")) {
            detail = *inner;
            found = true;
          }
        }
      }
    }
    if (!found) detail = cut_body(trimmed);
  }
  return fmt::format("{} error: {} ({})", forge, detail, status);
}

Result<HttpResponse> checked_answer(std::string_view forge, HttpResult answer) {
  if (!answer) return std::unexpected(AppError::forge(fmt::format("{} API request failed: {}", forge, answer.error())));
  if (!answer->ok()) {
    if (forge == "Bitbucket") {
      logging::logger(kBitbucketLogTarget)
          ->error("Bitbucket API error: status={}, body={}", answer->status_text(), answer->body);
    }
    return std::unexpected(AppError::forge(format_forge_api_error(forge, answer->status, answer->body)));
  }
  return std::move(*answer);
}

std::optional<std::string> next_from_link_header(const HttpResponse& response) {
  const auto link = response.header("Link");
  if (!link) return std::nullopt;
  return link_next(*link);
}

namespace detail {

bool may_follow(const std::string& first, const std::string& next) {
  const auto first_origin = url_origin(first);
  const auto next_origin = url_origin(next);
  if (first_origin && next_origin && *first_origin == *next_origin) return true;
  logging::logger(kForgeLogTarget)
      ->warn("A forge list was cut: its next page lies outside the origin of its first request ({})",
             first_origin.value_or("?"));
  return false;
}

void log_cut(std::string_view what, std::size_t kept) {
  const auto origin = url_origin(what);
  logging::logger(kForgeLogTarget)
      ->warn("A forge list was cut after {} entries ({})", kept, origin.value_or("?"));
}

}  // namespace detail

}  // namespace quaverlin::forge

/*
 * Sends the account requests and words their failures. forge_get builds on send_account_request
 * and turns both a transport failure and a refusing status into a forge error that starts from the
 * forge's display name. The token is masked in those texts before they leave, because an error or
 * an answer body may repeat it.
 */
#include "account_commands/outside_requests.hpp"

#include <chrono>

#include "account_commands/forge_api_error.hpp"

namespace quaverlin::account_commands {
namespace {

constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

}  // namespace

Result<http_fetch::FetchResponse> send_account_request(std::string_view method, const std::string& url,
                                                       Headers headers, std::optional<std::string> body) {
  http_fetch::FetchOptions options;
  options.headers = std::move(headers);
  options.max_bytes = kMaxAnswerBytes;
  options.timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(15);
  // The headers carry the token, so they go to the given URL and are not sent on to wherever a
  // redirect points.
  options.follow_redirects = false;
  // Every account request carries the account's token.
  options.credentials = true;
  return http_fetch::http_send(method, url, body, options);
}

std::string_view forge_display_name(config_records::ForgeType type) {
  switch (type) {
    case config_records::ForgeType::github: return "GitHub";
    case config_records::ForgeType::gitlab: return "GitLab";
    case config_records::ForgeType::bitbucket: return "Bitbucket";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

Headers github_headers(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)},
          {"Accept", "application/vnd.github+json"},
          {"User-Agent", "Quaverlin"}};
}

// An OAuth token travels as a bearer token, any other in GitLab's own PRIVATE-TOKEN header.
Headers gitlab_headers(std::string_view token, bool is_oauth) {
  if (is_oauth) return {{"Authorization", "Bearer " + std::string(token)}};
  return {{"PRIVATE-TOKEN", std::string(token)}};
}

Result<http_fetch::FetchResponse> forge_get(config_records::ForgeType type, const std::string& url, Headers headers,
                                            std::string_view token) {
  auto response = send_account_request("GET", url, std::move(headers));
  if (!response) {
    return fail(AppError::forge(std::string(forge_display_name(type)) + " API request failed: " +
                                without_secret(response.error().text(), token)));
  }
  if (!response->ok()) {
    return fail(AppError::forge(
        without_secret(forge_api_error_text(forge_display_name(type), response->status, response->body), token)));
  }
  return response;
}

std::string without_secret(std::string text, std::string_view secret) {
  // An empty secret is found at every position, so the loop below would insert stars without end.
  if (secret.empty()) return text;
  // The search resumes after the three stars just written, so a secret made of stars is not found
  // again in its own mask. With secret "abc", "abc or abc" becomes "*** or ***".
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace quaverlin::account_commands

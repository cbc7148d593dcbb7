#pragma once
// The requests account commands send to forges and trackers: capped answers,
// a connect and a total time limit, no redirects (a redirect would carry the
// credentials to an address nobody checked), and the hosts of the services
// that are not the account's own.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_records/forge_type.hpp"
#include "error/app_error.hpp"
#include "http_fetch/http_fetch.hpp"
#include "records/record.hpp"

namespace quaverlin::account_commands {

using Headers = std::vector<std::pair<std::string, std::string>>;

Result<http_fetch::FetchResponse> send_account_request(std::string_view method, const std::string& url,
                                                       Headers headers, std::optional<std::string> body = {});

// "GitHub", "GitLab", "Bitbucket".
[[nodiscard]] std::string_view forge_display_name(config_records::ForgeType type);

// GitHub's REST headers: the bearer token, its media type, our user agent.
[[nodiscard]] Headers github_headers(std::string_view token);
// GitLab: a bearer token for an OAuth account, else PRIVATE-TOKEN.
[[nodiscard]] Headers gitlab_headers(std::string_view token, bool is_oauth);

// One GET to a forge: the answer when its status is 2xx; else "<Forge> API
// request failed: <error>" or the forge's refusal text.
Result<http_fetch::FetchResponse> forge_get(config_records::ForgeType type, const std::string& url, Headers headers,
                                            std::string_view token);

// forge_get, then the 2xx body read as a T: "Failed to parse <Forge>
// response: <error>" when it is not one.
template <class T>
Result<T> forge_json(config_records::ForgeType type, const std::string& url, Headers headers, std::string_view token) {
  auto answer = forge_get(type, url, std::move(headers), token);
  if (!answer) return fail(answer.error());
  auto decoded = records::from_json<T>(answer->body);
  if (!decoded) {
    return fail(AppError::forge("Failed to parse " + std::string(forge_display_name(type)) +
                                " response: " + decoded.error().to_string()));
  }
  return std::move(*decoded);
}

// The text of a transport failure with every copy of `secret` blotted out
// (a failing request's URL may carry it).
[[nodiscard]] std::string without_secret(std::string text, std::string_view secret);

}  // namespace quaverlin::account_commands

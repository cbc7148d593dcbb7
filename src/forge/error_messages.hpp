#pragma once
// The texts forges put in their error replies, and Bitbucket's
// authorisation header.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::forge {

// GitHub: the `message` of each `errors` entry joined by "; ", else the
// top-level `message`, else the body itself.
[[nodiscard]] std::string extract_graphql_error_messages(std::string_view body);

// GitLab: a text `message`; for an object `message`, "<member> <text>" for
// each text in each of its array members, joined by "; "; else a text
// `error`; else the body itself.
[[nodiscard]] std::string extract_json_error_message(std::string_view body);

// Bitbucket: `error.message` when it is a text, else the body itself.
[[nodiscard]] std::string extract_bitbucket_error_message(std::string_view body);

// "Bearer <token>" without a user name, else "Basic " and base64 of "user:token".
[[nodiscard]] std::string make_bitbucket_auth_header(const std::optional<std::string>& username,
                                                     std::string_view token);

}  // namespace quaverlin::forge

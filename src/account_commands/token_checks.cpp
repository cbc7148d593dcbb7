#include "account_commands/token_checks.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "account_commands/account_commands.hpp"
#include "account_commands/forge_api_error.hpp"
#include "account_commands/outside_requests.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "config_records/forge_type.hpp"
#include "forge/api_base.hpp"
#include "forge/error_messages.hpp"
#include "forge/oauth_refresh.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "text/header_lists.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::account_tokens";

// The value of a response header, any letter case of its name.
std::optional<std::string> header_value(const http_fetch::FetchResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key.size() != name.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool holds_any(const std::vector<std::string>& scopes, std::initializer_list<std::string_view> wanted) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& scope) {
    return std::find(wanted.begin(), wanted.end(), scope) != wanted.end();
  });
}

Result<std::string> verify_bitbucket(std::string_view host, const std::string& token,
                                     const std::optional<std::string>& username) {
  auto base = forge::bitbucket_api_base(host);
  if (!base) return fail(base.error());
  auto response = send_account_request("GET", *base + "/2.0/user",
                                       {{"Authorization", forge::make_bitbucket_auth_header(username, token)}});
  if (!response) {
    return fail(AppError::forge("Bitbucket API request failed: " + without_secret(response.error().text(), token)));
  }
  if (!response->ok()) {
    logging::logger("quaverlin_lib::forge::bitbucket")
        ->error("Bitbucket verify failed: status={}, body={}", response->status, without_secret(response->body, token));
    return fail(AppError::forge(without_secret(forge_api_error_text("Bitbucket", response->status, response->body), token)));
  }
  auto user = json::parse(response->body);
  if (!user) return fail(AppError::forge("Failed to parse Bitbucket user response: " + user.error().to_string()));
  const json::Value* name = user->find("username");
  if (name == nullptr || !name->is_string()) {
    return fail(AppError::forge("Failed to parse Bitbucket user response: missing field `username`"));
  }
  return name->as_string();
}

// The login a forge's user record names, which the account then shows;
// "ok" when the record names none (the token was good all the same).
std::string login_or_ok(std::string_view body, const char* field) {
  auto user = json::parse(body);
  const json::Value* login = user ? user->find(field) : nullptr;
  if (login == nullptr || !login->is_string() || login->as_string().empty()) return "ok";
  return login->as_string();
}

Result<std::string> verify_linear(const std::string& token) {
  auto response = send_account_request("POST", trackers::linear_api_origin() + "/graphql",
                                       {{"Authorization", token}, {"Content-Type", "application/json"}},
                                       std::string(R"({"query":"{ viewer { id } }"})"));
  if (!response) return fail(AppError::forge("Linear verification failed: " + without_secret(response.error().text(), token)));
  if (!response->ok()) return fail(AppError::forge("Invalid Linear API key"));
  return std::string("ok");
}

Result<std::string> verify_trello(const std::string& token, const std::optional<std::string>& key) {
  const std::string url = trackers::trello_api_origin() + "/1/members/me?key=" + forge::percent_encode(key.value_or("")) +
                          "&token=" + forge::percent_encode(token);
  auto response = send_account_request("GET", url, {});
  if (!response) {
    return fail(AppError::forge("Trello verification failed: " +
                                without_secret(without_secret(response.error().text(), url), token)));
  }
  if (!response->ok()) return fail(AppError::forge("Invalid Trello credentials"));
  return std::string("ok");
}

}  // namespace

Result<std::string> verify_forge_token(app::AppState&, std::string forge_type, std::string token,
                                       std::optional<std::string> username, std::optional<std::string> hostname) {
  logging::logger(kLogTarget)->info("verify_forge_token: forge_type={}, token_len={}", forge_type, token.size());
  std::optional<std::string> host;
  if (hostname) {
    host = normalize_account_host(*hostname);
    if (host->empty()) host.reset();
  }
  // Checked as a saved account's host is: verifying sends the secret too.
  if (host) {
    if (auto checked = check_account_host(*host, forge_type); !checked) return fail(checked.error());
  }
  if (auto forge = config_records::parse_forge_type(forge_type)) {
    switch (*forge) {
      case ForgeType::bitbucket: return verify_bitbucket(host.value_or(std::string(forge::kBitbucketCloudHost)), token, username);
      case ForgeType::github: {
        auto answer = forge_get(ForgeType::github, forge::github_api_base(host.value_or("github.com")) + "/user",
                                github_headers(token), token);
        if (!answer) return fail(answer.error());
        return login_or_ok(answer->body, "login");
      }
      case ForgeType::gitlab: {
        auto answer = forge_get(ForgeType::gitlab, forge::gitlab_api_base(host.value_or("gitlab.com")) + "/user",
                                {{"PRIVATE-TOKEN", token}}, token);
        if (!answer) return fail(answer.error());
        return login_or_ok(answer->body, "username");
      }
    }
  }
  if (forge_type == "jira") {
    if (!username || username->empty()) return fail(AppError::invalid_operation("Email is required for Jira"));
    return std::string("ok");
  }
  if (forge_type == "taiga") {
    if (!host) return std::string("ok");
    auto login = forge::login_taiga(*host, username.value_or(""), token);
    if (!login) return fail(login.error());
    return std::string("ok");
  }
  if (forge_type == "linear") return verify_linear(token);
  if (forge_type == "trello") return verify_trello(token, username);
  return fail(AppError::invalid_operation("Unknown Git provider: " + forge_type));
}

Result<ForgeTokenCapabilities> check_forge_token_scopes(app::AppState& state, std::string token_id) {
  forge::FreshForgeToken account;
  ForgeType type{};
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto fresh = forge::get_fresh_forge_token(*db, token_id, &state.events());
    if (!fresh) return fail(fresh.error());
    account = std::move(*fresh);
    auto parsed = config_records::parse_forge_type(account.forge_type);
    if (!parsed) return fail(AppError::invalid_operation(parsed.error()));
    type = *parsed;
  }
  ForgeTokenCapabilities out;
  switch (type) {
    case ForgeType::github: {
      auto answer = forge_get(type, forge::github_api_base(account.hostname) + "/user", github_headers(account.token),
                              account.token);
      if (!answer) return fail(answer.error());
      const auto scopes = header_value(*answer, "x-oauth-scopes");
      if (!scopes || scopes->empty() || !printable_header(*scopes)) return out;
      out.scopes = text::split_comma_list(*scopes);
      out.can_create_repos = holds_any(out.scopes, {"repo", "public_repo"});
      return out;
    }
    case ForgeType::gitlab: {
      const std::string base = forge::gitlab_api_base(account.hostname);
      if (account.is_oauth) {
        auto answer = forge_get(type, base + "/user", {{"Authorization", "Bearer " + account.token}}, account.token);
        if (!answer) return fail(answer.error());
        return ForgeTokenCapabilities{true, {"api", "read_user"}};
      }
      auto answer = forge_get(type, base + "/personal_access_tokens/self", {{"PRIVATE-TOKEN", account.token}},
                              account.token);
      if (!answer) return fail(answer.error());
      auto info = json::parse(answer->body);
      if (!info) return fail(AppError::forge("Failed to parse GitLab token info: " + info.error().to_string()));
      const json::Value* scopes = info->find("scopes");
      if (scopes == nullptr || !scopes->is_array()) {
        return fail(AppError::forge("Failed to parse GitLab token info: missing field `scopes`"));
      }
      for (const auto& scope : scopes->as_array()) {
        if (!scope.is_string()) return fail(AppError::forge("Failed to parse GitLab token info: a scope is no text"));
        out.scopes.push_back(scope.as_string());
      }
      out.can_create_repos = holds_any(out.scopes, {"api"});
      return out;
    }
    case ForgeType::bitbucket: {
      auto base = forge::bitbucket_api_base(account.hostname);
      if (!base) return fail(base.error());
      auto answer = forge_get(type, *base + "/2.0/user",
                              {{"Authorization", forge::make_bitbucket_auth_header(account.username, account.token)}},
                              account.token);
      if (!answer) return fail(answer.error());
      const auto scopes = header_value(*answer, "x-oauth-scopes");
      if (scopes && printable_header(*scopes)) out.scopes = text::split_scope_list(*scopes);
      out.can_create_repos = holds_any(out.scopes, {"repository:admin", "repository:write"});
      return out;
    }
  }
  return out;
}

void register_token_check_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  table.add(command("verify_forge_token", &verify_forge_token, arg<std::string>("forge_type"),
                    arg<std::string>("token"), optional_arg<std::string>("username"),
                    optional_arg<std::string>("hostname")));
  table.add(command("check_forge_token_scopes", &check_forge_token_scopes, arg<std::string>("token_id")));
}

}  // namespace quaverlin::account_commands

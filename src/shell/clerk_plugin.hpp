#pragma once
// The sign-in plug-in's commands ("plugin:clerk|..."): the front end's
// sign-in client asks `initialize` for the account service's address, and
// keeps the client's authorization header here, across restarts, with
// `get_client_authorization_header` and `set_client_authorization_header`.
// The store and the service's address are the kept sign-in's
// (account_sign_in), which the installation's tools read too.

#include <filesystem>
#include <string_view>

#include "account_sign_in/stored_sign_in.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::shell {

using account_sign_in::configured_frontend_api;
using account_sign_in::decode_publishable_key;
using account_sign_in::FrontendApi;
using account_sign_in::kMaxClientAuthorizationBytes;
using account_sign_in::load_client_authorization;
using account_sign_in::save_client_authorization;

// Runs "initialize", "get_client_authorization_header" or
// "set_client_authorization_header" ({"header": string | null}) against the store file.
Result<json::Value> run_clerk_command(std::string_view command, const json::Value& args,
                                      const std::filesystem::path& store);

}  // namespace quaverlin::shell

#pragma once
// A token for the signed-in user, asked of the account service with the
// client header the desktop's sign-in keeps: the client's active session
// (the last active one, else the first active one) gives a fresh short-lived
// token, the credential the sync backend takes. Nothing is written: a header
// the service replaces stays the desktop's to keep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_sign_in/stored_sign_in.hpp"
#include "error/app_error.hpp"

namespace quaverlin::account_sign_in {

inline constexpr std::string_view kNotSignedInText =
    "no sync sign-in on this device: sign in to the desktop app first";

// The session token for `header` at `api`. A client with no active session,
// or a header the service refuses as unknown (401), fails with
// kNotSignedInText (a user message); a service that cannot be reached or
// fails otherwise, as environmental, with the service's words.
Result<std::string> fetch_session_token(const FrontendApi& api, const std::string& header);

// When the token stops being taken (its "exp" claim, seconds since the
// epoch), when it says.
std::optional<std::int64_t> token_expiry(std::string_view jwt);
// Whose token it is (its "sub" claim, the account's user id), when it says.
// Read without checking the signature: the service it is presented to does.
std::optional<std::string> token_subject(std::string_view jwt);

// The same for the sign-in kept on this machine (`sign_in_store_path`, at
// the configured account service); no kept header fails with kNotSignedInText.
Result<std::string> signed_in_session_token();

}  // namespace quaverlin::account_sign_in

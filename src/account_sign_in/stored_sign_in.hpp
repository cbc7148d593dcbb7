#pragma once
// The desktop's sign-in as it is kept on this machine: the account
// service's address, from a publishable key, and the client's authorization
// header in the store file "clerk-store" of the application's data folder.
// The desktop's sign-in client writes the store; the tools of the same
// installation (the migration tool) read it to act for the signed-in user.
//
// The address comes from a publishable key: "pk_test_" or "pk_live_"
// followed by base64 of "<host>[:<port>]$". The built-in key names the
// application's own account service; QUAVERLIN_CLERK_PUBLISHABLE_KEY
// replaces it (tests point it at a local stand-in). The service is always
// reached over https.
//
// The header is a credential: the store file is replaced atomically, ends
// with mode 0600, and the header never goes to the log. A store that cannot
// be read or does not parse counts as empty (signed out).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::account_sign_in {

struct FrontendApi {
  std::string publishable_key;
  std::string host;    // "clerk.example.com" or "127.0.0.1:8443", lower case
  std::string origin;  // "https://" + host
};

// Decodes and checks a publishable key; fails with "Invalid publishable key: " and the reason.
Result<FrontendApi> decode_publishable_key(std::string_view key);

// The key of QUAVERLIN_CLERK_PUBLISHABLE_KEY when set and not empty, else the built-in one.
Result<FrontendApi> configured_frontend_api();

// The longest authorization header kept; a longer one is refused.
inline constexpr std::size_t kMaxClientAuthorizationBytes = 8 * 1024;

// "clerk-store" in the application's data folder (which QUAVERLIN_DATA_DIR
// does not move: the store belongs to the desktop's own folder).
Result<std::filesystem::path> sign_in_store_path();

// The kept header, or none when the store is missing, unreadable or damaged.
std::optional<std::string> load_client_authorization(const std::filesystem::path& store);
// Replaces the kept header (none clears it); creates the store's folder when missing.
Result<void> save_client_authorization(const std::filesystem::path& store, const std::optional<std::string>& header);

}  // namespace quaverlin::account_sign_in

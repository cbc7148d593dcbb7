#pragma once
// This device as the sync backend knows it, for content that earlier
// versions kept encrypted: the device id and key pair the desktop program
// stored, the signed-in user's sync credential (a token the account service
// gives for the desktop's kept sign-in), the backend's deployment,
// and the content cipher of each session already unwrapped. Built at most
// once per run, on the first need.

#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account_sign_in/stored_sign_in.hpp"
#include "convex_client/convex_client.hpp"
#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "migration/legacy_crypto.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kNoWrappedKeyText =
    "no wrapped session key on Convex for this device - session's content key was never shared with this device";

// The signed-in user's credential at the backend and how to renew it: the
// account service's tokens live for a minute or so, far less than a run.
struct BackendCredential {
  account_sign_in::FrontendApi account_service;
  std::string sign_in_header;
  std::optional<std::int64_t> expires;  // seconds since the epoch
  std::mutex mutex;
};

struct HydrationContext {
  std::string deployment_url;
  // Connected to the deployment and signed in with the user's sync credential.
  std::unique_ptr<convex_client::ConvexClient> client;
  // None for a context whose client was signed in by other means.
  std::shared_ptr<BackendCredential> credential;
  std::string device_id;
  std::string device_private_key;
  std::string device_public_key;
  std::map<std::string, SharedSessionCipher> ciphers;  // by local session id
};

struct HydrationSlot {
  std::optional<HydrationContext> context;
};

Result<std::optional<std::string>> load_app_setting(const db::Pool& pool, std::string_view key);

// Prints "    [convex] connecting to {}" on standard error before it connects.
// Without a kept desktop sign-in it fails before any request, with
// "no sync sign-in on this device: sign in to the desktop app first".
// The stored private key is opened with the data folder's key when the
// desktop program sealed it, and read as plain base64 otherwise. The client
// runs on `io`.
Result<HydrationContext> init_hydration(const std::optional<std::string>& convex_url, const db::Pool& pool,
                                        const std::filesystem::path& data_dir, boost::asio::io_context* io,
                                        std::ostream& log);

// One backend query's outcome. The credential is renewed first when little
// is left of it; a renewal that fails is the query's client failure.
struct ConvexQueryOutcome {
  enum class Kind { value, error_message, app_error, client_failure };
  Kind kind = Kind::value;
  json::Value value;  // the value, or the application error's data
  std::string text;   // the error message, or "Convex query failed: {}"
};
ConvexQueryOutcome run_convex_query(const HydrationContext& context, std::string_view function, json::Object args);

AppError no_wrapped_key();
bool is_no_wrapped_key(const AppError& error);

Result<std::string> fetch_wrapped_session_key(const HydrationContext& context, const std::string& backend_session_id,
                                              const std::string& device_id);

// The session's content cipher, found through its mirror row, fetched,
// unwrapped and kept in the context; prints the "[hydration]" line.
Result<SharedSessionCipher> session_content_cipher(HydrationContext& context, const std::string& local_session_id,
                                                   const db::Pool& pool, std::ostream& log);

}  // namespace quaverlin::migration

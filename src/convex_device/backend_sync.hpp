#pragma once
// The application's one connection to the sync backend, and the
// registration of this device's key with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "convex_client/convex_client.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::convex_device {

// The signed-in user as the backend knows them.
struct AccountIdentity {
  std::string user_id;
  std::vector<std::string> org_ids;
};

struct SyncConnection {
  std::string endpoint;
  std::string device_id;
  std::optional<AccountIdentity> account;
  std::unique_ptr<convex_client::ConvexClient> client;
};

// The slot of the current connection: empty at start-up.
struct BackendSync {
  mutable std::shared_mutex mutex;
  std::optional<SyncConnection> connection;
  // The last registration of the device key, in words (see get_device_key_status).
  std::optional<std::string> device_key;
};

// The deployment unless QUAVERLIN_CONVEX_URL names another.
inline constexpr std::string_view kDefaultDeploymentUrl = "https://sync.quaverlin.app";
std::string deployment_url_from_environment();

// The application's slot, made on first use.
std::shared_ptr<BackendSync> backend_sync(app::AppState& state);

// Connects a client for `endpoint`; the client's error text on failure.
std::expected<SyncConnection, std::string> connect_convex_client(app::AppState& state, std::string endpoint,
                                                                 std::string device_id);

inline constexpr std::string_view kAccountIdentitySetting = "_account_identity";

// The stored account identity of the signed-in user (the app setting
// "_account_identity": {"user_id", "org_ids"}), when there is one.
std::optional<AccountIdentity> stored_account_identity(app::AppState& state);
// Stores the signed-in user's identity (none removes it, once signed out).
Result<void> store_account_identity(app::AppState& state, const std::optional<AccountIdentity>& identity);

// How a registration ended; every outcome but `synced` has been logged as a warning.
enum class DeviceKeyOutcome {
  synced,
  database_not_ready,
  unreadable_setting,
  broken_setting,  // the stored pair does not parse, or its private key no longer opens
  not_stored,
  empty_public_key,
  no_organizations,
  no_connection,
  sync_failed,
};

inline constexpr std::string_view kDeviceKeypairSetting = "_device_keypair";

// Loads this device's P-256 key pair from the settings table (making and
// storing it the first time) and publishes its public key for every
// organisation of the connection's account. A stored pair is never replaced
// here: one that cannot be read, or whose private key no longer opens, is
// not published. A private key an earlier version kept in the clear is
// sealed in place (only while the setting still holds what was read).
DeviceKeyOutcome register_device_key(app::AppState& state, const std::string& device_id);

// The 32-byte private scalar from the stored `privateKey`, in either form:
// sealed with the data folder's key, or bare base64 as earlier versions kept it.
Result<std::string> open_device_private_key(std::string_view stored, const std::filesystem::path& data_dir);

}  // namespace quaverlin::convex_device

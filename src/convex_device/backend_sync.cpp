#include "convex_device/backend_sync.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_state.hpp"
#include "db/app_settings.hpp"
#include "db/handle.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "secrets/secrets.hpp"
#include "text/base64.hpp"

namespace quaverlin::convex_device {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::convex_device"); }

struct StoredKeypair {
  std::string public_key;
  std::string private_key;
};
constexpr auto describe(records::tag<StoredKeypair>) {
  using R = StoredKeypair;
  return records::record<R>("Stored", records::field("publicKey", &R::public_key),
                            records::field("privateKey", &R::private_key));
}

struct AccountRecord {
  std::string user_id;
  std::vector<std::string> org_ids;
};
constexpr auto describe(records::tag<AccountRecord>) {
  using R = AccountRecord;
  return records::record<R>("AccountIdentity", records::field("user_id", &R::user_id),
                            records::field("org_ids", &R::org_ids));
}

struct KeyPair {
  std::string public_key;   // 65 bytes: 4, X, Y
  std::string private_key;  // 32 bytes
};

std::optional<KeyPair> generate_p256_pair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::nullopt;
  KeyPair pair;
  pair.public_key.resize(65);
  std::size_t length = 0;
  BIGNUM* scalar = nullptr;
  bool ok = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            reinterpret_cast<unsigned char*>(pair.public_key.data()),
                                            pair.public_key.size(), &length) == 1 &&
            length == 65 && pair.public_key[0] == 4 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1;
  if (ok) {
    pair.private_key.resize(32);
    ok = BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(pair.private_key.data()), 32) == 32;
  }
  BN_clear_free(scalar);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return pair;
}

// Why the stored pair's `privateKey` is no key this device can use, if it
// is not.
std::optional<std::string> private_key_fault(const json::Value& stored, const std::filesystem::path& data_dir) {
  const json::Value* sealed = stored.find("privateKey");
  if (sealed == nullptr || !sealed->is_string()) return "there is none";
  // Without the data folder there is no key file to open it with.
  if (secrets::is_sealed(sealed->as_string()) && data_dir.empty()) return "no data folder";
  auto opened = open_device_private_key(sealed->as_string(), data_dir);
  if (!opened) return opened.error().display();
  const std::size_t size = opened->size();
  std::fill(opened->begin(), opened->end(), '\0');
  if (size != 32) return "it holds " + std::to_string(size) + " bytes, not 32";
  return std::nullopt;
}

// An earlier version kept the private scalar as bare base64. It is sealed
// in place, the rest of the stored pair left as it was; the write only
// lands while the setting still holds the text that was read, so a pair
// stored meanwhile by another writer is kept. A failure leaves the old form,
// which every reader still takes.
void seal_plain_private_key(const db::DbHandle& db, const std::string& stored_text, json::Value stored,
                            const std::filesystem::path& data_dir, const std::string& device_id) {
  const json::Value* plain = stored.find("privateKey");
  if (plain == nullptr || !plain->is_string() || secrets::is_sealed(plain->as_string())) return;
  if (data_dir.empty()) {
    log()->warn("register_device_key: no data folder to protect the stored private key with (device {})", device_id);
    return;
  }
  auto scalar = open_device_private_key(plain->as_string(), data_dir);
  if (!scalar) return;
  auto sealed = secrets::seal(*scalar, data_dir);
  std::fill(scalar->begin(), scalar->end(), '\0');
  if (!sealed) {
    log()->warn("register_device_key: could not protect the stored private key ({}); device {} keeps the old form",
                sealed.error().display(), device_id);
    return;
  }
  stored.as_object().insert_or_assign("privateKey", json::Value(std::move(*sealed)));
  auto written = db::execute_write(db, "UPDATE app_settings SET value = ? WHERE key = ? AND value = ?",
                                   {records::to_json(stored), kDeviceKeypairSetting, stored_text});
  if (!written) {
    log()->warn("register_device_key: could not store the protected private key ({}); device {} keeps the old form",
                written.error().display(), device_id);
  } else if (*written == 0) {
    log()->info("register_device_key: the key pair changed while its private key was being protected; kept as stored");
  }
}

}  // namespace

std::string deployment_url_from_environment() {
  const char* url = std::getenv("QUAVERLIN_CONVEX_URL");
  return url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultDeploymentUrl);
}

std::shared_ptr<BackendSync> backend_sync(app::AppState& state) {
  if (auto existing = state.backend_sync()) return existing;
  return state.publish_backend_sync(std::make_shared<BackendSync>());
}

std::expected<SyncConnection, std::string> connect_convex_client(app::AppState& state, std::string endpoint,
                                                                 std::string device_id) {
  auto client = convex_client::ConvexClient::connect(state.runtime().io(), endpoint);
  if (!client) return std::unexpected(client.error());
  return SyncConnection{std::move(endpoint), std::move(device_id), std::nullopt, std::move(*client)};
}

std::optional<AccountIdentity> stored_account_identity(app::AppState& state) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto stored = db::read_app_setting(*db->pool, kAccountIdentitySetting);
  if (!stored || !*stored) return std::nullopt;
  auto account = records::from_json<AccountRecord>(**stored);
  if (!account) return std::nullopt;
  return AccountIdentity{account->user_id, account->org_ids};
}

Result<void> store_account_identity(app::AppState& state, const std::optional<AccountIdentity>& identity) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (!identity) {
    auto removed = db::execute_write(*db, "DELETE FROM app_settings WHERE key = ?", {kAccountIdentitySetting});
    if (!removed) return fail(removed.error());
    return {};
  }
  return db::upsert_app_setting(*db, kAccountIdentitySetting,
                                records::to_json(AccountRecord{identity->user_id, identity->org_ids}));
}

Result<std::string> open_device_private_key(std::string_view stored, const std::filesystem::path& data_dir) {
  if (secrets::is_sealed(stored)) return secrets::unseal(stored, data_dir);
  return text::decode_base64(stored);
}

DeviceKeyOutcome register_device_key(app::AppState& state, const std::string& device_id) {
  std::string public_key;
  {
    auto db = state.db().try_get();
    if (!db) {
      log()->warn("register_device_key: skipping - database not initialized yet for device {}", device_id);
      return DeviceKeyOutcome::database_not_ready;
    }
    auto stored = db::read_app_setting(*db->pool, kDeviceKeypairSetting);
    if (!stored) {
      // Never replaced on a read failure: the stored pair may be fine.
      log()->warn("register_device_key: could not read the stored key pair ({}); device {} not registered",
                  stored.error().display(), device_id);
      return DeviceKeyOutcome::unreadable_setting;
    }
    std::string stored_text = stored->value_or(std::string());
    bool made_here = false;
    if (stored_text.empty()) {
      auto pair = generate_p256_pair();
      if (!pair) {
        log()->warn("register_device_key: could not make a key pair; device {} not registered", device_id);
        return DeviceKeyOutcome::not_stored;
      }
      const auto data_dir = state.data_dir();
      if (data_dir.empty()) {
        log()->warn("register_device_key: no data folder to protect the key with; device {} not registered", device_id);
        return DeviceKeyOutcome::not_stored;
      }
      auto sealed = secrets::seal(pair->private_key, data_dir);
      std::fill(pair->private_key.begin(), pair->private_key.end(), '\0');
      if (!sealed) {
        log()->warn("register_device_key: could not protect the new private key ({}); device {} not registered",
                    sealed.error().display(), device_id);
        return DeviceKeyOutcome::not_stored;
      }
      StoredKeypair record{text::encode_base64(pair->public_key), *sealed};
      const std::string made = records::to_json(record);
      // Stored only where no pair is yet: another registration that also
      // found none may have stored its own meanwhile, and published it. That
      // one is kept, and is the one published here too, so that the backend
      // never holds a key whose private half is gone. A pair that was not
      // kept is never published: the device could not open what others make
      // for it.
      auto kept = db::store_app_setting_if_unset(*db, kDeviceKeypairSetting, made);
      if (!kept) {
        log()->warn("register_device_key: could not store the new key pair ({}); device {} not registered",
                    kept.error().display(), device_id);
        return DeviceKeyOutcome::not_stored;
      }
      if (*kept == made) {
        public_key = record.public_key;
        made_here = true;
      } else {
        log()->info("register_device_key: another registration stored a key pair first; device {} publishes that one",
                    device_id);
        stored_text = std::move(*kept);
      }
    }
    if (!made_here) {
      auto parsed = json::parse(stored_text);
      if (!parsed) {
        log()->warn(
            "register_device_key: stored keypair JSON failed to parse ({}); device {} not registered. Clear the "
            "`_device_keypair` setting to regenerate.",
            parsed.error().to_string(), device_id);
        return DeviceKeyOutcome::broken_setting;
      }
      const json::Value* key = parsed->find("publicKey");
      if (key != nullptr && key->is_string()) public_key = key->as_string();
      // Published only while this device can open what others seal for it.
      // A private key sealed under a key file that is gone (secrets.key lost
      // or replaced, a data folder restored without it) opens nothing. The
      // pair is kept, as a broken one is: the key file may come back.
      if (!public_key.empty()) {
        if (auto unopened = private_key_fault(*parsed, state.data_dir())) {
          log()->warn(
              "register_device_key: the stored private key cannot be opened ({}); device {} not registered, as other "
              "devices could not share keys with it. Put back the data folder's secrets.key, or clear the "
              "`_device_keypair` setting to make a new key pair.",
              *unopened, device_id);
          return DeviceKeyOutcome::broken_setting;
        }
        seal_plain_private_key(*db, stored_text, std::move(*parsed), state.data_dir(), device_id);
      }
    }
  }
  if (public_key.empty()) {
    log()->warn("register_device_key: empty public key after load/generate for device {}; skipping", device_id);
    return DeviceKeyOutcome::empty_public_key;
  }

  auto sync = backend_sync(state);
  std::vector<std::string> org_ids;
  {
    std::shared_lock lock(sync->mutex);
    if (sync->connection && sync->connection->account) org_ids = sync->connection->account->org_ids;
  }
  if (org_ids.empty()) {
    log()->warn("No organization ids available for device key registration");
    return DeviceKeyOutcome::no_organizations;
  }
  json::Array orgs;
  for (const auto& id : org_ids) orgs.emplace_back(id);
  json::Object args{{"deviceId", device_id},
                    {"orgIds", json::Value(std::move(orgs))},
                    {"publicKey", public_key},
                    {"algorithm", "ECDH-P256"}};

  std::unique_lock lock(sync->mutex);
  if (!sync->connection) return DeviceKeyOutcome::no_connection;
  const auto outcome = sync->connection->client->mutation("deviceKeys:syncOrgs", std::move(args));
  if (outcome.kind != convex_client::FunctionOutcome::Kind::value) {
    log()->warn("Failed to sync device key orgs: {}", outcome.message);
    return DeviceKeyOutcome::sync_failed;
  }
  log()->info("Device key synced across {} org(s): {}", org_ids.size(), device_id);
  return DeviceKeyOutcome::synced;
}

}  // namespace quaverlin::convex_device

// Connecting to the sync backend and registering this device's key, against
// a local backend that the official client library also talks to.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "account_commands/user_identity.hpp"
#include "commands/app_fixture.hpp"
#include "commands/command_args.hpp"
#include "commands/command_table.hpp"
#include "convex_commands/convex_commands.hpp"
#include "convex_device/backend_stub.hpp"
#include "convex_device/backend_sync.hpp"
#include "db/app_settings.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "runtime/runtime.hpp"
#include "secrets/secrets.hpp"
#include "support/node_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::convex_device {
namespace {

using testing::BackendStub;

// One authority for the program's local backends, trusted by this process
// and by Node.
const std::filesystem::path& authority_dir() {
  static quaverlin::testing::TempDir dir;
  static const bool trusted = [] {
    BackendStub made(dir.path());
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    ::setenv("NODE_EXTRA_CA_CERTS", made.ca_file().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return dir.path();
}

struct Backend {
  Backend() : stub(authority_dir()) {
    app.state().publish_data_dir(app.env().data_dir());
    set_setting("_account_identity", R"({"user_id":"u1","org_ids":["org-a","org-b"]})");
  }
  void set_setting(std::string_view key, std::string_view value) {
    auto db = app.state().db().get();
    ASSERT_TRUE(db::upsert_app_setting(*db, key, value));
  }
  std::optional<std::string> setting(std::string_view key) {
    auto db = app.state().db().get();
    return db::read_app_setting(*db->pool, key).value();
  }
  Result<void> configure(const std::string& device) {
    return convex_commands::configure_convex(app.state(), stub.url(), device);
  }

  BackendStub stub;
  quaverlin::testing::AppFixture app;
};

TEST(DeviceKey, TheFirstRegistrationMakesStoresAndPublishesTheKeyTheNextReusesIt) {
  Backend b;
  EXPECT_EQ(convex_commands::get_convex_status(b.app.state()), "disconnected");
  ASSERT_TRUE(b.configure("dev-1"));
  EXPECT_EQ(convex_commands::get_convex_status(b.app.state()), "connected:" + b.stub.url());

  auto registrations = b.stub.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  const auto& args = registrations[0];
  EXPECT_EQ(args.find("deviceId")->as_string(), "dev-1");
  EXPECT_EQ(records::to_json(*args.find("orgIds")), R"(["org-a","org-b"])");
  EXPECT_EQ(args.find("algorithm")->as_string(), "ECDH-P256");
  EXPECT_EQ(args.find("privateKey"), nullptr);
  const std::string public_key = args.find("publicKey")->as_string();
  const auto point = text::decode_base64(public_key).value();
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], '\x04');

  const auto stored = json::parse(b.setting(kDeviceKeypairSetting).value()).value();
  EXPECT_EQ(stored.find("publicKey")->as_string(), public_key);
  const std::string private_key = stored.find("privateKey")->as_string();
  EXPECT_TRUE(secrets::is_sealed(private_key));
  EXPECT_EQ(open_device_private_key(private_key, b.app.env().data_dir()).value().size(), 32u);

  const auto before = b.setting(kDeviceKeypairSetting);
  ASSERT_TRUE(b.configure("dev-1"));
  registrations = b.stub.registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].find("publicKey")->as_string(), public_key);
  EXPECT_EQ(b.setting(kDeviceKeypairSetting), before);
}

// After the sign-in, the front end tells the desktop who is signed in, with
// the user's organisations, then connects with the sign-in's token: the
// connection is signed in with the token and the key is published for those
// organisations. Signing out removes the account.
TEST(DeviceKey, TheSignedInUsersOrganisationsAndTokenPublishTheKeyThroughTheCommands) {
  Backend b;
  b.set_setting(kAccountIdentitySetting, "");
  quaverlin::testing::ScopedEnv deployment("QUAVERLIN_CONVEX_URL", b.stub.url());
  commands::CommandTable table;
  convex_commands::register_convex_commands(table);
  account_commands::register_user_identity_commands(table);
  auto invoke = [&](std::string_view name, const std::string& args) {
    return table.invoke(b.app.state(), name, commands::InvokePayload(json::parse(args).value())).value();
  };
  EXPECT_EQ(invoke("get_device_key_status", "{}").json, R"("not registered yet")");
  const auto identity = invoke("set_current_user_identity",
                               R"({"userId":"user_7","displayName":"Ann","orgIds":["org-x","org-y"]})");
  ASSERT_TRUE(identity.ok) << identity.json;
  EXPECT_EQ(b.setting(kAccountIdentitySetting), R"({"user_id":"user_7","org_ids":["org-x","org-y"]})");
  const auto configured = invoke("configure_convex", R"({"deviceId":"dev-9","jwt":"signed-in-token"})");
  ASSERT_TRUE(configured.ok) << configured.json;
  const auto received = b.stub.received();
  EXPECT_TRUE(std::ranges::any_of(received, [](const json::Value& m) {
    const json::Value* type = m.find("type");
    const json::Value* value = m.find("value");
    return type && type->as_string() == "Authenticate" && value && value->as_string() == "signed-in-token";
  })) << "the connection is signed in with the token";
  auto registrations = b.stub.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].find("deviceId")->as_string(), "dev-9");
  EXPECT_EQ(records::to_json(*registrations[0].find("orgIds")), R"(["org-x","org-y"])");
  EXPECT_EQ(invoke("get_device_key_status", "{}").json, R"x("published for 2 organisation(s)")x");

  // The same user named again without organisations keeps them.
  ASSERT_TRUE(invoke("set_current_user_identity", R"({"userId":"user_7","displayName":"Ann B"})").ok);
  EXPECT_EQ(b.setting(kAccountIdentitySetting), R"({"user_id":"user_7","org_ids":["org-x","org-y"]})");

  ASSERT_TRUE(invoke("set_current_user_identity", R"({"userId":"user_8","displayName":"Bo","orgIds":[]})").ok);
  const auto lone = invoke("configure_convex", R"({"deviceId":"dev-9","jwt":"t2"})");
  ASSERT_TRUE(lone.ok) << lone.json;
  EXPECT_EQ(invoke("get_device_key_status", "{}").json, R"("not published: the account belongs to no organisation")");
  EXPECT_EQ(b.stub.registrations().size(), 1u);

  ASSERT_TRUE(invoke("set_current_user_identity", R"({"userId":"","displayName":""})").ok);
  EXPECT_EQ(b.setting(kAccountIdentitySetting), std::nullopt) << "signed out, no account is kept";
}

// Two first registrations, both of which found no pair (a sign-in that
// settles twice in quick succession): the first one stores its pair and
// publishes it; the second one's read came before that write, which lands
// just before its own (a trigger replays the first one's write there). The
// first pair stays, and the second registration publishes it too: every
// public key the backend was given is the stored one.
TEST(DeviceKey, TwoFirstRegistrationsPublishTheOnePairThatIsStored) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-r"));
  const std::string first = b.setting(kDeviceKeypairSetting).value();
  auto db = b.app.state().db().get();
  ASSERT_TRUE(db);
  b.set_setting("_first_registrations_pair", first);
  ASSERT_TRUE(db::execute_write(*db, "DELETE FROM app_settings WHERE key = ?", {kDeviceKeypairSetting}));
  ASSERT_TRUE(db::execute_write(
      *db,
      "CREATE TRIGGER the_first_registration_writes BEFORE INSERT ON app_settings "
      "WHEN NEW.key = '_device_keypair' AND NOT EXISTS (SELECT 1 FROM app_settings WHERE key = '_device_keypair') "
      "BEGIN INSERT INTO app_settings (key, value) "
      "SELECT '_device_keypair', value FROM app_settings WHERE key = '_first_registrations_pair'; END",
      {}));

  EXPECT_EQ(register_device_key(b.app.state(), "dev-r"), DeviceKeyOutcome::synced);
  // Compared whole, not printed: the pair holds the (sealed) private key.
  EXPECT_TRUE(b.setting(kDeviceKeypairSetting) == first) << "the first registration's pair was replaced";
  const std::string stored = json::parse(b.setting(kDeviceKeypairSetting).value()).value().find("publicKey")->as_string();
  EXPECT_EQ(stored, json::parse(first).value().find("publicKey")->as_string());
  const auto registrations = b.stub.registrations();
  ASSERT_EQ(registrations.size(), 2u);
  for (const auto& published : registrations) {
    EXPECT_EQ(published.find("publicKey")->as_string(), stored) << "a public key was published that is not stored";
  }
}

TEST(DeviceKey, StoredValuesDecideWhetherAPairIsMadeOrTheRegistrationStops) {
  struct Case {
    std::string stored;
    DeviceKeyOutcome outcome;
    bool replaced;
  };
  const std::string plain_key = text::encode_base64(std::string(32, '\x07'));
  const std::vector<Case> cases = {
      {"", DeviceKeyOutcome::synced, true},
      {"{}", DeviceKeyOutcome::empty_public_key, false},
      {"not json", DeviceKeyOutcome::broken_setting, false},
      // The plain form is read, and sealed in place.
      {R"({"publicKey":"BAAA","privateKey":")" + plain_key + R"("})", DeviceKeyOutcome::synced, true},
      {R"({"publicKey":"BAAA"})", DeviceKeyOutcome::broken_setting, false},
      {R"({"publicKey":"BAAA","privateKey":"AAAA"})", DeviceKeyOutcome::broken_setting, false},
  };
  for (const auto& c : cases) {
    Backend b;
    b.set_setting(kDeviceKeypairSetting, c.stored);
    ASSERT_TRUE(b.configure("dev-2"));
    EXPECT_EQ(register_device_key(b.app.state(), "dev-2"), c.outcome) << c.stored;
    EXPECT_EQ(b.setting(kDeviceKeypairSetting) != c.stored, c.replaced) << c.stored;
  }
}

// The data folder's key file is lost (or replaced): the stored private key
// no longer opens, so the public key is not published again, as if this
// device could still read what other devices seal for it. The pair is kept
// (the key file may come back) and Settings says it could not be read.
TEST(DeviceKey, APairWhosePrivateKeyNoLongerOpensIsNotPublished) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-7"));
  ASSERT_EQ(b.stub.registrations().size(), 1u);
  const auto stored = b.setting(kDeviceKeypairSetting);
  ASSERT_TRUE(std::filesystem::remove(secrets::key_file_path(b.app.env().data_dir())));

  ASSERT_TRUE(b.configure("dev-7"));
  EXPECT_EQ(b.stub.registrations().size(), 1u) << "a key this device cannot use was published";
  EXPECT_EQ(convex_commands::get_device_key_status(b.app.state()),
            "not published: this device's key could not be read or kept (see the log)");
  EXPECT_EQ(b.setting(kDeviceKeypairSetting), stored);
}

// A pair an earlier version stored with the private key in bare base64:
// the registration seals it in place and publishes the same public key,
// and the sealed key opens to the same scalar.
TEST(DeviceKey, APlainPrivateKeyIsSealedInPlaceAndKeepsItsPair) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-8"));
  const auto made = json::parse(b.setting(kDeviceKeypairSetting).value()).value();
  const std::string public_key = made.find("publicKey")->as_string();
  const std::string scalar =
      open_device_private_key(made.find("privateKey")->as_string(), b.app.env().data_dir()).value();
  const std::string plain = text::encode_base64(scalar);
  b.set_setting(kDeviceKeypairSetting, R"({"publicKey":")" + public_key + R"(","privateKey":")" + plain + R"("})");

  ASSERT_TRUE(b.configure("dev-8"));
  const auto registrations = b.stub.registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].find("publicKey")->as_string(), public_key);
  const auto stored = json::parse(b.setting(kDeviceKeypairSetting).value()).value();
  EXPECT_EQ(stored.find("publicKey")->as_string(), public_key);
  const std::string private_key = stored.find("privateKey")->as_string();
  EXPECT_TRUE(secrets::is_sealed(private_key)) << "the private key is still kept in the clear";
  EXPECT_EQ(b.setting(kDeviceKeypairSetting)->find(plain), std::string::npos);
  EXPECT_EQ(open_device_private_key(private_key, b.app.env().data_dir()).value(), scalar);
}

TEST(DeviceKey, APrivateKeyKeptInThePlainFormIsStillRead) {
  quaverlin::testing::TempDir dir;
  const std::string scalar(32, '\x07');
  EXPECT_EQ(open_device_private_key(text::encode_base64(scalar), dir.path()).value(), scalar);
  const auto sealed = secrets::seal(scalar, dir.path()).value();
  EXPECT_EQ(open_device_private_key(sealed, dir.path()).value(), scalar);
}

TEST(DeviceKey, ABackendErrorOrNoOrganisationIsNeverASync) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-3"));
  b.stub.fail_next_mutation("Uncaught Error: not a member");
  EXPECT_EQ(register_device_key(b.app.state(), "dev-3"), DeviceKeyOutcome::sync_failed);

  Backend lone;
  lone.set_setting("_account_identity", R"({"user_id":"u2","org_ids":[]})");
  ASSERT_TRUE(lone.configure("dev-4"));
  EXPECT_EQ(register_device_key(lone.app.state(), "dev-4"), DeviceKeyOutcome::no_organizations);
  EXPECT_TRUE(lone.stub.registrations().empty());
}

TEST(DeviceKey, AnAddressThatIsNoDeploymentFailsAndLeavesTheConnection) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-5"));
  for (const std::string bad : {"not a url", "http://localhost:1", "https://localhost:1"}) {
    auto failed = convex_commands::configure_convex(b.app.state(), bad, "dev-5");
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().text().starts_with("Failed to connect to Convex: ")) << failed.error().text();
  }
  EXPECT_EQ(convex_commands::get_convex_status(b.app.state()), "connected:" + b.stub.url());
}

// The official client connects to the local backend and runs the same
// mutation and query, which the backend sees in the same form as ours.
TEST(DeviceKey, TheOfficialClientRunsTheSameFunctionsOnTheLocalBackend) {
  Backend b;
  ASSERT_TRUE(b.configure("dev-6"));
  const quaverlin::testing::NodeClient client{"convex_client", "client.mjs", "convex/package.json"};
  const std::string steps = R"([{"kind":"mutation","name":"deviceKeys:syncOrgs","args":{"deviceId":"node-1",)"
                            R"("orgIds":["org-a"],"publicKey":"BBBB","algorithm":"ECDH-P256"}},)"
                            R"({"kind":"query","name":"deviceKeys:list","args":{}}])";
  quaverlin::testing::TempDir scratch;
  const auto results = quaverlin::testing::run_node_client(client, {b.stub.url()}, scratch.path() / "steps.json", steps);
  ASSERT_TRUE(results.is_array()) << records::to_json(results);
  ASSERT_EQ(results.as_array().size(), 2u);
  EXPECT_TRUE(results.as_array()[0].find("value")) << records::to_json(results);
  const auto listed = results.as_array()[1].find("value");
  ASSERT_NE(listed, nullptr) << records::to_json(results);
  ASSERT_EQ(listed->as_array().size(), 2u);

  // Our client's query gives the same list.
  auto sync = backend_sync(b.app.state());
  std::unique_lock lock(sync->mutex);
  const auto ours = sync->connection->client->query("deviceKeys:list", {});
  ASSERT_EQ(ours.kind, convex_client::FunctionOutcome::Kind::value) << ours.message;
  EXPECT_EQ(records::to_json(ours.value), records::to_json(*listed));

  // Both clients' mutations reached the backend in one shape.
  std::vector<json::Value> mutations;
  for (const auto& m : b.stub.received()) {
    if (m.find("type")->as_string() == "Mutation") mutations.push_back(m);
  }
  ASSERT_EQ(mutations.size(), 2u);
  for (const auto& m : mutations) {
    EXPECT_EQ(m.find("udfPath")->as_string(), "deviceKeys:syncOrgs");
    EXPECT_TRUE(m.find("args")->is_array());
    EXPECT_EQ(m.find("args")->as_array().size(), 1u);
  }
}

std::string device_id_answer(app::AppState& state) {
  commands::CommandTable table;
  convex_commands::register_convex_commands(table);
  const auto answer = table.invoke(state, "get_convex_device_id", commands::InvokePayload(json::Value()));
  EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no such command");
  return answer ? answer->json : std::string();
}

// The device id is null until the database is open, then made once and kept;
// an emptied one is made anew.
TEST(DeviceId, MadeOnFirstNeedKeptAfterwardsAndNullWithoutADatabase) {
  {
    runtime::Runtime runtime(runtime::RuntimeOptions{1, 1, {}});
    app::AppState bare(runtime);
    EXPECT_EQ(device_id_answer(bare), "null");
    runtime.shutdown(std::chrono::seconds(5));
  }
  quaverlin::testing::AppFixture app;
  const auto set_stored = [&](std::string_view value) {
    auto db = app.state().db().get();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::upsert_app_setting(*db, "device_id", value));
  };
  set_stored("");
  const auto first = json::parse(device_id_answer(app.state())).value();
  ASSERT_TRUE(first.is_string());
  const std::string id = first.as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_EQ(device_id_answer(app.state()), "\"" + id + "\"");
  {
    auto db = app.state().db().get();
    EXPECT_EQ(db::read_app_setting(*db->pool, "device_id").value(), id);
  }
  set_stored("");
  const auto renewed = json::parse(device_id_answer(app.state())).value();
  ASSERT_TRUE(renewed.is_string());
  EXPECT_EQ(renewed.as_string().size(), 36u);
  EXPECT_NE(renewed.as_string(), id);
}

}  // namespace
}  // namespace quaverlin::convex_device

// The migration's backend queries on a real client against the local sync
// backend: the wrapped-key answers sorted into a key, "no key for this
// device" and the failures, and a connection that ends.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "convex_device/backend_stub.hpp"
#include "legacy_fixture.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "migration/hydration.hpp"
#include "runtime/runtime.hpp"
#include "signed_in_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration {
namespace {

using Stub = convex_device::testing::BackendStub;

struct Backend {
  quaverlin::testing::TempDir dir;
  std::optional<Stub> stub{std::in_place, dir.path()};
  quaverlin::testing::ScopedEnv authorities{"SSL_CERT_FILE", stub->ca_file().string()};
  runtime::Runtime runtime{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  std::mutex mutex;
  Stub::QueryAnswer answer;  // what "sessionKeys:getWrappedKey" answers

  Backend() {
    stub->answer_queries([this](const std::string&, const json::Value&) {
      std::lock_guard lock(mutex);
      return answer;
    });
  }
  HydrationContext context() {
    auto client = convex_client::ConvexClient::connect(runtime.io(), stub->url());
    EXPECT_TRUE(client) << client.error();
    if (!client) return {};
    EXPECT_TRUE((*client)->authenticate("sign-in"));
    HydrationContext made;
    made.deployment_url = stub->url();
    made.client = std::move(*client);
    made.device_id = "dev-1";
    return made;
  }
  void answer_with(Stub::QueryAnswer next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
};

TEST(BackendQueries, TheWrappedKeyAnswerIsAKeyNoKeyForThisDeviceOrAFailure) {
  Backend b;
  const auto context = b.context();
  ASSERT_TRUE(context.client);
  struct Case {
    Stub::QueryAnswer answer;
    std::string result;  // "key:<bytes>", "none", or the error text
  };
  const auto value = [](const char* text) { return Stub::QueryAnswer{json::parse(text).value(), {}, {}}; };
  const auto raised = [](std::string message, std::optional<json::Value> data = std::nullopt) {
    return Stub::QueryAnswer{{}, std::move(message), std::move(data)};
  };
  const std::string validator =
      "ArgumentValidationError: Value does not match validator.\nPath: .sessionId\nValue: \"x\"\nValidator: "
      "v.id(\"sessions\")";
  const std::vector<Case> cases = {
      {value(R"({"wrappedKey":"a2V5"})"), "key:key"},
      {value(R"({"wrappedKey":""})"), "key:"},
      {value("null"), "none"},
      {value("{}"), "none"},
      {value("[1]"), "none"},
      {value(R"({"wrappedKey":5})"), "wrappedKey is not a string"},
      {value(R"({"wrappedKey":"a2V"})"), "decode wrappedKey: Invalid padding"},
      {value(R"({"wrappedKey":"a2V5-_=="})"), "decode wrappedKey: Invalid symbol 45, offset 4."},
      {value(R"({"wrappedKey":"a2V="})"), "decode wrappedKey: Invalid last symbol 86, offset 2."},
      {raised(validator), "none"},
      {raised("ArgumentValidationError: Value does not match validator.\nValidator: v.string()"),
       "sessionKeys:getWrappedKey error: ArgumentValidationError: Value does not match validator.\nValidator: "
       "v.string()"},
      {raised("not yours", json::Value(json::Object{{"code", "FORBIDDEN"}})),
       "sessionKeys:getWrappedKey unexpected: not yours {\"code\":\"FORBIDDEN\"}"},
  };
  for (const auto& c : cases) {
    b.answer_with(c.answer);
    auto fetched = fetch_wrapped_session_key(context, "cs1", "dev-1");
    if (c.result.starts_with("key:")) {
      ASSERT_TRUE(fetched) << c.result << ": " << fetched.error().text();
      EXPECT_EQ(*fetched, c.result.substr(4));
    } else if (c.result == "none") {
      ASSERT_FALSE(fetched) << c.result;
      EXPECT_TRUE(is_no_wrapped_key(fetched.error())) << fetched.error().text();
    } else {
      ASSERT_FALSE(fetched) << c.result;
      EXPECT_FALSE(is_no_wrapped_key(fetched.error()));
      EXPECT_EQ(fetched.error().text(), c.result);
    }
  }
  // Each query went out with its arguments, on the signed-in connection.
  std::size_t asked = 0;
  bool signed_in_first = false;
  for (const auto& message : b.stub->received()) {
    const auto& type = message.find("type")->as_string();
    if (type == "Authenticate") signed_in_first = asked == 0;
    if (type != "ModifyQuerySet") continue;
    for (const auto& change : message.find("modifications")->as_array()) {
      if (change.find("type")->as_string() != "Add") continue;
      ++asked;
      EXPECT_EQ(change.find("udfPath")->as_string(), "sessionKeys:getWrappedKey");
      EXPECT_EQ(json::to_string(*change.find("args")), R"([{"sessionId":"cs1","deviceId":"dev-1"}])");
    }
  }
  EXPECT_TRUE(signed_in_first);
  EXPECT_EQ(asked, cases.size());

  // A name that is no function path fails the call before anything is sent.
  // (The client's withdrawal of an answered query may still be on its way:
  // only the queries asked count.)
  const auto queries_asked = [&] {
    std::size_t n = 0;
    for (const auto& message : b.stub->received()) {
      if (message.find("type")->as_string() != "ModifyQuerySet") continue;
      for (const auto& change : message.find("modifications")->as_array()) {
        if (change.find("type")->as_string() == "Add") ++n;
      }
    }
    return n;
  };
  for (const char* name : {"", ":list", "nodes:", "nodes:list by", "../nodes:list", "nodes:9list", "a//b:c"}) {
    const auto sent = queries_asked();
    const auto refused = run_convex_query(context, name, {});
    EXPECT_EQ(refused.kind, ConvexQueryOutcome::Kind::client_failure) << name;
    EXPECT_EQ(refused.text, "Convex query failed: not a function path: " + std::string(name));
    EXPECT_EQ(queries_asked(), sent) << name;
  }
  b.answer_with(value("[]"));
  EXPECT_EQ(run_convex_query(context, "dir/nodes.v2:list_by_session", {}).kind, ConvexQueryOutcome::Kind::value);

  // The backend goes away: the client's failure, never "no key".
  b.stub.reset();
  auto gone = fetch_wrapped_session_key(context, "cs1", "dev-1");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(is_no_wrapped_key(gone.error()));
  EXPECT_TRUE(gone.error().text().starts_with("sessionKeys:getWrappedKey: Convex query failed: "))
      << gone.error().text();
}

// The set-up reads this device's keys, id and sign-in before it touches the
// network, and names the first thing missing.
TEST(BackendQueries, TheSetUpNeedsTheDeviceKeysItsIdAndASignInBeforeItConnects) {
  testing::LegacyFixture f;
  Backend b;
  testing::SignedInDesktop desktop{b.dir.path() / "signed-in", {b.stub->ca_file()}};
  const auto& pool = *f.db.pool;
  const auto set = [&](const std::string& key, const std::optional<std::string>& value) {
    ASSERT_TRUE(pool.execute("DELETE FROM app_settings WHERE key = ?", {key}));
    if (value) {
      ASSERT_TRUE(pool.execute("INSERT INTO app_settings (key, value) VALUES (?, ?)", {key, *value}));
    }
  };
  const std::string key16 = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes: refused only when a key is unwrapped
  struct Case {
    std::optional<std::string> pair;
    std::optional<std::string> device;
    std::optional<std::string> sign_in;  // the desktop's kept client header
    std::optional<std::string> url;  // the override; none: the stub
    std::string error;               // how the error begins; empty: a context
    bool connects;                   // whether the connecting line is printed
  };
  const std::string good = R"({"publicKey":"AQID","privateKey":")" + key16 + R"(","version":2})";
  const std::string signed_in = desktop.service().header();
  const std::vector<Case> cases = {
      {std::nullopt, "dev-1", signed_in, {}, "missing _device_keypair in local DB - this device has never run the app",
       false},
      {R"({"publicKey":"A-B=","privateKey":"%%"})", "dev-1", signed_in, {}, "decode publicKey: Invalid symbol 45", false},
      {R"({"publicKey":"AQID","privateKey":"AQI"})", "dev-1", signed_in, {}, "decode privateKey: Invalid padding", false},
      {R"({"publicKey":"AQID"})", "dev-1", signed_in, {}, "missing field", false},
      {good, std::nullopt, signed_in, {}, "missing device_id in local DB", false},
      {good, "dev-1", std::nullopt, {}, "no sync sign-in on this device", false},
      {good, "dev-1", signed_in, "", "Convex connect: ", true},
      {good, "dev-1", signed_in, "https://localhost:1/path", "Convex connect: ", true},
      {good, "dev-1", "client.signed-out-elsewhere", {},
       "no sync sign-in on this device: sign in to the desktop app first (the account service refused the kept "
       "sign-in: The client's authorization is not valid.)",
       true},
      {good, "dev-1", signed_in, {}, "", true},
  };
  for (const auto& c : cases) {
    set("_device_keypair", c.pair);
    set("device_id", c.device);
    desktop.keep(c.sign_in);
    const std::string url = c.url.value_or(b.stub->url());
    std::ostringstream log;
    auto context = init_hydration(url, pool, f.data, &b.runtime.io(), log);
    EXPECT_EQ(log.str(), c.connects ? "    [convex] connecting to " + url + "\n" : "") << c.error;
    if (c.error.empty()) {
      ASSERT_TRUE(context) << context.error().text();
      EXPECT_EQ(context->device_id, "dev-1");
      EXPECT_EQ(context->device_public_key, "\x01\x02\x03");
      EXPECT_EQ(context->device_private_key.size(), 16u);
      ASSERT_TRUE(context->client);
    } else {
      ASSERT_FALSE(context) << c.error;
      EXPECT_TRUE(context.error().text().starts_with(c.error)) << context.error().text();
    }
  }
  // The sign-in went to the backend once, on the one connection made: a
  // token the account service gave for the kept sign-in.
  std::vector<std::string> sign_ins;
  for (const auto& message : b.stub->received()) {
    if (message.find("type")->as_string() == "Authenticate") sign_ins.push_back(message.find("value")->as_string());
  }
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(testing::token_subject(sign_ins[0]), desktop.service().user_id());
}

}  // namespace
}  // namespace quaverlin::migration

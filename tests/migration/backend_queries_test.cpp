// The migration's backend queries on a real client against the local sync
// backend: the wrapped-key answers sorted into a key, "no key for this
// device" and the failures, and a connection that ends.
#include <gtest/gtest.h>

#include <mutex>

#include "convex_device/backend_stub.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "migration/hydration.hpp"
#include "runtime/runtime.hpp"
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
  for (const char* name : {"", ":list", "nodes:", "nodes:list by", "../nodes:list", "nodes:9list", "a//b:c"}) {
    const auto sent = b.stub->received().size();
    const auto refused = run_convex_query(context, name, {});
    EXPECT_EQ(refused.kind, ConvexQueryOutcome::Kind::client_failure) << name;
    EXPECT_EQ(refused.text, "Convex query failed: not a function path: " + std::string(name));
    EXPECT_EQ(b.stub->received().size(), sent) << name;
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

}  // namespace
}  // namespace quaverlin::migration

#include "storage_commands/storage_provider_commands.hpp"

#include <gtest/gtest.h>

#include "db/storage_providers.hpp"
#include "json/write.hpp"
#include "storage_commands/storage_fixture.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::storage_commands {
namespace {

using testing::StorageFixture;

std::string error_text(const commands::RemoteAnswer& answer) { return answer ? "(success)" : answer.error(); }

TEST(StorageProviderCommands, ACreatedProviderIsListedMaskedAndAnnouncedWithTheSameRecord) {
  StorageFixture fx;
  auto created = fx.remote("create_storage_provider",
                           R"({"input":{"label":"team","endpoint":"https://s3.example.com","region":"eu",)"
                           R"("bucket":"b","access_key":"AKIAIOSFODNN7EXAMPLE",)"
                           R"("secret_key":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}})");
  ASSERT_TRUE(created) << created.error();
  const json::Value& info = *created;
  EXPECT_EQ(info.find("provider_type")->as_string(), "s3");
  EXPECT_EQ(info.find("url_expiry_hours")->as_unsigned(), 168u);
  EXPECT_EQ(info.find("access_key_masked")->as_string(), "AKIA********MPLE");
  EXPECT_EQ(info.find("secret_key_masked")->as_string(), "wJal********EKEY");
  EXPECT_TRUE(info.find("path_prefix")->is_null());
  EXPECT_EQ(info.find("created_at")->as_string(), info.find("updated_at")->as_string());
  EXPECT_EQ(fx.sent(), std::vector<std::string>{"storage:providers_changed {\"action\":\"created\",\"provider\":" +
                                                json::to_string(info) + "}"});

  ASSERT_TRUE(fx.remote("create_storage_provider", R"({"input":{"label":"Zeta","endpoint":"e","region":"r",)"
                                                   R"("bucket":"b","access_key":"","secret_key":"12345678"}})"));
  auto listed = fx.remote("list_storage_providers", "{}");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->as_array().size(), 2u);
  // Byte order: upper case before lower case.
  EXPECT_EQ(listed->as_array()[0].find("label")->as_string(), "Zeta");
  EXPECT_EQ(listed->as_array()[0].find("access_key_masked")->as_string(), "");
  EXPECT_EQ(listed->as_array()[0].find("secret_key_masked")->as_string(), "********");
  EXPECT_EQ(listed->as_array()[1], info);
  EXPECT_EQ(json::to_string(*listed).find("wJalr"), std::string::npos);
}

TEST(StorageProviderCommands, AnUpdateChangesWhatItCarriesAndAnUnknownIdIsNotFound) {
  StorageFixture fx;
  auto created = create_storage_provider(
      fx.state(), db::CreateStorageProvider{"a", "e", "r", "b", "AK", "SK", "up", "https://cdn", 24});
  ASSERT_TRUE(created);
  fx.sent();
  auto kept = fx.remote("update_storage_provider",
                        R"({"id":")" + created->id + R"(","update":{"label":"b","path_prefix":null,"urlExpiryHours":1}})");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->is_null());
  auto stored = db::fetch_storage_provider(*fx.db().pool, created->id).value().value();
  EXPECT_EQ(stored.label, "b");
  EXPECT_EQ(stored.path_prefix, std::nullopt);
  EXPECT_EQ(stored.public_url_base, "https://cdn");
  EXPECT_EQ(stored.url_expiry_hours, 24);
  EXPECT_EQ(stored.secret_key, "SK");
  const auto events = fx.sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(storage:providers_changed {"action":"updated","provider":{"id":")" +
                                    created->id + R"(","label":"b",)"))
      << events[0];

  auto unknown = fx.remote("update_storage_provider", R"({"id":"nope","update":{}})");
  EXPECT_EQ(error_text(unknown), "Not found: Storage provider not found");
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_EQ(error_text(fx.remote("update_storage_provider", R"({"id":"x","update":{"url_expiry_hours":1.5}})")),
            "param 'update': invalid type: floating point `1.5`, expected i64");
}

TEST(StorageProviderCommands, ADeleteIsRefusedWhileAccountsUseTheProviderAndAnnouncedOnlyWhenARowWent) {
  StorageFixture fx;
  auto created = create_storage_provider(fx.state(), db::CreateStorageProvider{"a", "e", "r", "b", "AK", "SK"});
  ASSERT_TRUE(created);
  fx.add_account("t1", "github.com", "Work");
  fx.add_account("t2", "gitlab.example.com", std::nullopt, "gitlab");
  ASSERT_TRUE(fx.remote("set_account_storage_provider", R"({"token_id":"t1","storage_provider_id":")" +
                                                            created->id + R"("})"));
  ASSERT_TRUE(set_account_storage_provider(fx.state(), "t2", created->id));
  fx.sent();

  EXPECT_EQ(error_text(fx.remote("delete_storage_provider", R"({"id":")" + created->id + R"("})")),
            "Invalid operation: Cannot remove this storage provider — it is used by: Work, gitlab.example.com");
  EXPECT_TRUE(fx.sent().empty());
  ASSERT_TRUE(fx.remote("set_account_storage_provider", R"({"token_id":"t1"})"));
  ASSERT_TRUE(fx.remote("set_account_storage_provider", R"({"token_id":"t2","storage_provider_id":null})"));
  EXPECT_EQ(fx.sent(), (std::vector<std::string>{"forge:tokens_changed null", "forge:tokens_changed null"}));

  auto deleted = fx.remote("delete_storage_provider", R"({"id":")" + created->id + R"("})");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(fx.sent(), std::vector<std::string>{R"(storage:providers_changed {"action":"deleted","id":")" +
                                                created->id + R"("})"});
  EXPECT_EQ(error_text(fx.remote("delete_storage_provider", R"({"id":")" + created->id + R"("})")),
            "Not found: Storage provider not found");
  EXPECT_TRUE(fx.sent().empty());
}

TEST(StorageProviderCommands, LinkingAnAccountChecksBothIds) {
  StorageFixture fx;
  auto created = create_storage_provider(fx.state(), db::CreateStorageProvider{"a", "e", "r", "b", "AK", "SK"});
  ASSERT_TRUE(created);
  fx.add_account("t1", "github.com", std::nullopt);
  fx.sent();
  EXPECT_EQ(error_text(fx.remote("set_account_storage_provider", R"({"token_id":"t1","storage_provider_id":"nope"})")),
            "Not found: Storage provider not found");
  EXPECT_EQ(error_text(fx.remote("set_account_storage_provider",
                                 R"({"token_id":"nope","storage_provider_id":")" + created->id + R"("})")),
            "Not found: Connected account not found");
  EXPECT_EQ(error_text(fx.remote("set_account_storage_provider", R"({"storage_provider_id":"x"})")),
            "param 'token_id': invalid type: null, expected a string");
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_EQ(db::get_forge_token(*fx.db().pool, "t1").value()->storage_provider_id, std::nullopt);
}

TEST(StorageProviderCommands, TheConnectionTestListsTheBucketAndSaysWhatToCheck) {
  StorageFixture fx;
  auto good = fx.remote("create_storage_provider", R"({"input":)" + fx.provider_input("good") + "}");
  ASSERT_TRUE(good) << good.error();
  const std::string good_id = good->find("id")->as_string();
  auto passed = fx.remote("test_storage_connection", R"({"id":")" + good_id + R"("})");
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_TRUE(passed->is_null());

  auto wrong = fx.remote("create_storage_provider", R"({"input":)" + fx.provider_input("wrong", "missing") + "}");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(error_text(fx.remote("test_storage_connection", R"({"id":")" + wrong->find("id")->as_string() + R"("})")),
            "Storage bucket not found. Verify the bucket name in Settings.");

  ASSERT_TRUE(update_storage_provider(fx.state(), good_id, db::UpdateStorageProvider{.secret_key = "bad"}));
  EXPECT_EQ(error_text(fx.remote("test_storage_connection", R"({"id":")" + good_id + R"("})")),
            "Storage provider authentication failed. Check your access key and secret in Settings.");
  EXPECT_EQ(error_text(fx.remote("test_storage_connection", R"({"id":"nope"})")),
            "Not found: Storage provider not found");
}

TEST(StorageProviderCommands, TheConnectionTestFailsOnAPageThatIsNotABucketListing) {
  // What a store's web console port, or a portal in the way, answers.
  quaverlin::testing::RecordingHttpServer console([](const quaverlin::testing::RecordedRequest&) {
    return quaverlin::testing::CannedReply{200, "<!DOCTYPE html><html><body>Console</body></html>", {}, "text/html"};
  });
  StorageFixture fx;
  auto created = create_storage_provider(
      fx.state(), db::CreateStorageProvider{"console", console.origin(), "us-east-1", "attachments", "AK", "SK"});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(error_text(fx.remote("test_storage_connection", R"({"id":")" + created->id + R"("})")),
            "Connection test failed: the endpoint's answer is not an S3 bucket listing");
  EXPECT_EQ(console.requests().size(), 1u);
}

}  // namespace
}  // namespace quaverlin::storage_commands

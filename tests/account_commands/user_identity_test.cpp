// The signed-in user the front end reports: trimmed, kept in the state and
// written for the analytics client while complete, cleared otherwise; the
// web remote may not set it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "account_commands/account_commands.hpp"
#include "commands/app_fixture.hpp"
#include "json/parse.hpp"

namespace quaverlin::account_commands {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch instead of stopping the test.
std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UserIdentity, IsKeptTrimmedWhileCompleteAndClearedOtherwise) {
  testing::AppFixture app;
  app.state().publish_data_dir(app.env().data_dir());
  commands::CommandTable table;
  register_account_commands(table);
  const auto file = app.env().data_dir() / "analytics_identity.json";

  // The raw string leaves \n to the JSON parser, so the id arrives as two spaces, user_42, a space
  // and a newline, and has to come back as user_42.
  auto set = table.invoke(app.state(), "set_current_user_identity",
                          commands::InvokePayload(*json::parse(R"({"userId":"  user_42 \n","displayName":"Ann"})")));
  ASSERT_TRUE(set && set->ok) << (set ? set->json : "no row");
  EXPECT_EQ(set->json, "null");
  ASSERT_TRUE(app.state().current_user_identity());
  EXPECT_EQ(app.state().current_user_identity()->user_id, "user_42");
  EXPECT_EQ(app.state().current_user_identity()->display_name, "Ann");
  // The whole file is compared: the display name stays in the state and is not written here.
  EXPECT_EQ(file_text(file), R"({"user_id":"user_42"})");

  // U+3000 is the ideographic space, so trimming that knows ASCII blanks alone would keep this
  // name. The id is valid, which shows that one blank field is enough to clear both the state and
  // the file.
  auto blank = table.invoke(app.state(), "set_current_user_identity",
                            commands::InvokePayload(*json::parse(R"({"userId":"user_42","displayName":" \u3000"})")));
  ASSERT_TRUE(blank && blank->ok);
  EXPECT_FALSE(app.state().current_user_identity()) << "a blank name empties the identity";
  EXPECT_FALSE(std::filesystem::exists(file));

  // An absent key is an error that names the key, unlike a blank value, which succeeds and clears.
  auto missing = table.invoke(app.state(), "set_current_user_identity",
                              commands::InvokePayload(*json::parse(R"({"userId":"u"})")));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_NE(missing->json.find("displayName"), std::string::npos) << missing->json;

  auto remote = table.dispatch_web_remote(app.state(), "set_current_user_identity",
                                          *json::parse(R"({"user_id":"u","display_name":"n"})"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), commands::kNotAvailableInWebRemote);
}

}  // namespace
}  // namespace quaverlin::account_commands

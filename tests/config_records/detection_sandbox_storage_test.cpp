// Detection results, the sandbox's built-in allowances and storage providers
// as shown to the user.

#include <gtest/gtest.h>

#include "config_records/detection.hpp"
#include "config_records/sandbox.hpp"
#include "config_records/storage_provider.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::config_records {
namespace {

// The fifth value of a manager, package.json for volta, has no key in the expected text, so it
// stays out of the JSON. The trust flag comes from requires_trust, which makes the text pin that
// rule as well: false for volta, true for direnv.
TEST(DetectedManager, WritesItsFourKeys) {
  std::vector<DetectedManager> managers{
      {VersionManager::volta, "/usr/bin/volta", true, requires_trust(VersionManager::volta), {"package.json"}},
      {VersionManager::direnv, "/usr/bin/direnv", false, requires_trust(VersionManager::direnv), {}},
  };
  auto json = write_detected_managers_json(managers);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"([{"manager":"Volta","executable_path":"/usr/bin/volta","has_project_config":true,"requires_trust":false},)"
            R"({"manager":"Direnv","executable_path":"/usr/bin/direnv","has_project_config":false,"requires_trust":true}])");
}

TEST(DetectedManager, PathThatIsNotUtf8FailsTheWrite) {
  // The byte 0xFF occurs in no valid UTF-8 text, so this path has no JSON string form. One such
  // path fails the write of the entire list instead of being dropped or altered.
  std::vector<DetectedManager> managers{{VersionManager::nvm, std::string("/opt/\xff/nvm"), false, false, {}}};
  auto json = write_detected_managers_json(managers);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().text(), "path contains invalid UTF-8 characters");
}

// An absent email keeps its key and is written as null, unlike the reason of SandboxCapability,
// whose key goes away.
TEST(GitUserConfig, AbsentValuesAreNull) {
  EXPECT_EQ(records::to_json(GitUserConfig{"Dev", std::nullopt}), R"({"name":"Dev","email":null})");
  EXPECT_EQ(records::to_json(DetectedVersionFile{"Cargo.toml", "1.2.3", "toml"}),
            R"({"path":"Cargo.toml","version":"1.2.3","format":"toml"})");
}

// Paths match byte for byte with the tilde as written, so another case or a trailing slash is a
// different path. Hosts fold case but must still match whole.
TEST(SandboxBuiltins, PathsCompareExactlyAndHostsIgnoringAsciiCase) {
  EXPECT_TRUE(is_builtin_sandbox_path("~/.nvm"));
  EXPECT_TRUE(is_builtin_sandbox_path("~/.ssh"));
  EXPECT_TRUE(is_builtin_sandbox_path("~/.local/share/pyenv"));
  EXPECT_FALSE(is_builtin_sandbox_path("~/.NVM"));
  EXPECT_FALSE(is_builtin_sandbox_path("~/.nvm/"));
  EXPECT_FALSE(is_builtin_sandbox_path("/data/tools"));
  EXPECT_TRUE(is_builtin_sandbox_domain("registry.npmjs.org"));
  EXPECT_TRUE(is_builtin_sandbox_domain("REGISTRY.NPMJS.ORG"));
  // The agents' sign-in hosts, which the sandbox allows by itself too.
  for (const char* host : {"platform.claude.com", "auth.openai.com", "cloudcode-pa.googleapis.com", "www.googleapis.com"}) {
    EXPECT_TRUE(is_builtin_sandbox_domain(host)) << host;
  }
  // A trailing dot, a scheme in front or a further label on the left each make a different host.
  // An allowed host does not bring its subdomains with it.
  EXPECT_FALSE(is_builtin_sandbox_domain("registry.npmjs.org."));
  EXPECT_FALSE(is_builtin_sandbox_domain("https://registry.npmjs.org"));
  EXPECT_FALSE(is_builtin_sandbox_domain("mirror.registry.npmjs.org"));
  EXPECT_FALSE(is_builtin_sandbox_domain(""));
}

TEST(SandboxCapability, NamesTheReasonOnlyWhenUnavailable) {
  EXPECT_EQ(records::to_json(SandboxCapability{true, "bubblewrap", std::nullopt}),
            R"({"available":true,"mechanism":"bubblewrap"})");
  EXPECT_EQ(records::to_json(SandboxCapability{false, "bubblewrap", "bwrap is missing"}),
            R"({"available":false,"mechanism":"bubblewrap","reason":"bwrap is missing"})");
}

TEST(StorageProviderInfo, WritesAllThirteenKeys) {
  // The values are given by position, and neighbours of the same type could trade places without a
  // compile error; the distinct texts show such a swap. The ninth, path_prefix, is absent and must
  // appear as null.
  StorageProviderInfo info{"id1", "Docs", "s3", "https://s3.test", "eu", "b", "a***", "s***",
                           std::nullopt, "https://cdn.test", 24, "t1", "t2"};
  EXPECT_EQ(records::to_json(info),
            R"({"id":"id1","label":"Docs","provider_type":"s3","endpoint":"https://s3.test","region":"eu",)"
            R"("bucket":"b","access_key_masked":"a***","secret_key_masked":"s***","path_prefix":null,)"
            R"("public_url_base":"https://cdn.test","url_expiry_hours":24,"created_at":"t1","updated_at":"t2"})");
}

TEST(AttachmentContext, ReadsTheTwoNamesExactly) {
  EXPECT_EQ(testing::read_ok<AttachmentContext>(R"("pull_request")"), AttachmentContext::pull_request);
  EXPECT_EQ(testing::read_ok<AttachmentContext>(R"("issue")"), AttachmentContext::issue);
  // Names are case-sensitive here, unlike those parse_forge_type takes, and the error lists the
  // accepted ones.
  EXPECT_EQ(testing::read_error<AttachmentContext>(R"("Issue")"),
            "unknown variant `Issue`, expected `pull_request` or `issue`");
}

}  // namespace
}  // namespace quaverlin::config_records

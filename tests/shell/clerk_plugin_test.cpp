/*
 * Drives the account sign-in side of the shell: a publishable key is decoded into the service's
 * host and origin, the client's authorization header is kept in a store file, and the content
 * policy is widened for that origin. The store tests go through run(), which turns an answer or a
 * failure into one string, and each works in a temporary folder, so later calls see what earlier
 * ones left in the file. The key is read from an environment variable, which has to be set before
 * the code that uses it is called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/clerk_plugin.hpp"
#include "shell/content_policy.hpp"
#include "shell/ui_settings_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

std::string key_for(std::string_view prefix, std::string_view address) {
  return std::string(prefix) + text::encode_base64(address);
}

struct KeyCase {
  const char* name;
  std::string key;
  const char* host;  // nullptr: refused
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of KeyCase. It prints the case's name in place of the object's raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class PublishableKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PublishableKey, DecodesToAnHttpsHostOrIsRefused) {
  const KeyCase& c = GetParam();
  auto api = decode_publishable_key(c.key);
  // This branch must return, since the checks after it build a string from host, which is null
  // here. The streamed api->host is evaluated only when the assertion fails, and then api does
  // hold a value.
  if (c.host == nullptr) {
    ASSERT_FALSE(api) << api->host;
    EXPECT_TRUE(api.error().text().starts_with("Invalid publishable key: ")) << api.error().text();
    return;
  }
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->host, c.host);
  EXPECT_EQ(api->origin, std::string("https://") + c.host);
  // The key is kept exactly as given even where the host is normalised: Clerk.Example.COM$ yields
  // the host clerk.example.com, while publishable_key still carries the encoding of the mixed-case
  // text.
  EXPECT_EQ(api->publishable_key, c.key);
}

// Needs a non-empty key, because back() on an empty string is undefined. With a prefixed key the
// loop stops at the latest at the prefix's closing underscore.
std::string unpadded(std::string key) {
  while (key.back() == '=') key.pop_back();
  return key;
}

// Ports are bounded on both sides: 0 and 65536, one past the largest TCP port, are refused, while
// 4431 and 8443 pass. The newline case encodes a real CR LF, so the check has to look at the
// decoded text. GoogleTest needs the generated names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, PublishableKey,
    ::testing::Values(KeyCase{"test_key", key_for("pk_test_", "clerk.example.com$"), "clerk.example.com"},
                      KeyCase{"live_key_with_port", key_for("pk_live_", "127.0.0.1:8443$"), "127.0.0.1:8443"},
                      KeyCase{"unpadded", unpadded(key_for("pk_test_", "clerk.localhost:4431$")), "clerk.localhost:4431"},
                      KeyCase{"upper_case_host", key_for("pk_test_", "Clerk.Example.COM$"), "clerk.example.com"},
                      KeyCase{"secret_key", key_for("sk_test_", "clerk.example.com$"), nullptr},
                      KeyCase{"no_prefix", text::encode_base64("clerk.example.com$"), nullptr},
                      KeyCase{"empty", "", nullptr},
                      KeyCase{"prefix_only", "pk_test_", nullptr},
                      KeyCase{"not_base64", "pk_test_%%%%", nullptr},
                      KeyCase{"no_dollar", key_for("pk_test_", "clerk.example.com"), nullptr},
                      KeyCase{"only_dollar", key_for("pk_test_", "$"), nullptr},
                      KeyCase{"path", key_for("pk_test_", "evil.example/x$"), nullptr},
                      KeyCase{"user_part", key_for("pk_test_", "me@evil.example$"), nullptr},
                      KeyCase{"scheme", key_for("pk_test_", "http://clerk.example.com$"), nullptr},
                      KeyCase{"port_zero", key_for("pk_test_", "clerk.example.com:0$"), nullptr},
                      KeyCase{"port_too_large", key_for("pk_test_", "clerk.example.com:65536$"), nullptr},
                      KeyCase{"empty_port", key_for("pk_test_", "clerk.example.com:$"), nullptr},
                      KeyCase{"empty_label", key_for("pk_test_", "clerk..example.com$"), nullptr},
                      KeyCase{"hyphen_label", key_for("pk_test_", "-clerk.example.com$"), nullptr},
                      KeyCase{"newline", key_for("pk_test_", "clerk.example.com\r\nX: y$"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublishableKey, TheEnvironmentReplacesTheBuiltInKey) {
  testing::ScopedEnv env("QUAVERLIN_CLERK_PUBLISHABLE_KEY", std::nullopt);
  auto built_in = configured_frontend_api();
  ASSERT_TRUE(built_in) << built_in.error().text();
  EXPECT_TRUE(built_in->origin.starts_with("https://"));

  env.set("QUAVERLIN_CLERK_PUBLISHABLE_KEY", key_for("pk_test_", "127.0.0.1:9$"));
  auto set = configured_frontend_api();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->origin, "https://127.0.0.1:9");

  // A value that is set but invalid is an error. Falling back to the built-in key would hide a
  // mistyped setting.
  env.set("QUAVERLIN_CLERK_PUBLISHABLE_KEY", "pk_test_bad");
  EXPECT_FALSE(configured_frontend_api());
}

json::Value args(std::string_view text) { return *json::parse(text); }

// A failure becomes text starting with "error: ", which no JSON text does, so it can't be mistaken
// for an answer. String answers keep their quotes, so a header reading null would still differ
// from a JSON null. The arguments must be valid JSON, because args() dereferences the parse result
// unchecked.
std::string run(std::string_view command, std::string_view arguments, const std::filesystem::path& store) {
  auto answer = run_clerk_command(command, args(arguments), store);
  return answer ? json::to_string(*answer) : "error: " + answer.error().text();
}

TEST(ClerkStore, KeepsTheHeaderAcrossCallsInAnOwnerOnlyFile) {
  testing::TempDir dir;
  const auto store = dir / "app" / "clerk-store";  // the folder is made on the first write
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), "null");

  EXPECT_EQ(run("set_client_authorization_header", R"({"header":"eyJhbGciOi.client.sig"})", store), "null");
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), R"("eyJhbGciOi.client.sig")");
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.string() + ".tmp"));
  // Kept sealed, as every stored secret is: the file never holds it in the clear.
  std::ifstream kept(store, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(bytes.find("eyJhbGciOi.client.sig"), std::string::npos) << bytes;
  // One an earlier version kept in the clear is read as it is.
  std::ofstream(store, std::ios::binary | std::ios::trunc) << R"({"client_authorization":"plain.kept.sig"})";
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), R"("plain.kept.sig")");

  // A replaced header replaces the old one; null signs out.
  EXPECT_EQ(run("set_client_authorization_header", R"({"header":"second"})", store), "null");
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), R"("second")");
  EXPECT_EQ(run("set_client_authorization_header", R"({"header":null})", store), "null");
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), "null");
}

TEST(ClerkStore, InitializeAnswersTheServiceAndWhetherAClientIsKept) {
  testing::TempDir dir;
  const auto store = dir / "clerk-store";
  testing::ScopedEnv env("QUAVERLIN_CLERK_PUBLISHABLE_KEY", key_for("pk_test_", "clerk.localhost:4431$"));
  const std::string key = key_for("pk_test_", "clerk.localhost:4431$");
  EXPECT_EQ(run("initialize", "{}", store),
            R"({"publishableKey":")" + key + R"(","frontendApi":"https://clerk.localhost:4431","hasClient":false})");
  ASSERT_TRUE(save_client_authorization(store, "kept"));
  EXPECT_NE(run("initialize", "{}", store).find(R"("hasClient":true)"), std::string::npos);

  env.set("QUAVERLIN_CLERK_PUBLISHABLE_KEY", "pk_live_!!");
  EXPECT_TRUE(run("initialize", "{}", store).starts_with("error: Invalid publishable key: "));
}

struct DamagedCase {
  const char* name;
  std::string contents;
};

void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.name; }

class DamagedStore : public ::testing::TestWithParam<DamagedCase> {};

// A store that can't be understood counts as no store, both for the header and for hasClient, and
// not as an error. The next write has to succeed over it, or one damaged file would block signing
// in.
TEST_P(DamagedStore, ReadsAsSignedOutAndIsReplacedOnTheNextSignIn) {
  testing::TempDir dir;
  const auto store = dir / "clerk-store";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first read.
  std::ofstream(store, std::ios::binary) << GetParam().contents;
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), "null");
  EXPECT_NE(run("initialize", "{}", store).find(R"("hasClient":false)"), std::string::npos);
  EXPECT_EQ(run("set_client_authorization_header", R"({"header":"fresh"})", store), "null");
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), R"("fresh")");
}

// The line_break case is a raw string, so its backslashes reach the JSON parser, which decodes
// them into a real CR LF: the syntax is valid and the header's content is what disqualifies it.
// The too_large case is well-formed too, with 204800 letters and 27 characters of JSON around
// them, 204827 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Contents, DamagedStore,
    ::testing::Values(DamagedCase{"empty", ""}, DamagedCase{"not_json", "client=abc"},
                      DamagedCase{"cut_short", R"({"client_authorization":"ab)"},
                      DamagedCase{"array", R"(["abc"])"}, DamagedCase{"no_member", R"({"other":"abc"})"},
                      DamagedCase{"number", R"({"client_authorization":5})"},
                      DamagedCase{"empty_header", R"({"client_authorization":""})"},
                      DamagedCase{"line_break", R"({"client_authorization":"a\r\nX-Evil: 1"})"},
                      DamagedCase{"too_deep", std::string(5000, '[')},
                      DamagedCase{"too_large", R"({"client_authorization":")" + std::string(200 * 1024, 'a') + "\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClerkStore, AFolderOrALinkInPlaceOfTheStoreIsNoStore) {
  testing::TempDir dir;
  const auto folder = dir / "clerk-store";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(run("get_client_authorization_header", "{}", folder), "null");
  EXPECT_TRUE(run("set_client_authorization_header", R"({"header":"x"})", folder).starts_with("error: "));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // The store never reads through a link: a link to another file is not its store.
  const auto elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << R"({"client_authorization":"planted"})";
  const auto link = dir / "linked-store";
  std::filesystem::create_symlink(elsewhere, link);
  // The file behind the link is a readable plain store, so following the link would answer
  // "planted" instead of null.
  EXPECT_EQ(run("get_client_authorization_header", "{}", link), "null");
}

TEST(ClerkStore, RefusesBadArgumentsAndKeepsTheStoredHeader) {
  testing::TempDir dir;
  const auto store = dir / "clerk-store";
  ASSERT_TRUE(save_client_authorization(store, "kept"));
  // A missing header is not the same as a null one: an empty object is refused, whereas null signs
  // out. The last entry is one byte over kMaxClientAuthorizationBytes. The header seeded above
  // shows that a refused call doesn't clear the store.
  for (const std::string& arguments :
       {std::string("{}"), std::string(R"({"header":5})"), std::string(R"({"header":["a"]})"),
        std::string(R"({"header":""})"), std::string(R"({"header":"a\nb"})"),
        R"({"header":")" + std::string(kMaxClientAuthorizationBytes + 1, 'a') + "\"}"}) {
    EXPECT_TRUE(run("set_client_authorization_header", arguments, store).starts_with("error: ")) << arguments;
  }
  EXPECT_TRUE(run("sign_out", "{}", store).starts_with("error: "));
  EXPECT_EQ(run("get_client_authorization_header", "{}", store), R"("kept")");
}

TEST(ClerkStore, ResettingTheStoreSignsOut) {
  testing::TempDir dir;
  // Has to be set before the path is asked for. reset_clerk_store takes no path, so it reaches
  // this test's file only by working from the same variable.
  testing::ScopedEnv env("XDG_DATA_HOME", dir.path().string());
  auto store = clerk_store_path();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, dir / "com.quaverlin.desktop" / "clerk-store");
  EXPECT_EQ(run("set_client_authorization_header", R"({"header":"kept"})", *store), "null");
  ASSERT_TRUE(reset_clerk_store());
  EXPECT_EQ(run("get_client_authorization_header", "{}", *store), "null");
}

TEST(ContentPolicy, LetsThePageFetchFromTheAccountServiceOnly) {
  for (const std::string& policy : {content_security_policy({}), std::string("default-src 'self'; connect-src 'self'")}) {
    const std::string allowed = allow_connect_origin(policy, "https://clerk.example.com");
    const auto at = allowed.find("connect-src 'self' https://clerk.example.com");
    ASSERT_NE(at, std::string::npos) << allowed;
    const auto end = allowed.find(';', at);
    // substr takes a length, so the end position is reduced by the start. In the second policy
    // connect-src comes last and no semicolon follows, so npos takes the rest of the text.
    // Comparing the whole directive shows that nothing else was added after the origin.
    EXPECT_EQ(allowed.substr(at, end == std::string::npos ? end : end - at),
              "connect-src 'self' https://clerk.example.com")
        << allowed;
  }
  // "default-src" is not "connect-src": a policy without the directive gets one.
  EXPECT_EQ(allow_connect_origin("default-src 'self'", "https://a.example"),
            "default-src 'self'; connect-src 'self' https://a.example");
}

}  // namespace
}  // namespace quaverlin::shell

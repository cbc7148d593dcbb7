// The texts account commands make without a service: masks, stored host
// names, forge refusals and the Taiga project list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_commands/account_commands.hpp"
#include "account_commands/account_listings.hpp"
#include "account_commands/forge_api_error.hpp"
#include "text/secret_mask.hpp"
#include "json/parse.hpp"

namespace quaverlin::account_commands {
namespace {

TEST(MaskToken, AccountsShowAtMostTheFirstAndLastFourBytes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"12345678", "********"},
      {"123456789", "1234*6789"},
      {"abcdefghijklmnop", "abcd********mnop"},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxWXYZ", "xxxx********WXYZ"},
      // A cut inside a character moves outwards, into the stars.
      {"abc\xc3\xa9" "defg\xc3\xa9yz", "abc*****\xc3\xa9yz"},
      {"abcdefg\xe2\x82\xac" "xy", "abcd****xy"},
  };
  for (const auto& [token, mask] : cases) EXPECT_EQ(text::mask_secret(token), mask) << token;
}

TEST(NormalizeAccountHost, DropsSchemesAndTrailingSlashesOnly) {
  EXPECT_EQ(normalize_account_host("https://https://git.example.com//"), "git.example.com");
  EXPECT_EQ(normalize_account_host("http://Git.Example.com/"), "Git.Example.com");
  EXPECT_EQ(normalize_account_host("HTTPS://host"), "HTTPS://host");
  EXPECT_EQ(normalize_account_host(" host "), " host ");
}

TEST(CheckAccountHost, KeepsAccountsToAHostAndAPort) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"git.example.com", ""},
      {"git.example.com:8443", ""},
      {"[::1]:8443", ""},
      {"[::1]", ""},
      {"h:8443/extra/path", "Invalid host name: h:8443/extra/path: an account's host is a host name and an optional port, "
                         "without a path (enter h:8443)"},
      {"git.example.com:8443/gitlab", "Invalid host name: git.example.com:8443/gitlab: an account's host is a host "
                                      "name and an optional port, without a path (enter git.example.com:8443)"},
      {"git.example.com/", "Invalid host name: git.example.com/: an account's host is a host name and an optional "
                           "port, without a path (enter git.example.com)"},
      {"git.example.com:", "Invalid host name: git.example.com:: the port after ':' must be a number from 1 to 65535"},
      {"git.example.com:0", "Invalid host name: git.example.com:0: the port after ':' must be a number from 1 to 65535"},
      {"git.example.com:65536", "Invalid host name: git.example.com:65536: the port after ':' must be a number from 1 "
                                "to 65535"},
      {"git.example.com:8a", "Invalid host name: git.example.com:8a: the port after ':' must be a number from 1 to "
                             "65535"},
      {":8443", "Invalid host name: :8443: the port after ':' must be a number from 1 to 65535"},
      {"[::1", "Invalid host name: [::1"},
      {"github.com@evil.example", "Invalid host name: github.com@evil.example"},
  };
  for (const auto& [host, refusal] : cases) {
    const auto checked = check_account_host(host);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), refusal) << host;
  }
  // What the user types goes through both steps: the scheme goes, the path is refused.
  const auto typed = check_account_host(normalize_account_host("https://h:8443/extra/path"));
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().text().find("(enter h:8443)"), std::string::npos);
}

// A GitLab or a GitHub Enterprise Server installed under a path of its host
// is saved with that path; nothing else may follow the host.
TEST(CheckAccountHost, KeepsTheSitePathOfAGitLabOrAnEnterpriseServer) {
  const std::string segments =
      ": the path after the host is the one the forge is installed under (\"git.example.com/gitlab\"): segments of "
      "letters, digits, '-', '.', '_' and '~', none of them '.' or '..'";
  struct Case {
    std::string host, kind, refusal;
  };
  const std::vector<Case> cases{
      {"corp.example/gitlab", "gitlab", ""},
      {"corp.example:8443/tools/git-lab_1.x~", "GitLab", ""},
      {"[::1]:8443/ghe", "github", ""},
      {"corp.example/gitlab", "bitbucket",
       "Invalid host name: corp.example/gitlab: an account's host is a host name and an optional port, without a "
       "path (enter corp.example)"},
      {"corp.example/gitlab", "taiga",
       "Invalid host name: corp.example/gitlab: an account's host is a host name and an optional port, without a "
       "path (enter corp.example)"},
      {"corp.example/../evil", "gitlab", "Invalid host name: corp.example/../evil" + segments},
      {"corp.example/gitlab/..", "gitlab", "Invalid host name: corp.example/gitlab/.." + segments},
      {"corp.example/./gitlab", "gitlab", "Invalid host name: corp.example/./gitlab" + segments},
      {"corp.example//gitlab", "gitlab", "Invalid host name: corp.example//gitlab" + segments},
      {"corp.example/gitlab%2F..", "gitlab", "Invalid host name: corp.example/gitlab%2F.." + segments},
      {"corp.example/gitlab/https://evil.example", "gitlab",
       "Invalid host name: corp.example/gitlab/https://evil.example" + segments},
      {"corp.example/gitlab?x=1", "gitlab", "Invalid host name: corp.example/gitlab?x=1"},
      {"corp.example/gitlab#top", "gitlab", "Invalid host name: corp.example/gitlab#top"},
      {"ftp://corp.example/gitlab", "gitlab", "Invalid host name: ftp://corp.example/gitlab" + segments},
      {"/gitlab", "gitlab", "Invalid host name: /gitlab"},
      {"corp.example:0/gitlab", "gitlab",
       "Invalid host name: corp.example:0/gitlab: the port after ':' must be a number from 1 to 65535"},
      {"gitlab.com/acme", "gitlab",
       "Invalid host name: gitlab.com/acme: gitlab.com serves its forge at the root of its host (enter gitlab.com)"},
      {"octo.ghe.com/x", "github",
       "Invalid host name: octo.ghe.com/x: octo.ghe.com serves its forge at the root of its host (enter "
       "octo.ghe.com)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_account_host(c.host, c.kind);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.refusal) << c.host;
  }
  // As typed: the scheme and the last "/" go, the path stays.
  EXPECT_EQ(normalize_account_host("https://corp.example/gitlab/"), "corp.example/gitlab");
}

TEST(ForgeApiErrorText, PrefersTheForgesOwnMessage) {
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases{
      {401, "", "GitHub error: authentication failed (401)"},
      {403, "  <html>denied</html>", "GitHub error: access denied (403)"},
      {404, "", "GitHub error: not found (404)"},
      {429, "", "GitHub error: rate limit exceeded (429)"},
      {503, "", "GitHub error: service temporarily unavailable (503)"},
      {418, "", "GitHub error: request failed (418)"},
      {401, R"({"message":"Bad credentials"})", "GitHub error: Bad credentials (401)"},
      {400, R"({"error":"invalid_token"})", "GitHub error: invalid_token (400)"},
      {401, R"({"type":"error","error":{"message":"Token is invalid"}})", "GitHub error: Token is invalid (401)"},
      {500, "plain words", "GitHub error: plain words (500)"},
  };
  for (const auto& c : cases) EXPECT_EQ(forge_api_error_text("GitHub", c.status, c.body), c.text) << c.body;

  // A long body is cut after 200 bytes, at the end of the character there.
  std::string long_body(199, 'a');
  long_body += "\xc3\xa9tail";
  std::string cut(199, 'a');
  cut += "\xc3\xa9\u2026";
  EXPECT_EQ(forge_api_error_text("GitHub", 500, long_body), "GitHub error: " + cut + " (500)");
}

TEST(CollectTaigaProjects, KeepsIntegerIdsWithTextNames) {
  auto items = json::parse(R"([{"id":7,"name":"A"},{"id":"8","name":"B"},{"id":9},{"id":-3,"name":"C"},
                               {"id":1.5,"name":"D"},{"id":9223372036854775808,"name":"E"},"x"])");
  ASSERT_TRUE(items);
  const auto projects = collect_taiga_projects(items->as_array());
  ASSERT_EQ(projects.size(), 2U);
  EXPECT_EQ(projects[0].id, "7");
  EXPECT_EQ(projects[0].name, "A");
  EXPECT_EQ(projects[1].id, "-3");
  EXPECT_EQ(projects[1].name, "C");
}

}  // namespace
}  // namespace quaverlin::account_commands

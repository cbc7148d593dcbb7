// Reading a forge identity from remote URLs: the accepted forms, the host
// kept as written, and everything that gives no identity.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forge/remote_url.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;

struct Case {
  std::string name;
  std::string url;
  std::optional<ForgeInfo> expected;
};

class ParseForgeRemoteUrl : public ::testing::TestWithParam<Case> {};

TEST_P(ParseForgeRemoteUrl, GivesTheIdentityOrNothing) {
  EXPECT_EQ(parse_forge_remote_url(GetParam().url), GetParam().expected) << GetParam().url;
}

const ForgeInfo kWidget{ForgeType::github, "github.com", "acme", "widget"};

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseForgeRemoteUrl,
    ::testing::Values(
        Case{"scp_with_git", "git@github.com:acme/widget.git", kWidget},
        Case{"scp_without_git", "git@github.com:acme/widget", kWidget},
        Case{"https_with_user_and_password", "https://bob:s3cret@github.com/acme/widget.git", kWidget},
        Case{"http_plain", "http://github.com/acme/widget", kWidget},
        Case{"ssh_gitlab_port_and_subgroups", "ssh://git@gitlab.corp.example:2222/group/sub/project.git",
             ForgeInfo{ForgeType::gitlab, "gitlab.corp.example:2222", "group", "sub/project"}},
        Case{"ssh_other_user_stays_in_host", "ssh://deploy@github.example.com/acme/widget",
             ForgeInfo{ForgeType::github, "deploy@github.example.com", "acme", "widget"}},
        Case{"bitbucket_cloud", "https://bitbucket.org/team/tool.git",
             ForgeInfo{ForgeType::bitbucket, "bitbucket.org", "team", "tool"}},
        Case{"capitals_kept", "https://GitHub.Example.com/acme/widget",
             ForgeInfo{ForgeType::github, "GitHub.Example.com", "acme", "widget"}},
        Case{"github_before_gitlab", "https://github-gitlab.example/acme/widget",
             ForgeInfo{ForgeType::github, "github-gitlab.example", "acme", "widget"}},
        Case{"leading_slashes_dropped", "https://github.com//acme/widget", kWidget},
        Case{"trailing_slash_kept", "https://github.com/acme/widget/",
             ForgeInfo{ForgeType::github, "github.com", "acme", "widget/"}},
        Case{"git_suffix_only_at_the_end", "https://github.com/acme/widget.git/",
             ForgeInfo{ForgeType::github, "github.com", "acme", "widget.git/"}},
        Case{"upper_case_suffix_kept", "https://github.com/acme/widget.GIT",
             ForgeInfo{ForgeType::github, "github.com", "acme", "widget.GIT"}},
        Case{"unknown_host", "https://git.example.com/acme/widget", std::nullopt},
        Case{"one_segment", "https://github.com/acme", std::nullopt},
        Case{"no_path", "https://github.com", std::nullopt},
        Case{"empty_repo", "git@github.com:acme/", std::nullopt},
        Case{"only_git_suffix", "git@github.com:.git", std::nullopt},
        Case{"scp_without_colon", "git@github.com", std::nullopt},
        // git's scp form with any user, or none, as git reads it.
        Case{"scp_other_user", "deploy@github.com:acme/widget", kWidget},
        Case{"scp_without_user", "github.com:acme/widget.git", kWidget},
        Case{"scp_slash_before_colon", "./github.com:acme/widget", std::nullopt},
        Case{"scp_transport_helper", "ext::ssh git@github.com acme/widget", std::nullopt},
        Case{"scp_option_as_host", "-oProxyCommand=github:acme/widget", std::nullopt},
        Case{"upper_case_scheme", "HTTPS://github.com/acme/widget", std::nullopt},
        Case{"git_scheme", "git://github.com/acme/widget", std::nullopt},
        Case{"local_path", "/srv/git/github/acme/widget", std::nullopt},
        Case{"empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// One reading of an origin: the host its account is looked up for, whether
// it is an SSH address, and its identity on a company forge whose host name
// says nothing (the forge known from an account or the configuration), for
// every form git accepts, the scp form with any user included.
TEST(RemoteUrlReading, EveryFormGivesOneHostAndOneIdentity) {
  struct Reading {
    std::string url;
    std::optional<std::string> account_host;
    bool ssh;
    std::optional<ForgeInfo> as_gitlab;
  };
  const ForgeInfo widget{ForgeType::gitlab, "code.internal", "acme", "widget"};
  const std::vector<Reading> readings{
      {"git@code.internal:acme/widget.git", "code.internal", true, widget},
      {"gitlab@code.internal:acme/widget.git", "code.internal", true, widget},
      {"deploy@code.internal:acme/widget", "code.internal", true, widget},
      {"code.internal:acme/widget.git", "code.internal", true, widget},
      {"a@b@code.internal:acme/widget.git", "code.internal", true, widget},
      {"ssh://git@code.internal:22/acme/widget.git", "code.internal", true,
       ForgeInfo{ForgeType::gitlab, "code.internal:22", "acme", "widget"}},
      {"https://code.internal:8443/acme/widget.git", "code.internal:8443", false,
       ForgeInfo{ForgeType::gitlab, "code.internal:8443", "acme", "widget"}},
      {"gitlab@code.internal:", "code.internal", true, std::nullopt},
      {"ext::ssh gitlab@code.internal acme/widget", std::nullopt, false, std::nullopt},
      {"./gitlab@code.internal:acme/widget", std::nullopt, false, std::nullopt},
      {"git://code.internal/acme/widget.git", std::nullopt, false, std::nullopt},
  };
  for (const auto& r : readings) {
    EXPECT_EQ(remote_account_host(r.url), r.account_host) << r.url;
    EXPECT_EQ(is_ssh_remote_url(r.url), r.ssh) << r.url;
    EXPECT_EQ(parse_remote_url_as(r.url, ForgeType::gitlab), r.as_gitlab) << r.url;
    EXPECT_EQ(parse_forge_remote_url(r.url, ForgeType::gitlab), r.as_gitlab) << r.url;
    // No forge word and no forge known otherwise: no identity.
    EXPECT_EQ(parse_forge_remote_url(r.url), std::nullopt) << r.url;
  }
  // The forge's word in the SSH user names no forge; the host's does.
  EXPECT_EQ(parse_forge_remote_url("gitlab@code.internal:acme/widget.git"), std::nullopt);
  EXPECT_EQ(parse_forge_remote_url("deploy@gitlab.corp.example:acme/widget.git"),
            (ForgeInfo{ForgeType::gitlab, "gitlab.corp.example", "acme", "widget"}));
}

// The host an account is saved for and the web API answers on: an ssh://
// URL's port is the SSH daemon's (a container's 2222) and its user name no
// part of the host; an https:// URL's port is the API's own.
TEST(RemoteAccountHost, LeavesOutTheSshPortAndUserOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh://git@gitlab.corp.example:2222/team/app.git", "gitlab.corp.example"},
      {"ssh://forgejo@code.corp:22/team/app.git", "code.corp"},
      {"ssh://[fd00::1]:2222/team/app.git", "[fd00::1]"},
      {"git@git.corp.example:team/app.git", "git.corp.example"},
      {"deploy@git.corp.example:team/app.git", "git.corp.example"},
      {"git.corp.example:team/app.git", "git.corp.example"},
      {"https://code.internal:8443/team/app.git", "code.internal:8443"},
      {"https://user:tok@Git.Corp.Example/team/app.git", "Git.Corp.Example"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(remote_account_host(url), host) << url;
  for (const auto* none : {"/srv/git/app.git", "./a@b:c", "git://host/app", "@:app", "ext::sh -c x", "-oProxy=x:app"}) {
    EXPECT_EQ(remote_account_host(none), std::nullopt) << none;
  }
}

// The public forges' SSH daemons on port 443 stand for their forge, over
// SSH only: the account and the API are the forge's own host.
TEST(RemoteAccountHost, ThePublicForgesPort443SshHostsAreTheirForge) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh://git@ssh.github.com:443/acme/widget.git", "github.com"},
      {"git@ssh.github.com:acme/widget.git", "github.com"},
      {"ssh://git@SSH.GitHub.com:443/acme/widget.git", "github.com"},
      {"ssh://git@altssh.gitlab.com:443/group/sub/app.git", "gitlab.com"},
      {"git@altssh.gitlab.com:group/app.git", "gitlab.com"},
      {"ssh://git@altssh.bitbucket.org:443/acme/widget.git", "bitbucket.org"},
      {"altssh.bitbucket.org:acme/widget.git", "bitbucket.org"},
      {"https://ssh.github.com/acme/widget.git", "ssh.github.com"},
      {"ssh://git@ssh.github.com.corp.example/acme/widget.git", "ssh.github.com.corp.example"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(remote_account_host(url), host) << url;
}

TEST(ForgeInfoRecord, WritesTheForgeAsItsName) {
  EXPECT_EQ(records::to_json(ForgeInfo{ForgeType::gitlab, "gitlab.com", "g", "p"}),
            R"({"forge_type":"gitlab","hostname":"gitlab.com","owner":"g","repo":"p"})");
}

}  // namespace
}  // namespace quaverlin::forge

#include <git2/sys/credential.h>

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "environment/credentials.hpp"
#include "environment/fetch.hpp"
#include "environment/push.hpp"
#include "environment/remote_callbacks.hpp"
#include "git_test.hpp"
#include "logging/logger.hpp"
#include "support/git_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/param_names.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;
using testing::BasicCredentials;
using testing::GitHttpServer;
using testing::GitHttpServerOptions;
using testing::RepoBuilder;

constexpr const char* kToken = "good-token-123";

GitCredentials loopback_account(std::string token = kToken) { return GitCredentials{"127.0.0.1", std::move(token)}; }

// Requests that carried credentials and were turned away.
std::size_t refused_attempts(const GitHttpServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.presented && r.status == 401;
  return n;
}

class RemoteTest : public GitTest {
 protected:
  RemoteTest()
      : origin_(RepoBuilder::init_bare(dir("served/app.git"))),
        server_(GitHttpServerOptions{dir("served"), "127.0.0.1", BasicCredentials{"anyone", kToken}}) {}

  // A work tree whose origin is the served repository, with one pushed commit.
  RepoBuilder make_clone_with_origin() {
    auto work = make_repo("work");
    work.add_remote("origin", server_.url("app.git"));
    work.git({"push", "-q", origin_.path().string(), "main"});
    work.git({"update-ref", "refs/remotes/origin/main", work.rev("main")});
    return work;
  }

  RepoBuilder origin_;
  GitHttpServer server_;
};

TEST_F(RemoteTest, PushesWithTheTokenAndRecordsTracking) {
  auto work = make_clone_with_origin();
  work.commit_file("feature.txt", "f\n", "Feature");
  auto repo = open(work);
  auto pushed = push_branch(repo.get(), "main", account_token(loopback_account()), PushMode::fast_forward);
  ASSERT_TRUE(pushed) << pushed.error().display();

  EXPECT_EQ(origin_.rev("main"), work.rev("main"));
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), work.rev("main"));
  EXPECT_EQ(work.git({"config", "branch.main.remote"}), "origin\n");
  EXPECT_EQ(work.git({"config", "branch.main.merge"}), "refs/heads/main\n");
  EXPECT_THAT(server_.credential_attempts(), Each(BasicCredentials{"x-access-token", kToken}));
  EXPECT_EQ(refused_attempts(server_), 0u);
}

TEST_F(RemoteTest, ARefusedPushIsReportedAndLeavesTrackingAlone) {
  auto work = make_clone_with_origin();
  std::string before = work.rev("refs/remotes/origin/main");
  testing::reject_pushes(origin_.path(), "closed for the release");
  work.commit_file("feature.txt", "f\n", "Feature");
  work.branch("topic");
  auto repo = open(work);

  auto pushed = push_branch(repo.get(), "topic", account_token(loopback_account()), PushMode::fast_forward);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code(), error::ErrorCode::git);
  EXPECT_EQ(pushed.error().text(), "Push rejected by remote: refs/heads/topic: pre-receive hook declined");
  EXPECT_THROW(work.rev("refs/remotes/origin/topic"), std::runtime_error);
  EXPECT_THROW(work.git({"config", "branch.topic.remote"}), std::runtime_error);

  auto current = push_current_branch(repo.get(), account_token(loopback_account()), PushMode::fast_forward);
  EXPECT_EQ(error_text(current), "Push rejected by remote: refs/heads/main: pre-receive hook declined");
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), before);
}

TEST_F(RemoteTest, NeverOverwritesCommitsSomeoneElsePushedUnlessForced) {
  auto work = make_clone_with_origin();
  auto other = RepoBuilder::clone(origin_.path().string(), dir("other"));
  other.commit_file("theirs.txt", "theirs\n", "Someone else's work");
  other.git({"push", "-q", "origin", "main"});
  std::string theirs = origin_.rev("main");

  work.commit_file("ours.txt", "ours\n", "Our work");
  auto repo = open(work);
  auto pushed = push_branch(repo.get(), "main", account_token(loopback_account()), PushMode::fast_forward);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(origin_.rev("main"), theirs);

  ASSERT_TRUE(push_branch(repo.get(), "main", account_token(loopback_account()), PushMode::force));
  EXPECT_EQ(origin_.rev("main"), work.rev("main"));
}

// A git outside this program holds the tracking ref's lock. Origin took the
// push, so it has landed: the push succeeds, and the tracking ref waits for
// the next fetch.
TEST_F(RemoteTest, APushOriginTookSucceedsWhileItsTrackingRefIsLocked) {
  auto work = make_clone_with_origin();
  const std::string before = work.rev("refs/remotes/origin/main");
  work.commit_file("feature.txt", "f\n", "Feature");
  std::ofstream(work.path() / ".git/refs/remotes/origin/main.lock") << before << "\n";
  auto repo = open(work);

  auto pushed = push_branch(repo.get(), "main", account_token(loopback_account()), PushMode::fast_forward);
  EXPECT_TRUE(pushed) << error_text(pushed);
  EXPECT_EQ(origin_.rev("main"), work.rev("main"));
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), before);
  EXPECT_EQ(work.git({"config", "branch.main.remote"}), "origin\n");
}

TEST_F(RemoteTest, AWrongTokenIsTriedExactlyOnce) {
  auto work = make_clone_with_origin();
  auto repo = open(work);
  auto fetched = fetch_branch_from_origin(repo.get(), "main", account_token(loopback_account("wrong-token")));
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().text(), StartsWith("Failed to fetch branches [\"main\"]: authentication failed"));
  EXPECT_THAT(server_.credential_attempts(), ::testing::ElementsAre(BasicCredentials{"x-access-token", "wrong-token"}));

  server_.clear_requests();
  auto pushed = push_branch(repo.get(), "main", account_token(loopback_account("wrong-token")), PushMode::force);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code(), error::ErrorCode::git2);
  EXPECT_THAT(pushed.error().text(), HasSubstr("authentication failed"));
  EXPECT_EQ(server_.credential_attempts().size(), 1u);
}

TEST_F(RemoteTest, FetchesNamedBranchesWithTheRightToken) {
  auto work = make_clone_with_origin();
  auto other = RepoBuilder::clone(origin_.path().string(), dir("other"));
  other.commit_file("theirs.txt", "theirs\n", "Moved on");
  other.git({"push", "-q", "origin", "main"});
  other.git({"push", "-q", "origin", "main:dev"});
  auto repo = open(work);

  ASSERT_TRUE(fetch_branches_from_origin(repo.get(), {"main", "dev"}, account_token(loopback_account())));
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), origin_.rev("main"));
  EXPECT_EQ(work.rev("refs/remotes/origin/dev"), origin_.rev("dev"));
  EXPECT_EQ(refused_attempts(server_), 0u);
}

TEST_F(RemoteTest, TheTokenNeverReachesARemoteOnAnotherHost) {
  auto work = make_clone_with_origin();
  auto mirror = RepoBuilder::init_bare(dir("mirror-root/app.git"));
  work.git({"push", "-q", mirror.path().string(), "main"});
  GitHttpServer other_host(GitHttpServerOptions{dir("mirror-root"), "127.0.0.2", BasicCredentials{"x", "mirror"}});
  work.add_remote("mirror", other_host.url("app.git"));
  auto repo = open(work);

  // The mirror wants credentials nobody has: its fetch fails and is skipped.
  ASSERT_TRUE(fetch_all_remotes(repo.get(), account_token(loopback_account())));
  EXPECT_THAT(other_host.requests(), Not(IsEmpty()));
  EXPECT_THAT(other_host.credential_attempts(), IsEmpty());
  EXPECT_THAT(server_.credential_attempts(), Contains(BasicCredentials{"x-access-token", kToken}));
}

TEST_F(RemoteTest, FetchOfAllRemotesCarriesOnPastAnUnreachableOne) {
  auto work = make_clone_with_origin();
  work.add_remote("dead", "http://127.0.0.1:1/nothing.git");
  work.git({"config", "--unset-all", "remote.dead.fetch"});
  work.git({"config", "remote.dead.fetch", "+refs/heads/*:refs/remotes/dead/*"});
  auto other = RepoBuilder::clone(origin_.path().string(), dir("other"));
  other.commit_file("theirs.txt", "theirs\n", "Moved on");
  other.git({"push", "-q", "origin", "main"});
  auto repo = open(work);
  ASSERT_TRUE(fetch_all_remotes(repo.get(), account_token(loopback_account())));
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), origin_.rev("main"));
}

// A fetch that did not reach origin is no fetch: its callers would take
// stale tracking refs for origin's. The other remotes are best effort.
TEST_F(RemoteTest, FetchOfAllRemotesFailsWhenOriginOrEveryRemoteFailed) {
  constexpr const char* kDead = "http://127.0.0.1:1/nothing.git";
  const struct {
    const char* name;
    bool origin;          // the repository has an origin
    bool origin_answers;  // and it is reachable
    bool upstream_answers;
    const char* error_start;  // empty: the fetch succeeds
  } cases[] = {
      {"none fails", true, true, true, ""},
      {"another remote fails", true, true, false, ""},
      {"origin fails", true, false, true, "Failed to fetch remote 'origin': "},
      {"every remote fails", true, false, false, "Failed to fetch remote 'origin': "},
      {"no origin, every remote fails", false, false, false, "Failed to fetch any remote: 'upstream': "},
      {"no origin, one remote answers", false, false, true, ""},
  };
  make_repo("seed").git({"push", "-q", origin_.path().string(), "main"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = make_repo("work" + std::to_string(n++));
    if (c.origin) work.add_remote("origin", c.origin_answers ? server_.url("app.git") : kDead);
    work.add_remote("upstream", c.upstream_answers ? origin_.path().string() : kDead);
    auto repo = open(work);
    const auto fetched = fetch_all_remotes(repo.get(), account_token(loopback_account()));
    if (*c.error_start == '\0') {
      EXPECT_TRUE(fetched) << fetched.error().display();
    } else {
      EXPECT_THAT(error_text(fetched), StartsWith(c.error_start));
    }
    // Each remote that answered was fetched, whatever the others did.
    if (c.origin && c.origin_answers) {
      EXPECT_EQ(work.rev("refs/remotes/origin/main"), origin_.rev("main"));
    }
    if (c.upstream_answers) {
      EXPECT_EQ(work.rev("refs/remotes/upstream/main"), origin_.rev("main"));
    }
  }
}

TEST_F(RemoteTest, WithoutATokenTheUsersCredentialHelperAnswers) {
  auto work = make_clone_with_origin();
  auto config = dir("helper.gitconfig");
  RepoBuilder::open(dir(".")).write("helper.gitconfig",
                                    "[credential]\n\thelper = \"!f() { echo username=helper-user; echo password="
                                    "good-token-123; }; f\"\n");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
  auto repo = open(work);
  ASSERT_TRUE(fetch_branch_from_origin(repo.get(), "main", {}));
  EXPECT_THAT(server_.credential_attempts(), Each(BasicCredentials{"helper-user", kToken}));
}

TEST_F(RemoteTest, WithoutAnyCredentialTheOperationFailsOnce) {
  auto work = make_clone_with_origin();
  auto repo = open(work);
  auto fetched = fetch_branch_from_origin(repo.get(), "main", {});
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().text(), HasSubstr("No supported credential type"));
}

// As `git push origin :doomed` does, the tracking reference of the deleted
// branch goes too; the local branch stays.
TEST_F(RemoteTest, DeletesABranchOnOriginButNotLocally) {
  auto work = make_clone_with_origin();
  work.git({"push", "-q", origin_.path().string(), "main:doomed"});
  work.git({"update-ref", "refs/remotes/origin/doomed", work.rev("main")});
  work.branch("doomed");
  auto repo = open(work);
  ASSERT_TRUE(delete_remote_branch(repo.get(), "doomed", account_token(loopback_account())));
  EXPECT_THROW(origin_.rev("refs/heads/doomed"), std::runtime_error);
  EXPECT_THROW(work.rev("refs/remotes/origin/doomed"), std::runtime_error);
  EXPECT_EQ(work.rev("doomed"), work.rev("main"));

  // A deletion the remote refuses is a failure, not a silent success.
  work.git({"push", "-q", origin_.path().string(), "main:kept"});
  testing::reject_pushes(origin_.path(), "protected");
  EXPECT_EQ(error_text(delete_remote_branch(repo.get(), "kept", account_token(loopback_account()))),
            "Failed to delete remote branch 'kept': refs/heads/kept: pre-receive hook declined");
  EXPECT_EQ(origin_.rev("refs/heads/kept"), work.rev("main"));
}

TEST_F(RemoteTest, EveryOriginOperationNeedsOrigin) {
  auto work = make_repo("lonely");
  auto repo = open(work);
  ForgeTokenLookup none;
  EXPECT_THAT(error_text(push_branch(repo.get(), "main", none, PushMode::fast_forward)),
              StartsWith("Failed to find remote 'origin': "));
  EXPECT_THAT(error_text(push_current_branch(repo.get(), none, PushMode::fast_forward)),
              StartsWith("Failed to find remote 'origin': "));
  EXPECT_THAT(error_text(delete_remote_branch(repo.get(), "main", none)),
              StartsWith("Failed to find remote 'origin': "));
  EXPECT_THAT(error_text(fetch_branch_from_origin(repo.get(), "main", none)),
              StartsWith("Failed to find remote 'origin': "));
  EXPECT_TRUE(fetch_branches_from_origin(repo.get(), {}, none));
  EXPECT_TRUE(fetch_all_remotes(repo.get(), none));
}

// The credentials callback on its own, as the library would call it.
struct Answer {
  int rc;
  std::string user;
  std::string password;
};

Answer ask(CredentialRequestState& state, const char* url, const char* user, unsigned allowed) {
  git_credential* cred = nullptr;
  int rc = answer_credentials_request(state, &cred, url, user, allowed);
  Answer answer{rc, {}, {}};
  if (rc == 0 && cred->credtype == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    auto* userpass = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
    answer.user = userpass->username;
    answer.password = userpass->password;
  }
  if (cred) git_credential_free(cred);
  if (rc < 0) answer.user = git_error_last() ? git_error_last()->message : "";
  return answer;
}

struct TokenCase {
  const char* account_host;
  bool bitbucket_oauth;
  const char* url;
  const char* url_user;
  const char* expected_user;  // "" when the token must not be offered
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.account_host << " " << c.url; }

class TokenRuleTest : public GitTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRuleTest, OffersTheTokenOnlyToItsOwnHostOverASafeTransport) {
  const auto& c = GetParam();
  ForgeTokenLookup tokens = account_token(GitCredentials{c.account_host, kToken, c.bitbucket_oauth});
  CredentialRequestState state{&tokens, false};
  // Only user name and password allowed: without the token nothing is left.
  Answer answer = ask(state, c.url, c.url_user, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  if (*c.expected_user == '\0') {
    EXPECT_NE(answer.password, kToken);
  } else {
    EXPECT_EQ(answer.rc, 0);
    EXPECT_EQ(answer.user, c.expected_user);
    EXPECT_EQ(answer.password, kToken);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRuleTest,
    ::testing::Values(TokenCase{"github.com", false, "https://github.com/team/app.git", nullptr, "x-access-token"},
                      TokenCase{"GitHub.com", false, "https://github.com/team/app.git", nullptr, "x-access-token"},
                      TokenCase{"gitlab.example.test", false, "https://jane@gitlab.example.test/team/app.git",
                                "jane", "jane"},
                      TokenCase{"bitbucket.org", true, "https://jane@bitbucket.org/team/app.git", "jane",
                                "x-token-auth"},
                      TokenCase{"bitbucket.org", false, "https://bitbucket.org/team/app.git", nullptr,
                                "x-bitbucket-api-token-auth"},
                      TokenCase{"git.example.test:8443", false, "https://git.example.test:8443/app.git", nullptr,
                                "x-access-token"},
                      TokenCase{"127.0.0.1", false, "http://127.0.0.1:8080/app.git", nullptr, "x-access-token"},
                      TokenCase{"localhost", false, "http://localhost:8080/app.git", nullptr, "x-access-token"},
                      // Refused: another host, another port, plain HTTP off the machine, SSH, a look-alike.
                      TokenCase{"github.com", false, "https://evil.example/github.com/app.git", nullptr, ""},
                      TokenCase{"git.example.test:8443", false, "https://git.example.test/app.git", nullptr, ""},
                      TokenCase{"github.com", false, "http://github.com/team/app.git", nullptr, ""},
                      TokenCase{"github.com", false, "ssh://git@github.com/team/app.git", "git", ""},
                      TokenCase{"github.com", false, "https://github.com.evil.example/app.git", nullptr, ""},
                      TokenCase{"", false, "https://github.com/team/app.git", nullptr, ""}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      const TokenCase& c = info.param;
      return quaverlin::testing::case_name(info.index, std::string(c.account_host) + " " + c.url);
    });

TEST_F(GitTest, TheCallbackAnswersOnceAndThenRefuses) {
  ForgeTokenLookup tokens = account_token(GitCredentials{"github.com", kToken});
  CredentialRequestState state{&tokens, false};
  EXPECT_EQ(ask(state, "https://github.com/a.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).rc, 0);
  Answer second = ask(state, "https://github.com/a.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  EXPECT_LT(second.rc, 0);
  EXPECT_EQ(second.user, "authentication failed");
}

// Before an SSH remote without a user in its URL lists its methods, the
// library asks for the user name alone; that answer tries nothing yet.
TEST_F(GitTest, AnSshRemoteWithoutAUserIsAskedAsGitAndStillGetsItsOneAttempt) {
  ForgeTokenLookup tokens = account_token(GitCredentials{"github.com", kToken});
  CredentialRequestState state{&tokens, false};
  git_credential* cred = nullptr;
  ASSERT_EQ(answer_credentials_request(state, &cred, "ssh://github.com/team/app.git", nullptr,
                                       GIT_CREDENTIAL_USERNAME),
            0);
  ASSERT_EQ(cred->credtype, GIT_CREDENTIAL_USERNAME);
  EXPECT_STREQ(reinterpret_cast<git_credential_username*>(cred)->username, "git");
  git_credential_free(cred);
  cred = nullptr;
  ASSERT_EQ(answer_credentials_request(state, &cred, "ssh://github.com/team/app.git", "git",
                                       GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERPASS_PLAINTEXT),
            0);
  EXPECT_EQ(cred->credtype, GIT_CREDENTIAL_SSH_KEY);
  git_credential_free(cred);
  EXPECT_EQ(ask(state, "ssh://github.com/team/app.git", "git", GIT_CREDENTIAL_SSH_KEY).user, "authentication failed");
}

TEST_F(GitTest, TheCallbackFallsBackToDefaultCredentialsAndThenGivesUp) {
  ForgeTokenLookup none;
  CredentialRequestState state{&none, false};
  git_credential* cred = nullptr;
  ASSERT_EQ(answer_credentials_request(state, &cred, "https://h.example/a.git", nullptr,
                                       GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT),
            0);
  EXPECT_EQ(cred->credtype, GIT_CREDENTIAL_DEFAULT);
  git_credential_free(cred);
  CredentialRequestState fresh{&none, false};
  Answer answer = ask(fresh, "https://h.example/a.git", nullptr, GIT_CREDENTIAL_SSH_INTERACTIVE);
  EXPECT_LT(answer.rc, 0);
  EXPECT_EQ(answer.user, "No supported credential type");
}

TEST_F(GitTest, TheDebugLineShowsTheTokensLengthAndNeverTheToken) {
  auto out = std::make_shared<std::ostringstream>();
  logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out), spdlog::level::debug);
  ForgeTokenLookup tokens = account_token(GitCredentials{"github.com", kToken});
  CredentialRequestState state{&tokens, false};
  ask(state, "https://me:secret-pw@github.com/a.git", "me", GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  std::string log = out->str();
  EXPECT_THAT(log, HasSubstr("git credentials: url=https://***@github.com/a.git, user=<from the URL>, token_len=14"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr("secret-pw")));

  // A token written as the URL's user name is as secret as a password.
  CredentialRequestState again{&tokens, false};
  ask(again, "https://ghp_pastedtoken42@github.com/a.git", "ghp_pastedtoken42", GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  EXPECT_THAT(out->str(), Not(HasSubstr("ghp_pastedtoken42")));
  CredentialRequestState plain{&tokens, false};
  ask(plain, "https://github.com/a.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  EXPECT_THAT(out->str(), HasSubstr("url=https://github.com/a.git, user='x-access-token', token_len=14"));
}

TEST(RedactedUrls, HideTheUserInfoOfEveryUrlInAText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://ghp_abc@github.com/a.git", "https://***@github.com/a.git"},
           {"https://user:pw@host:8443/a", "https://***@host:8443/a"},
           {"fetch http://tok@h/x failed; retry https://u:p@h2/y", "fetch http://***@h/x failed; retry https://***@h2/y"},
           {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
           {"https://host?q=a@b", "https://host?q=a@b"},
           {"git@github.com:team/app.git", "git@github.com:team/app.git"},
           {"no url here", "no url here"},
       }) {
    EXPECT_EQ(redact_url_credentials(c.text), c.shown) << c.text;
  }
}

TEST(RemoteEndpoint, ReadsTheHostOfEveryUrlForm) {
  EXPECT_THAT(parse_remote_endpoint("https://u:p@Git.Example.test:8443/a.git"),
              Optional(Field(&RemoteEndpoint::host, "git.example.test")));
  EXPECT_THAT(parse_remote_endpoint("http://[::1]:9/a.git"), Optional(Field(&RemoteEndpoint::host, "::1")));
  EXPECT_THAT(parse_remote_endpoint("git@github.com:team/app.git"), Optional(Field(&RemoteEndpoint::scheme, "ssh")));
  EXPECT_THAT(parse_remote_endpoint("/srv/git/app.git"), Optional(Field(&RemoteEndpoint::scheme, "file")));
  EXPECT_EQ(parse_remote_endpoint("https://host:notaport/a.git"), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::environment::test

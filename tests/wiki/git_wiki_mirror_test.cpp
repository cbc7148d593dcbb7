// The local mirror of a git wiki: a GitHub wiki is looked up first (and not
// cloned when switched off), cloned once into the cache folder with the
// account's token, fetched before every later use; a clone that fails
// leaves nothing behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "forge/api_base.hpp"
#include "support/git_http_server.hpp"
#include "support/recording_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/git_wiki_tree.hpp"

namespace quaverlin::wiki {
namespace {

namespace fs = std::filesystem;

// A real bare git repository on one loopback server and canned API replies on another stand in for
// the forge, and the mirror code runs against both. The fixture sends the code there through
// origins set for testing, and moves the cache below its temporary folder. Tests call
// ensure_wiki_clone or fetch_wiki_mirror_if_present, then check the result, the requests each
// server recorded and what lies on disk. To change the wiki they commit in the work folder and
// push into the served repository. The tests without the fixture contact no server: they check how
// an origin and an account become a host, token and URLs.
class GitWikiMirror : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the folder exists and both servers have their
  // ports. Git's configuration is isolated before the first git command, so the settings of the
  // machine cannot change what the tests see.
  GitWikiMirror() {
    quaverlin::testing::isolate_git_configuration();
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
    auto work = quaverlin::testing::RepoBuilder::init(dir.path() / "work", "master");
    work.write("Home.md", "Welcome\n");
    work.commit("home");
    fs::create_directories(dir.path() / "served" / "acme");
    // The served name follows the clone URL of a GitHub wiki, the repository's name plus
    // ".wiki.git". The work folder stays a separate repository, so tests can commit there and
    // decide when the forge gains the commit.
    quaverlin::testing::run_git(dir.path(), {"clone", "-q", "--bare", "--", (dir.path() / "work").string(),
                                             (dir.path() / "served" / "acme" / "widget.wiki.git").string()});
    EXPECT_TRUE(set_wiki_git_origin_for_testing(fmt::format("http://127.0.0.1:{}", git.port())));
    EXPECT_TRUE(forge::set_api_origin_for_testing(api.origin()));
  }
  // The two origins and the size limit are not members, so they would outlast the fixture and
  // reach the next test in this process. This body runs before the servers are destroyed, so no
  // origin is left pointing at a closed port.
  ~GitWikiMirror() override {
    set_wiki_git_origin_for_testing("");
    forge::set_api_origin_for_testing("");
    set_wiki_size_limit_for_testing(std::nullopt);
  }
  GitWikiSource source() const {
    // A GitHub Enterprise host on loopback: the token may go there.
    return GitWikiSource{host(), "acme", "widget", std::string("wiki-token"), false, config_records::ForgeType::github};
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", git.port()); }
  fs::path mirror() const { return dir.path() / "cache" / "quaverlin" / "wikis" / host() / "acme" / "widget.git"; }

  // Declared first because the git server's initializer reads its path; it is also destroyed last,
  // after the server that serves from it.
  quaverlin::testing::TempDir dir;
  quaverlin::testing::ScopedEnv env;
  quaverlin::testing::GitHttpServer git{{.project_root = dir.path() / "served",
                                         .required = quaverlin::testing::BasicCredentials{"x", "wiki-token"}}};
  // The API server's handler reads this flag at each request, so a test can flip it while the
  // server runs. It stands before the server so that it is initialized before any request can
  // arrive.
  bool has_wiki = true;
  quaverlin::testing::RecordingHttpServer api{[this](const quaverlin::testing::RecordedRequest&) {
    return quaverlin::testing::CannedReply{200, has_wiki ? R"({"has_wiki":true})" : R"({"has_wiki":false})"};
  }};
};

TEST_F(GitWikiMirror, ClonesOnceWithTheTokenThenFetchesWhatTheForgeGained) {
  auto first = ensure_wiki_clone(source());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, mirror());
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].target, "/api/v3/repos/acme/widget");
  EXPECT_EQ(api.requests()[0].headers.at("authorization"), "Bearer wiki-token");
  // The API lookup and the clone each need the token. This checks the clone's side: git offered
  // credentials to the git server.
  EXPECT_FALSE(git.credential_attempts().empty());

  auto work = quaverlin::testing::RepoBuilder::open(dir.path() / "work");
  work.write("Release-Notes.md", "Version two\n");
  work.commit("notes");
  // The push goes to the folder itself, not through the HTTP server, so it needs no credentials
  // and adds nothing to the recorded requests.
  work.git({"push", "-q", (dir.path() / "served" / "acme" / "widget.wiki.git").string(), "master"});
  // The page was committed after the first clone, so reading it below proves that this call
  // fetched instead of returning the old mirror.
  auto again = ensure_wiki_clone(source());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(api.requests().size(), 1u) << "a present mirror is not looked up again";
  auto page = read_git_wiki_page(*again, "Release-Notes");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->content, "Version two\n");
  EXPECT_EQ(wiki_page_url(source(), "Release-Notes"), "https://" + host() + "/acme/widget/wiki/Release-Notes");
}

// Two first reads of a wiki at once: both clone, the first to finish puts
// its mirror in place, and the other reads that mirror.
TEST_F(GitWikiMirror, TwoFirstReadsAtOnceBothSucceed) {
  // Held replies keep the first clone from finishing before the second reader has looked for a
  // mirror. Without this the second could find a finished mirror and merely fetch, and the race
  // would go untested.
  git.stall(true);
  // Both slots start as failures, so a slot that no reader fills fails the check below.
  std::array<Result<fs::path>, 2> results{fail(AppError::internal("not run")), fail(AppError::internal("not run"))};
  std::vector<std::thread> readers;
  // Each thread writes its own slot of a fixed array, and the slots are read only after the joins,
  // so no lock is needed.
  for (auto& result : results) readers.emplace_back([&result, this] { result = ensure_wiki_clone(source()); });
  // Both have found no mirror once both clones wait on the forge.
  for (int i = 0; i < 3000 && git.held_requests().size() < 2; ++i) {
    // At most 3000 waits of 10 ms, about 30 seconds, so a clone that never reaches the server
    // cannot hang the test here.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The replies must be released before the joins, since both readers wait for them.
  git.stall(false);
  for (auto& reader : readers) reader.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, mirror());
  }
  EXPECT_TRUE(read_git_wiki_page(mirror(), "Home"));
}

TEST_F(GitWikiMirror, AWikiSwitchedOffOrAFailedCloneLeavesNoMirror) {
  has_wiki = false;
  auto off = ensure_wiki_clone(source());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "Wiki is not enabled for this repository.");
  EXPECT_FALSE(fs::exists(mirror()));

  has_wiki = true;
  // The canned API reply does not look at the token, so the lookup still succeeds and the refusal
  // comes from the git server, in the clone step.
  auto wrong = source();
  wrong.token = "not-the-token";
  auto refused = ensure_wiki_clone(wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to clone wiki repo: ")) << refused.error().text();
  // The text after the prefix tells why the clone failed, and must not repeat the token that was
  // used.
  EXPECT_EQ(refused.error().text().find("not-the-token"), std::string::npos);
  EXPECT_FALSE(fs::exists(mirror()));
  // The same mirror path is usable straight away: neither failure left anything that blocks a
  // later clone.
  ASSERT_TRUE(ensure_wiki_clone(source()));
}

// A renamed or moved repository: GitHub answers its old path with a 301 to
// its lasting path on the same origin, which the lookup follows with the
// token; a redirect to another origin is not followed.
TEST_F(GitWikiMirror, ARenamedRepositorysLookupFollowsItsRedirectOnItsOwnOriginOnly) {
  // The fixture's own API server plays the other origin: same address, different port. It would
  // answer that the wiki is enabled, so a redirect wrongly followed would show in its recorded
  // requests.
  const std::string elsewhere = api.origin() + "/api/v3/repos/acme/widget";
  quaverlin::testing::RecordingHttpServer moved{[elsewhere](const quaverlin::testing::RecordedRequest& request) {
    using quaverlin::testing::CannedReply;
    if (request.target == "/api/v3/repos/acme/widget") {
      // This Location is only a path, so it resolves against the server that sent it and stays on
      // the same origin.
      return CannedReply{301, R"({"message":"Moved Permanently"})", {{"Location", "/api/v3/repositories/9"}}};
    }
    if (request.target == "/api/v3/repos/acme/gone") {
      return CannedReply{301, R"({"message":"Moved Permanently"})", {{"Location", elsewhere}}};
    }
    if (request.target == "/api/v3/repositories/9") return CannedReply{200, R"({"has_wiki":true})"};
    return CannedReply{404, "{}"};
  }};
  // Replaces the origin set by the fixture's constructor; its destructor resets whichever is set
  // last.
  ASSERT_TRUE(forge::set_api_origin_for_testing(moved.origin()));
  auto cloned = ensure_wiki_clone(source());
  ASSERT_TRUE(cloned) << cloned.error().text();
  // Exactly two requests: the old path, answered with 301, then the lasting one. The token must be
  // sent again with the second.
  const auto seen = moved.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/api/v3/repositories/9");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer wiki-token");

  auto gone = source();
  gone.repo = "gone";
  auto refused = ensure_wiki_clone(gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitHub API returned 301 Moved Permanently");
  EXPECT_TRUE(api.requests().empty()) << "nothing, and no token, goes to another origin";
}

TEST_F(GitWikiMirror, ARepositoryWhoseWikiHasNoPageYetSaysWhereToWriteIt) {
  // The forge serves no wiki repository until its first page is written.
  auto empty = source();
  // The lookup succeeds for any repository name, so "gadget" gets as far as the clone, where the
  // git server has no such repository.
  empty.repo = "gadget";
  auto cloned = ensure_wiki_clone(empty);
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().text(), "Failed to clone wiki repo: This repository has no wiki yet: create its first page at https://" +
                                       host() + "/acme/gadget/wiki, then ask again.");
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "quaverlin" / "wikis" / host() / "acme" / "gadget.git"));
}

TEST_F(GitWikiMirror, TheBackgroundRefreshFetchesOnlyAMirrorThatExists) {
  auto absent = fetch_wiki_mirror_if_present(source());
  // The result and the flag inside it say different things: a missing mirror is a success that
  // holds false, not an error. The refresh also makes no lookup and creates no mirror.
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_TRUE(api.requests().empty());
  ASSERT_TRUE(ensure_wiki_clone(source()));
  auto work = quaverlin::testing::RepoBuilder::open(dir.path() / "work");
  work.write("Later.md", "later\n");
  work.commit("later");
  work.git({"push", "-q", (dir.path() / "served" / "acme" / "widget.wiki.git").string(), "master"});
  auto present = fetch_wiki_mirror_if_present(source());
  ASSERT_TRUE(present) << present.error().text();
  EXPECT_TRUE(*present);
  EXPECT_TRUE(read_git_wiki_page(mirror(), "Later"));
}

// Adds up the sizes of the regular files at every depth. The folder must exist, because the
// iterator throws when it cannot open it.
std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// A wiki grown past the limit is not copied: a mirror keeps what it had,
// and a first clone leaves nothing behind.
TEST_F(GitWikiMirror, AWikiLargerThanTheLimitIsNeitherFetchedNorCloned) {
  set_wiki_size_limit_for_testing(1024 * 1024);
  ASSERT_TRUE(ensure_wiki_clone(source()));
  // Taken after the small wiki was cloned under the limit, as the baseline for the refused fetch.
  const auto before = bytes_below(mirror());

  // Random bytes: the pack carries them uncompressed, well past the limit.
  std::mt19937_64 random(7);
  std::string huge(4 * 1024 * 1024, '\0');
  // One low byte is kept from each draw. The fixed seed gives the same 4 MiB, four times the
  // limit, on every run.
  for (auto& c : huge) c = static_cast<char>(random());
  auto work = quaverlin::testing::RepoBuilder::open(dir.path() / "work");
  work.write("Huge.md", huge);
  work.commit("huge");
  work.git({"push", "-q", (dir.path() / "served" / "acme" / "widget.wiki.git").string(), "master"});

  auto fetched = ensure_wiki_clone(source());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(),
            "Failed to fetch wiki repo: The wiki is larger than 1 MiB, the most this program copies of one wiki.");
  // An equal total shows that the refused fetch left no partial pack in the mirror.
  EXPECT_EQ(bytes_below(mirror()), before);
  EXPECT_FALSE(read_git_wiki_page(mirror(), "Huge"));

  // With the mirror gone the same call takes the clone path, so the error now begins with "Failed
  // to clone" instead of "Failed to fetch".
  fs::remove_all(mirror());
  auto cloned = ensure_wiki_clone(source());
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().text(),
            "Failed to clone wiki repo: The wiki is larger than 1 MiB, the most this program copies of one wiki.");
  // Checking the whole parent folder, not just the mirror's path, also catches a partial clone
  // left under another name.
  EXPECT_TRUE(fs::is_empty(mirror().parent_path())) << "a partial clone was left beside the mirror";
}

TEST(GitWikiOrigin, GitHubAndBitbucketOriginsHaveAGitWikiWithTheirOwnHostsTokenOnly) {
  const GitWikiAccount github_account{"github.com", "gh-token", false};
  auto github = git_wiki_of_origin("https://github.com/acme/widget.git", github_account);
  ASSERT_TRUE(github);
  EXPECT_EQ(github->owner, "acme");
  EXPECT_EQ(github->repo, "widget");
  EXPECT_EQ(github->token, "gh-token");
  // The SSH form of an origin is understood too. The wiki is found, but the account belongs to
  // github.com, so its token is not handed to bitbucket.org.
  auto foreign = git_wiki_of_origin("git@bitbucket.org:team/tool.git", github_account);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->forge, config_records::ForgeType::bitbucket);
  EXPECT_FALSE(foreign->token);
  auto oauth = git_wiki_of_origin("https://bitbucket.org/team/tool.git", GitWikiAccount{"bitbucket.org", "b", true});
  ASSERT_TRUE(oauth);
  EXPECT_TRUE(oauth->bitbucket_oauth);
  EXPECT_FALSE(git_wiki_of_origin("https://gitlab.com/acme/lab.git", std::nullopt));
  EXPECT_FALSE(git_wiki_of_origin("/srv/git/local.git", std::nullopt));
}

// The background refresh finds the wiki as the interactive read does: on a
// company GitHub under a path, the repository below the path, on the
// account's site, with the account's token.
TEST_F(GitWikiMirror, ACompanyForgesWikiUnderAPathIsClonedAndRefreshedOnTheAccountsSite) {
  fs::create_directories(dir.path() / "served" / "ghe" / "acme");
  quaverlin::testing::run_git(dir.path(), {"clone", "-q", "--bare", "--", (dir.path() / "work").string(),
                                           (dir.path() / "served" / "ghe" / "acme" / "widget.wiki.git").string()});
  // The account's host carries the path "/ghe", so the owner and repository are the segments after
  // it, and the API is asked below it as well.
  const auto source = git_wiki_of_origin("https://" + host() + "/ghe/acme/widget.git",
                                         GitWikiAccount{host() + "/ghe", "wiki-token", false},
                                         config_records::ForgeType::github);
  ASSERT_TRUE(source);
  ASSERT_TRUE(ensure_wiki_clone(*source));
  EXPECT_EQ(api.requests().back().target, "/ghe/api/v3/repos/acme/widget");
  auto work = quaverlin::testing::RepoBuilder::open(dir.path() / "work");
  work.write("Later.md", "later\n");
  work.commit("later");
  work.git({"push", "-q", (dir.path() / "served" / "ghe" / "acme" / "widget.wiki.git").string(), "master"});
  // Forgets the requests of the clone, so the loop at the end judges the refresh alone.
  git.clear_requests();
  auto present = fetch_wiki_mirror_if_present(*source);
  ASSERT_TRUE(present) << present.error().text();
  EXPECT_TRUE(*present);
  EXPECT_TRUE(read_git_wiki_page(mirror(), "Later"));
  for (const auto& request : git.requests()) EXPECT_TRUE(request.target.starts_with("/ghe/acme/")) << request.target;
}

// An account serves the origins of its site: below its path, and over SSH
// (which carries no port of the forge's web API) on its host name. The wiki
// then lives on that site; an account of another site or host gives no token.
TEST(GitWikiOrigin, TheAccountsSiteServesTheWikiOfItsOrigins) {
  struct Case {
    std::string name;
    std::string origin;
    std::string account;
    std::string host;  // of the wiki
    std::string owner;
    std::string repo;
    bool token;
    std::string clone_url;
  };
  // In the third case the SSH port 2222 is dropped and the wiki gets the account's ghe.corp:8443.
  // In the fifth, an HTTPS origin without a port is another site than port 8443, so the wiki keeps
  // the origin's host and gets no token. The last shows that hosts match in any case while the
  // origin's spelling is kept.
  const std::vector<Case> cases{
      {"under a path", "https://corp.example/ghe/acme/app.git", "corp.example/ghe", "corp.example/ghe", "acme", "app",
       true, "https://corp.example/ghe/acme/app.wiki.git"},
      {"SSH under a path", "git@corp.example:acme/app.git", "corp.example/ghe", "corp.example/ghe", "acme", "app", true,
       "https://corp.example/ghe/acme/app.wiki.git"},
      {"SSH, API on a port", "ssh://git@ghe.corp:2222/acme/app.git", "ghe.corp:8443", "ghe.corp:8443", "acme", "app",
       true, "https://ghe.corp:8443/acme/app.wiki.git"},
      {"HTTPS on its port", "https://ghe.corp:8443/acme/app.git", "ghe.corp:8443", "ghe.corp:8443", "acme", "app", true,
       "https://ghe.corp:8443/acme/app.wiki.git"},
      {"HTTPS on another port", "https://ghe.corp/acme/app.git", "ghe.corp:8443", "ghe.corp", "acme", "app", false,
       "https://ghe.corp/acme/app.wiki.git"},
      {"outside the path", "https://corp.example/acme/app.git", "corp.example/ghe", "corp.example", "acme", "app", false,
       "https://corp.example/acme/app.wiki.git"},
      {"host as the origin writes it", "https://GitHub.com/acme/app.git", "github.com", "GitHub.com", "acme", "app",
       true, "https://GitHub.com/acme/app.wiki.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wiki = git_wiki_of_origin(c.origin, GitWikiAccount{c.account, "corp-token", false},
                                   config_records::ForgeType::github);
    ASSERT_TRUE(wiki);
    EXPECT_EQ(wiki->host, c.host);
    EXPECT_EQ(wiki->owner, c.owner);
    EXPECT_EQ(wiki->repo, c.repo);
    EXPECT_EQ(wiki->token.has_value(), c.token);
    EXPECT_EQ(wiki_clone_url(*wiki), c.clone_url);
  }
}

// GitHub puts ".wiki" into the repository's name, while Bitbucket adds "/wiki" after ".git". Page
// addresses have the same shape on both.
TEST(GitWikiUrls, EachForgeHasItsCloneUrl) {
  GitWikiSource github{"github.com", "acme", "widget", std::nullopt, false, config_records::ForgeType::github};
  GitWikiSource bitbucket{"bitbucket.org", "team", "tool", std::nullopt, true, config_records::ForgeType::bitbucket};
  EXPECT_EQ(wiki_clone_url(github), "https://github.com/acme/widget.wiki.git");
  EXPECT_EQ(wiki_clone_url(bitbucket), "https://bitbucket.org/team/tool.git/wiki");
  EXPECT_EQ(wiki_page_url(bitbucket, "Home"), "https://bitbucket.org/team/tool/wiki/Home");
  // An origin URL's owner and name stay one segment each: "?" or "#" in
  // them starts no query or fragment, "/" adds no segment.
  GitWikiSource odd{"github.com", "ac?me", "wid#get", std::nullopt, false, config_records::ForgeType::github};
  EXPECT_EQ(wiki_clone_url(odd), "https://github.com/ac%3Fme/wid%23get.wiki.git");
  // A slug is escaped as a single segment too: its space becomes %20, its slash %2F and its
  // question mark %3F.
  EXPECT_EQ(wiki_page_url(odd, "Set up/Linux?"), "https://github.com/ac%3Fme/wid%23get/wiki/Set%20up%2FLinux%3F");
  EXPECT_FALSE(set_wiki_git_origin_for_testing("https://elsewhere.example"));
}

}  // namespace
}  // namespace quaverlin::wiki

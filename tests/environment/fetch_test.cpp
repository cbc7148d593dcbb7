// What the program's own fetches leave of origin's remote-tracking refs,
// against an origin served over HTTP on loopback: a branch deleted or
// renamed on origin loses its tracking ref, and nothing else is ever pruned
// (local branches, tags, the system's own refs, other remotes' refs,
// origin/HEAD), whatever the repository's configuration asks; a fetch that
// failed prunes nothing.

#include <gmock/gmock.h>

#include <atomic>
#include <sstream>

#include "environment/fetch.hpp"
#include "git_test.hpp"
#include "support/file_text.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::Not;
using testing::GitHttpServer;
using testing::GitHttpServerOptions;
using testing::HttpRequestRecord;
using testing::RepoBuilder;
using testing::run_git;

constexpr const char* kDead = "http://127.0.0.1:1/nothing.git";

using testing::lines_of;

class FetchPrune : public GitTest {
 protected:
  FetchPrune()
      : origin_(RepoBuilder::init_bare(dir("served/app.git"))),
        server_(GitHttpServerOptions{.project_root = dir("served"), .before_answer = [this](const auto& request) {
                                       // Origin is gone once it listed its refs: the fetch's download fails.
                                       if (vanish_after_listing_ && request.method == "POST") {
                                         std::error_code ec;
                                         std::filesystem::rename(dir("served/app.git"), dir("served/away.git"), ec);
                                       }
                                     }}),
        publisher_(make_repo("publisher")) {
    publisher_.add_remote("origin", origin_.path().string());
    x_tip_ = publisher_.rev("main");
    publisher_.git({"push", "-q", "origin", "main", "main:feature/x", "main:keep"});
    publisher_.git({"checkout", "-q", "-b", "feature/gone"});
    gone_tip_ = publisher_.commit_file("gone.txt", "gone\n", "Gone soon");
    publisher_.git({"push", "-q", "origin", "feature/gone"});
    publisher_.git({"checkout", "-q", "main"});
  }

  // A project's repository: a bare clone whose origin maps its branches as
  // usual, fetched once by the program, with refs of its own beside
  // origin's, and `config` added to its configuration.
  RepoBuilder make_local(const std::string& name, const std::vector<std::pair<std::string, std::string>>& config = {}) {
    run_git(dir(""), {"clone", "-q", "--bare", "--", server_.url("app.git"), dir(name).string()});
    auto local = RepoBuilder::open(dir(name));
    local.set_config("remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
    {
      auto repo = open(local);
      if (auto fetched = fetch_all_remotes(repo.get(), {}); !fetched) {
        throw std::runtime_error(fetched.error().display());
      }
    }
    for (const char* own : {"refs/quaverlin/sessions/s1/lines/l1", "refs/quaverlin/base/main",
                            "refs/remotes/upstream/feature/gone", "refs/remotes/origin-old/feature/gone"}) {
      local.git({"update-ref", own, gone_tip_});
    }
    local.git({"tag", "v1", "main"});
    local.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    for (const auto& [key, value] : config) {
      if (key == "remote.origin.url") {
        local.set_config(key, value);
      } else {
        local.git({"config", "--add", key, value});
      }
    }
    return local;
  }

  // On origin: feature/gone is deleted, feature/x renamed to feature/y,
  // and main moves on (so that a fetch has something to download).
  void change_origin() {
    publisher_.git({"push", "-q", "origin", ":feature/gone", x_tip_ + ":refs/heads/feature/y", ":feature/x"});
    publisher_.commit_file("more.txt", "more\n", "More");
    publisher_.git({"push", "-q", "origin", "main"});
  }

  static std::vector<std::string> refs(RepoBuilder& local) {
    return lines_of(local.git({"for-each-ref", "--format=%(refname)"}));
  }

  RepoBuilder origin_;
  std::atomic<bool> vanish_after_listing_{false};
  GitHttpServer server_;
  RepoBuilder publisher_;
  std::string x_tip_;
  std::string gone_tip_;
};

// Every ref of the repository after the fetch, in for-each-ref's order.
const std::vector<std::string> kAfterPrune = {
    "refs/heads/feature/gone",
    "refs/heads/feature/x",
    "refs/heads/keep",
    "refs/heads/main",
    "refs/quaverlin/base/main",
    "refs/quaverlin/sessions/s1/lines/l1",
    "refs/remotes/origin-old/feature/gone",
    "refs/remotes/origin/HEAD",
    "refs/remotes/origin/feature/y",
    "refs/remotes/origin/keep",
    "refs/remotes/origin/main",
    "refs/remotes/upstream/feature/gone",
    "refs/tags/v1",
};

TEST_F(FetchPrune, ABranchDeletedOrRenamedOnOriginLosesItsTrackingRefAndNothingElseDoes) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
  } cases[] = {
      {"the usual configuration", {}},
      {"origin in a folder", {{"remote.origin.url", origin_.path().string()}}},
      // The git library would prune along every refspec of origin, taking
      // the tag and the system's refs origin does not have.
      {"the configuration asks to prune along refspecs that also map tags and the system's refs",
       {{"remote.origin.prune", "true"},
        {"remote.origin.fetch", "+refs/quaverlin/*:refs/quaverlin/*"},
        {"remote.origin.fetch", "+refs/tags/*:refs/tags/*"}}},
  };
  std::vector<RepoBuilder> locals;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    locals.push_back(make_local("local" + std::to_string(i) + ".git", cases[i].config));
  }
  change_origin();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& local = locals[i];
    auto repo = open(local);
    ASSERT_TRUE(fetch_all_remotes(repo.get(), {}));
    EXPECT_THAT(refs(local), ElementsAreArray(kAfterPrune));
    EXPECT_EQ(local.rev("refs/remotes/origin/feature/y"), x_tip_);
    EXPECT_EQ(local.rev("refs/remotes/origin/main"), origin_.rev("main"));
    EXPECT_EQ(local.git({"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main\n");
    EXPECT_EQ(local.rev("refs/heads/feature/gone"), gone_tip_);
    EXPECT_EQ(local.rev("refs/quaverlin/sessions/s1/lines/l1"), gone_tip_);
  }
}

TEST_F(FetchPrune, AFetchOfNamedBranchesPrunesOnlyTheTrackingRefsOfThoseBranches) {
  auto local = make_local("local.git");
  change_origin();
  publisher_.git({"push", "-q", "origin", ":keep"});
  auto repo = open(local);
  ASSERT_TRUE(fetch_branches_from_origin(repo.get(), {"main", "feature/gone"}, {}));
  const auto after = refs(local);
  EXPECT_THAT(after, Not(Contains("refs/remotes/origin/feature/gone")));
  // Gone from origin too, but this fetch did not ask for them.
  EXPECT_THAT(after, Contains("refs/remotes/origin/keep"));
  EXPECT_THAT(after, Contains("refs/remotes/origin/feature/x"));
  EXPECT_EQ(local.rev("refs/remotes/origin/main"), origin_.rev("main"));
}

TEST_F(FetchPrune, AFetchThatFailedPrunesNothing) {
  const struct {
    const char* name;
    bool unreachable;  // else origin goes away once it listed its refs
    bool all_remotes;  // else a fetch of named branches
  } cases[] = {
      {"origin cannot be reached", true, true},
      {"origin cannot be reached, named branches", true, false},
      {"origin goes away after listing its refs", false, true},
      {"origin goes away after listing its refs, named branches", false, false},
  };
  auto local = make_local("local.git");
  change_origin();
  const auto before = refs(local);
  ASSERT_THAT(before, Contains("refs/remotes/origin/feature/gone"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local.set_config("remote.origin.url", c.unreachable ? kDead : server_.url("app.git"));
    vanish_after_listing_ = !c.unreachable;
    server_.clear_requests();
    auto repo = open(local);
    const bool fetched = c.all_remotes
                             ? static_cast<bool>(fetch_all_remotes(repo.get(), {}))
                             : static_cast<bool>(fetch_branches_from_origin(repo.get(), {"main", "feature/gone"}, {}));
    vanish_after_listing_ = false;
    if (std::filesystem::exists(dir("served/away.git"))) {
      std::filesystem::rename(dir("served/away.git"), dir("served/app.git"));
    }
    EXPECT_FALSE(fetched);
    // Origin listed its refs to the fetch before its download failed.
    if (!c.unreachable) {
      EXPECT_THAT(server_.requests(), Contains(Field(&HttpRequestRecord::method, "POST")));
    }
    EXPECT_EQ(refs(local), before);
  }
}

TEST_F(FetchPrune, AnOriginThatListsNoBranchPrunesNothing) {
  auto local = make_local("local.git");
  const auto before = refs(local);
  for (const char* branch : {"main", "feature/x", "feature/gone", "keep"}) {
    origin_.git({"update-ref", "-d", std::string("refs/heads/") + branch});
  }
  auto repo = open(local);
  ASSERT_TRUE(fetch_all_remotes(repo.get(), {}));
  EXPECT_EQ(refs(local), before);
}

}  // namespace
}  // namespace quaverlin::environment::test

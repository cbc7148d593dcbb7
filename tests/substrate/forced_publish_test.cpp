// A forced publish replaces the session's branch on origin only over the tip
// this device last saw of it (origin's branch as last fetched, else the
// session's last publish, else no branch at all): commits pushed there since
// from elsewhere are never overwritten, and the refusal says why.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kBranch = "feature/x";
const std::string kBranchRef = "refs/heads/feature/x";
const std::string kTrackingRef = "refs/remotes/origin/feature/x";

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct ForcedPublish {
  SubstrateProject project;
  GitHttpServer server{GitHttpServerOptions{project.temp / "origin"}};
  std::string url = server.url("project.git");
  std::string sid;
  // What this device published first, when it did.
  std::optional<std::string> first;

  ForcedPublish() {
    run_git(project.bare, {"remote", "set-url", "origin", url});
    sid = project.create_session("5b3c1d2e-8f90-4a1b-9c2d-3e4f5a6b7c8d");
  }

  void fetch() { run_git(project.bare, {"fetch", "--quiet", "origin"}); }

  // The session's line replayed onto origin's main as last fetched, as a
  // rebase of its one checkpoint leaves it: the checkpoint's tree and
  // message on a new parent, so that the line's tip no longer descends from
  // what origin's branch holds. Answers the new tip.
  std::string rebase_line_onto_main() {
    const std::string line = trimmed(run_git(project.worktree(sid), {"symbolic-ref", "HEAD"}));
    const std::string tip = ref_tip(project.bare, line).value();
    const std::string message = run_git(project.bare, {"log", "-1", "--format=%B", tip});
    const std::string rebased = trimmed(
        run_git(project.bare, {"commit-tree", tip + "^{tree}", "-p", "refs/remotes/origin/main"}, message));
    run_git(project.bare, {"update-ref", line, rebased, tip});
    return rebased;
  }
};

TEST(ForcedPublish, ReplacesOriginsBranchOnlyOverTheTipThisDeviceLastSaw) {
  const struct Case {
    const char* name;
    bool publish_first;
    // What happens on origin (and here) after the rebase, before the
    // forced publish.
    std::function<void(ForcedPublish&)> meanwhile;
    bool refused;
  } cases[] = {
      {"origin as this device last fetched it", true, [](ForcedPublish&) {}, false},
      {"a teammate's commit this device fetched since",
       true,
       [](ForcedPublish& f) {
         commit_onto_ref(f.project.origin, kBranchRef, *f.first);
         f.fetch();
       },
       false},
      {"the branch deleted on origin since", true,
       [](ForcedPublish& f) { run_git(f.project.origin, {"update-ref", "-d", kBranchRef}); }, false},
      {"no branch anywhere yet", false, [](ForcedPublish&) {}, false},
      {"a teammate's commit pushed after the last fetch", true,
       [](ForcedPublish& f) { commit_onto_ref(f.project.origin, kBranchRef, *f.first); }, true},
      {"a branch made on origin that this device never saw", false,
       [](ForcedPublish& f) {
         commit_onto_ref(f.project.origin, kBranchRef, trimmed(run_git(f.project.origin, {"rev-parse", "main"})));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForcedPublish f;
    f.project.save_checkpoint(f.sid, "work\n");
    if (c.publish_first) {
      auto published = publish::publish_session_line(f.project.bare, f.sid, kBranch, kNoTokens, false);
      ASSERT_TRUE(published) << published.error().message;
      f.first = published->line_tip;
    }
    push_onto_main(f.url, f.project.temp / "upstream", {{"upstream.txt", "up\n"}}, "upstream");
    f.fetch();
    const std::string rebased = f.rebase_line_onto_main();
    c.meanwhile(f);
    const auto origin_before = ref_tip(f.project.origin, kBranchRef);
    const auto published_before = ref_tip(f.project.bare, published_ref_name(f.sid));
    const auto log_before = ref_tip(f.project.bare, publish_log_ref_name(f.sid));
    const auto tracking_before = ref_tip(f.project.bare, kTrackingRef);

    auto forced = publish::publish_session_line(f.project.bare, f.sid, kBranch, kNoTokens, true);
    if (!c.refused) {
      ASSERT_TRUE(forced) << forced.error().message;
      EXPECT_EQ(forced->line_tip, rebased);
      EXPECT_EQ(ref_tip(f.project.origin, kBranchRef), rebased);
      EXPECT_EQ(ref_tip(f.project.origin, published_ref_name(f.sid)), rebased);
      EXPECT_EQ(ref_tip(f.project.bare, published_ref_name(f.sid)), rebased);
      EXPECT_EQ(ref_tip(f.project.bare, kTrackingRef), rebased);
      continue;
    }
    if (forced) {
      ADD_FAILURE() << "origin's branch was replaced";
      continue;
    }
    EXPECT_EQ(forced.error().kind, publish::PublishError::Kind::external_commits);
    const std::string& message = forced.error().message;
    EXPECT_EQ(message, "The branch 'feature/x' on origin holds commits this session has not seen (origin is at " +
                           origin_before.value() + ", this session last saw " +
                           (c.publish_first ? *f.first : std::string("no branch there")) +
                           "): nothing was pushed. Pull first, then push again.");
    // Nothing went, and nothing here records a publish.
    EXPECT_EQ(ref_tip(f.project.origin, kBranchRef), origin_before);
    EXPECT_EQ(ref_tip(f.project.origin, published_ref_name(f.sid)), f.first);
    EXPECT_EQ(ref_tip(f.project.bare, published_ref_name(f.sid)), published_before);
    EXPECT_EQ(ref_tip(f.project.bare, publish_log_ref_name(f.sid)), log_before);
    EXPECT_EQ(ref_tip(f.project.bare, kTrackingRef), tracking_before);
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing

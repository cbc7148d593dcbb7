// A fetch and the session's record of its publishes, against an origin over
// HTTP: the record goes forward with origin's, never back to an older one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "environment/credentials.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/checkpoint/drop_checkpoint.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kSessionId = "5d1f0c3a-8b2e-4c71-9a40-2f6e8d7b1c05";
constexpr std::string_view kBranch = "feature/x";

class BareFetchRecords : public ::testing::Test {
 protected:
  BareFetchRecords() : server_(GitHttpServerOptions{project_.temp / "origin"}), url_(server_.url("project.git")) {
    run_git(project_.bare, {"remote", "set-url", "origin", url_});
    sid_ = project_.create_session(std::string(kSessionId));
  }

  // Publishes the session's current checkpoint from `bare`; answers the
  // publish-log entry it wrote.
  std::string publish(const fs::path& bare) {
    auto published = publish::publish_session_line(bare, sid_, kBranch, kNoTokens, false);
    EXPECT_TRUE(published) << (published ? "" : published.error().message);
    return published ? published->publish_log_commit : "";
  }

  std::string rev(const fs::path& repo, const std::string& ref) { return ref_tip(repo, ref).value_or(""); }

  SubstrateProject project_;
  GitHttpServer server_;
  std::string url_;
  std::string sid_;
};

// Origin held the session's records from before its policy refused the
// program's refs: a later publish takes the branch alone, and the fetch
// keeps this device's newer records over origin's older ones.
TEST_F(BareFetchRecords, AFetchKeepsAPublishOriginTookTheBranchOfOnly) {
  const std::string one = project_.save_checkpoint(sid_, "one");
  const std::string first_log = publish(project_.bare);
  ASSERT_EQ(rev(project_.origin, published_ref_name(sid_)), one);
  const fs::path hook = project_.origin / "hooks" / "update";
  fs::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\ncase \"$1\" in refs/quaverlin/*) echo \"custom refs are not allowed: $1\" >&2; exit 1;; "
           "esac\nexit 0\n";
  }
  fs::permissions(hook, fs::perms::owner_all);
  const std::string two = project_.save_checkpoint(sid_, "two");
  const std::string second_log = publish(project_.bare);
  ASSERT_EQ(rev(project_.origin, "refs/heads/" + std::string(kBranch)), two);
  ASSERT_EQ(rev(project_.origin, published_ref_name(sid_)), one) << "origin kept its older record";
  ASSERT_EQ(rev(project_.origin, publish_log_ref_name(sid_)), first_log);

  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  EXPECT_EQ(rev(project_.bare, published_ref_name(sid_)), two) << "the fetch took the published record back";
  EXPECT_EQ(rev(project_.bare, publish_log_ref_name(sid_)), second_log);
  EXPECT_EQ(project_.git({"for-each-ref", "refs/quaverlin/incoming/"}), "");
}

// Another device's later publish still comes, also one of an older
// checkpoint after a drop there: origin's log holds every publish this
// device knows of, and one more.
TEST_F(BareFetchRecords, OriginsLaterPublishReachesTheDevice) {
  struct Case {
    const char* name;
    bool drop_back;
  };
  for (const Case& c : {Case{"a newer checkpoint", false}, Case{"an older checkpoint after a drop", true}}) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    GitHttpServer server(GitHttpServerOptions{project.temp / "origin"});
    const std::string url = server.url("project.git");
    run_git(project.bare, {"remote", "set-url", "origin", url});
    const std::string sid = project.create_session(std::string(kSessionId));
    const std::string one = project.save_checkpoint(sid, "one");
    ASSERT_TRUE(publish::publish_session_line(project.bare, sid, kBranch, kNoTokens, false));
    const std::string two = project.save_checkpoint(sid, "two");
    ASSERT_TRUE(publish::publish_session_line(project.bare, sid, kBranch, kNoTokens, false));
    const Device other = clone_device(project.temp / "device-b", url);
    ASSERT_TRUE(fetch_substrate_refs(other.bare, url, kNoTokens));
    ASSERT_EQ(ref_tip(other.bare, published_ref_name(sid)), two);

    std::string expected = one;
    if (c.drop_back) {
      auto dropped = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main");
      ASSERT_TRUE(dropped) << dropped.error().message;
    } else {
      expected = project.save_checkpoint(sid, "three");
    }
    auto later = publish::publish_session_line(project.bare, sid, kBranch, kNoTokens, c.drop_back);
    ASSERT_TRUE(later) << later.error().message;
    ASSERT_EQ(ref_tip(project.origin, published_ref_name(sid)), expected);

    ASSERT_TRUE(fetch_substrate_refs(other.bare, url, kNoTokens));
    EXPECT_EQ(ref_tip(other.bare, published_ref_name(sid)), expected);
    EXPECT_EQ(ref_tip(other.bare, publish_log_ref_name(sid)), later->publish_log_commit);
  }
}

// A session this device holds the `published` of and no publish log, as an
// import leaves it: origin's later publish, with its log, comes, also one
// of an older checkpoint after a drop there. The staged refs go by name, the
// log before `published`: the log this device had is the one weighed, not
// the one the fetch just made of origin's.
TEST_F(BareFetchRecords, OriginsLaterPublishReachesASessionWithoutItsLogHere) {
  const std::string one = project_.save_checkpoint(sid_, "one");
  publish(project_.bare);
  const std::string two = project_.save_checkpoint(sid_, "two");
  publish(project_.bare);
  const Device other = clone_device(project_.temp / "device-b", url_);
  ASSERT_TRUE(fetch_substrate_refs(other.bare, url_, kNoTokens));
  ASSERT_EQ(ref_tip(other.bare, published_ref_name(sid_)), two);
  run_git(other.bare, {"update-ref", "-d", publish_log_ref_name(sid_)});

  auto dropped = checkpoint::drop_commit_with_cascade(project_.bare, sid_, two, "main");
  ASSERT_TRUE(dropped) << dropped.error().message;
  auto later = publish::publish_session_line(project_.bare, sid_, kBranch, kNoTokens, true);
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_EQ(ref_tip(project_.origin, published_ref_name(sid_)), one);

  ASSERT_TRUE(fetch_substrate_refs(other.bare, url_, kNoTokens));
  EXPECT_EQ(ref_tip(other.bare, published_ref_name(sid_)), one);
  EXPECT_EQ(ref_tip(other.bare, publish_log_ref_name(sid_)), later->publish_log_commit);
}

}  // namespace
}  // namespace quaverlin::substrate::testing

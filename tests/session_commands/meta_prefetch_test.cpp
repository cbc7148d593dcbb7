// A session's metadata changed on this device after another device changed
// it on origin: what origin holds is fetched first, so this device's change
// lands on top of the other one instead of replacing or diverging from it.

#include <gtest/gtest.h>

#include "session_remote_fixture.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(SessionMetaPrefetch, ARenameBuildsOnTheMetaAnotherDevicePushed) {
  SessionRemote fx;
  auto created = fx.run(fx.create_step()).as_array();
  const std::string id = result_of(created[1]).find("id")->as_string();
  const std::string sid = substrate::short_sid_for(id);
  const std::string meta_ref = "refs/quaverlin/sessions/" + sid + "/meta";
  run_git(fx.bare, {"push", "-q", "origin", meta_ref + ":" + meta_ref});

  // Another device takes a pull request for the session and pushes its meta.
  const auto other = fx.root() / "other-device.git";
  run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), other.string()});
  run_git(other, {"fetch", "-q", "origin", meta_ref + ":" + meta_ref});
  ASSERT_TRUE(substrate::update_session_meta_pull_request(other, sid, 42, std::string("https://forge.test/pr/42")));
  run_git(other, {"push", "-q", "origin", meta_ref + ":" + meta_ref});
  const std::string theirs = git_out(other, {"rev-parse", meta_ref});

  auto renamed = fx.run(SessionRemote::request("rename_session", R"({"session_id":)" + json_string(id) +
                                                                     R"(,"title":"Login form"})"))
                     .as_array();
  ASSERT_EQ(text(result_of(renamed[1])), "null");

  // The rename's push follows its answer.
  ASSERT_TRUE(SessionRemote::eventually([&] {
    auto pushed = substrate::read_session_meta(fx.origin_repo(), sid);
    return pushed && pushed->title == "Login form";
  }));
  const std::string ours = git_out(fx.origin_repo(), {"--git-dir", fx.origin_repo().string(), "rev-parse", meta_ref});
  EXPECT_NE(ours, theirs);
  EXPECT_NO_THROW(run_git(fx.origin_repo(), {"--git-dir", fx.origin_repo().string(), "merge-base", "--is-ancestor",
                                             theirs, ours}));
  auto meta = substrate::read_session_meta(fx.origin_repo(), sid);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Login form");
  EXPECT_EQ(meta->pr_number, 42);
  EXPECT_EQ(meta->pr_url, "https://forge.test/pr/42");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

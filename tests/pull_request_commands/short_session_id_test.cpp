// The pull-request commands take a session's 13-character short id (the name
// of its worktree folder and its refs) as well as its id: the session found
// is the one whose short id it is, and everything is recorded on that
// session under its full id.

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "ids/short_sid.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::kSessionId;
using testing::LifecycleProject;

// %2F keeps the slash of acme/widget inside one path segment; the routes set below are keyed by
// method plus this exact encoded path.
const std::string kMergeRequests = "/api/v4/projects/acme%2Fwidget/merge_requests";

// The forge's answer for one merge request, in which only the state varies. Its id (90) and iid
// (9) differ on purpose of the checks: the tests expect 9, so code that took the id as the number
// would fail them.
std::string merge_request(const std::string& state) {
  return R"({"id":90,"iid":9,"web_url":"https://gitlab.zorv/acme/widget/-/merge_requests/9","title":"Login",)"
         R"("state":")" + state + R"(","draft":false,"source_branch":"feature/x","target_branch":"main"})";
}

// Reads the number straight from the row under the full id. A failed query, an absent row and a
// NULL column all come back as nullopt, so a match with 9 proves that the row exists and was
// written.
std::optional<std::int64_t> stored_number(LifecycleProject& project) {
  auto row = project.db().pool->fetch_optional("SELECT pr_number FROM sessions_v2 WHERE id = ?",
                                                {std::string(kSessionId)},
                                                [](db::Row& r) { return r.optional_int64("pr_number"); });
  return row && *row ? **row : std::nullopt;
}

TEST(ShortSessionIds, TheLifecycleCommandsFindTheSessionByItsShortId) {
  LifecycleProject project({}, "gitlab");
  const std::string short_id = ids::short_sid_for(kSessionId);
  // Were the two ids equal, each lookup below would succeed without the short id ever being
  // resolved.
  ASSERT_NE(short_id, kSessionId);
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  project.site.routes.set("POST " + kMergeRequests, {201, merge_request("opened")});

  auto pr = create_pull_request(project.state(), {short_id, "Login", "Adds it", "main", false, ""});
  ASSERT_TRUE(pr) << pr.error().display();
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip) << "the session was published under its own refs";
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_number, std::optional<std::int64_t>(9));
  // The session state and the database row are checked separately, so a number kept in one place
  // but not the other is caught.
  EXPECT_EQ(stored_number(project), std::optional<std::int64_t>(9));

  project.site.routes.set("GET " + kMergeRequests + "/9", {200, merge_request("opened")});
  auto refreshed = forge_commands::refresh_pull_request(project.state(), short_id);
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  ASSERT_TRUE(*refreshed);
  EXPECT_EQ((*refreshed)->number, 9);

  project.site.routes.set("PUT " + kMergeRequests + "/9/merge", {200, merge_request("merged")});
  auto on_forge = merge_pull_request(project.state(), short_id, false, false, std::nullopt);
  ASSERT_TRUE(on_forge) << on_forge.error().display();
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("merged"));

  // The parent ends at the checkpoint's own commit: the merge reports tip itself and main on the
  // origin equals it, with no extra merge commit.
  auto merged = merge_to_parent(project.state(), short_id, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->commit_id, std::optional<std::string>(tip));
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);

  // A short id no session has, and a short id's look-alike, name nothing.
  for (const std::string& unknown : {std::string("0000000000000"), short_id.substr(0, 12)}) {
    // The second value is the real short id less its last character, so a lookup that matched by
    // prefix would find the session and fail here.
    SCOPED_TRACE(unknown);
    EXPECT_EQ(merge_to_parent(project.state(), unknown, "main", std::nullopt, std::nullopt).error().display(),
              "Not found: Session not found");
    EXPECT_EQ(merge_pull_request(project.state(), unknown, false, true, std::nullopt).error().display(),
              "Not found: Session not found");
    EXPECT_EQ(forge_commands::refresh_pull_request(project.state(), unknown).error().display(),
              "Not found: Session not found");
  }
}

}  // namespace
}  // namespace quaverlin::pull_request_commands

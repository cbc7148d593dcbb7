// The comments of a GitHub or GitLab issue read page by page: each answer's
// "Link" to the next page is followed on the tracker's own origin, up to a
// bound of entries and of pages.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "trackers/issue_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

struct Tracker {
  std::string name;
  std::string issue;     // the issue's target
  std::string comments;  // the first page's target
  std::string issue_body;
  std::string (*comment)(int id);
};

std::string github_comment(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"user":{"login":"u"},"body":"c","created_at":"t"})";
}
std::string gitlab_note(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"author":{"id":1,"username":"u"},"body":"c","created_at":"t"})";
}

const std::vector<Tracker>& trackers() {
  static const std::vector<Tracker> all{
      {"GitHub", "/api/v3/repos/acme/app/issues/7", "/api/v3/repos/acme/app/issues/7/comments?per_page=100",
       R"({"number":7,"html_url":"h","title":"t","state":"open","labels":[],"created_at":"c","updated_at":"u"})",
       github_comment},
      {"GitLab", "/api/v4/projects/acme%2Fapp/issues/7", "/api/v4/projects/acme%2Fapp/issues/7/notes?per_page=100&sort=asc",
       R"({"iid":7,"web_url":"h","title":"t","state":"opened","created_at":"c","updated_at":"u"})", gitlab_note}};
  return all;
}

IssueTrackerClient client_of(const Tracker& tracker, const std::string& host) {
  if (tracker.name == "GitHub") return new_github_issues_client(host, "acme", "app", "t");
  return new_gitlab_issues_client(host, "acme", "app", "t", false, false);
}

TEST(CommentPages, EveryPageIsReadOnTheTrackersOriginUpToABound) {
  struct Case {
    std::string name;
    int per_page;
    int last_page;  // 0: every page names a next one
    bool foreign_next;
    std::size_t comments;
    std::size_t pages_read;
  };
  const std::vector<Case> cases{
      {"one page", 3, 1, false, 3, 1},
      {"three pages", 3, 3, false, 9, 3},
      {"a next page elsewhere", 3, 3, true, 3, 1},
      {"pages without end", 1, 0, false, 20, 20},
      {"entries without end", 100, 0, false, 1000, 10},
  };
  for (const auto& tracker : trackers()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tracker.name + ": " + c.name);
      std::atomic<std::size_t> pages_read{0};
      std::string origin;
      TrackerServer server([&](const RecordedRequest& r) {
        if (r.target == tracker.issue) return CannedReply{200, tracker.issue_body};
        int page = 0;
        if (r.target == tracker.comments) page = 1;
        if (r.target.starts_with(tracker.issue + "/more?page=")) page = std::stoi(r.target.substr(r.target.find('=') + 1));
        if (page == 0) return CannedReply{404, "no route for " + r.target};
        ++pages_read;
        std::string body = "[";
        for (int i = 0; i < c.per_page; ++i) {
          body += (i > 0 ? "," : "") + tracker.comment((page - 1) * c.per_page + i + 1);
        }
        CannedReply reply{200, body + "]"};
        if (c.last_page == 0 || page < c.last_page) {
          const std::string at = c.foreign_next ? "https://elsewhere.test" : origin;
          reply.headers.emplace_back("Link", "<" + at + tracker.issue + "/more?page=" + std::to_string(page + 1) +
                                                 R"(>; rel="next", <)" + at + tracker.issue + R"(/more?page=99>; rel="last")");
        }
        return reply;
      });
      origin = server.origin();
      auto detail = fetch_tracker_issue_detail(client_of(tracker, server.host()), "7");
      ASSERT_TRUE(detail) << detail.error().text();
      ASSERT_EQ(detail->comments.size(), c.comments);
      EXPECT_EQ(detail->comments.front().id, "1");
      EXPECT_EQ(detail->comments.back().id, std::to_string(c.comments)) << "in the order of the pages";
      EXPECT_EQ(pages_read.load(), c.pages_read);
    }
  }
}

TEST(CommentPages, AFailingLaterPageFailsTheDetail) {
  for (const auto& tracker : trackers()) {
    SCOPED_TRACE(tracker.name);
    std::string origin;
    TrackerServer server([&](const RecordedRequest& r) {
      if (r.target == tracker.issue) return CannedReply{200, tracker.issue_body};
      if (r.target == tracker.comments) {
        return CannedReply{200, "[" + tracker.comment(1) + "]", {{"Link", "<" + origin + tracker.issue + "/more?page=2>; rel=\"next\""}}};
      }
      return CannedReply{500, "down"};
    });
    origin = server.origin();
    auto detail = fetch_tracker_issue_detail(client_of(tracker, server.host()), "7");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().text(), tracker.name + " Issues API error (500 Internal Server Error): down");
  }
}

}  // namespace
}  // namespace quaverlin::trackers

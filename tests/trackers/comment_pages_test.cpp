// The comments of an issue read page by page: GitHub's and GitLab's by each
// answer's "Link" to the next page, on the tracker's own origin; Linear's by
// the cursor of each page; Trello's before the oldest comment read. All up
// to the same bound of entries and of pages.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// What differs between the two trackers that page by "Link", so that one test body serves both.
// The comment maker is a plain function pointer and can carry no state.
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
  // Built on the first call and shared by reference afterwards. The targets are compared whole, so
  // the page size, the sort order and GitLab's encoded slash in the project path are checked by
  // the routing itself.
  static const std::vector<Tracker> all{
      {"GitHub", "/api/v3/repos/acme/app/issues/7", "/api/v3/repos/acme/app/issues/7/comments?per_page=100",
       R"({"number":7,"html_url":"h","title":"t","state":"open","labels":[],"created_at":"c","updated_at":"u"})",
       github_comment},
      {"GitLab", "/api/v4/projects/acme%2Fapp/issues/7", "/api/v4/projects/acme%2Fapp/issues/7/notes?per_page=100&sort=asc",
       R"({"iid":7,"web_url":"h","title":"t","state":"opened","created_at":"c","updated_at":"u"})", gitlab_note}};
  return all;
}

IssueTrackerClient client_of(const Tracker& tracker, const std::string& host) {
  // Chosen by name: whatever is not "GitHub" gets a GitLab client, so a third row in the table
  // would need its own branch here.
  if (tracker.name == "GitHub") return new_github_issues_client(host, "acme", "app", "t");
  return new_gitlab_issues_client(host, "acme", "app", "t", false, false);
}

TEST(CommentPages, EveryPageIsReadOnTheTrackersOriginUpToABound) {
  struct Case {
    std::string name;
    int per_page;
    int last_page;  // 0: every page names a next one
    // The next link names another origin. It must not be followed, yet the detail still succeeds
    // with the comments of the first page.
    bool foreign_next;
    std::size_t comments;
    std::size_t pages_read;
  };
  // The two endless cases reach different bounds: with one comment a page, reading stops after 20
  // pages, and with 100 a page it stops at 1000 comments, after 10 pages.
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
      // Counted in the server's handler and read by the test body, hence atomic.
      std::atomic<std::size_t> pages_read{0};
      // Declared before the server because the handler captures it by reference. It can only be
      // filled once the server exists, and must be before the first fetch, since the links are
      // built from it.
      std::string origin;
      TrackerServer server([&](const RecordedRequest& r) {
        if (r.target == tracker.issue) return CannedReply{200, tracker.issue_body};
        // Zero means that no comment route matched. The first page has the tracker's own target,
        // while later ones are known only from the links handed out here.
        int page = 0;
        if (r.target == tracker.comments) page = 1;
        if (r.target.starts_with(tracker.issue + "/more?page=")) page = std::stoi(r.target.substr(r.target.find('=') + 1));
        if (page == 0) return CannedReply{404, "no route for " + r.target};
        ++pages_read;
        std::string body = "[";
        for (int i = 0; i < c.per_page; ++i) {
          // Ids run on across pages: with 3 a page, page 2 starts at (2 - 1) * 3 + 0 + 1 = 4. The
          // last id therefore equals the number of comments, which the order check below relies
          // on.
          body += (i > 0 ? "," : "") + tracker.comment((page - 1) * c.per_page + i + 1);
        }
        CannedReply reply{200, body + "]"};
        if (c.last_page == 0 || page < c.last_page) {
          const std::string at = c.foreign_next ? "https://elsewhere.test" : origin;
          // The "last" link to page 99 is there to be ignored. A reader that took it for the next
          // page would get ids out of sequence.
          reply.headers.emplace_back("Link", "<" + at + tracker.issue + "/more?page=" + std::to_string(page + 1) +
                                                 R"(>; rel="next", <)" + at + tracker.issue + R"(/more?page=99>; rel="last")");
        }
        return reply;
      });
      origin = server.origin();
      auto detail = fetch_tracker_issue_detail(client_of(tracker, server.host()), "7");
      ASSERT_TRUE(detail) << detail.error().text();
      // Asserted rather than expected, because front() and back() below need a list that is not
      // empty.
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
      // Reached by the second page. One comment has already been read by then, and the detail must
      // fail instead of returning a shortened list.
      return CannedReply{500, "down"};
    });
    origin = server.origin();
    auto detail = fetch_tracker_issue_detail(client_of(tracker, server.host()), "7");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().text(), tracker.name + " Issues API error (500 Internal Server Error): down");
  }
}

// `total` comments, 0 for no end, 100 to a page: Linear's oldest first by
// cursor, Trello's newest first before the oldest one read.
TEST(CommentPages, LinearAndTrelloReadEveryPageUpToTheBound) {
  struct Case {
    std::string name;
    int total;
    std::size_t comments;
    std::size_t pages_read;
  };
  const std::vector<Case> cases{
      {"one full page", 100, 100, 2}, {"three pages", 250, 250, 3}, {"pages without end", 0, 1000, 10}};
  // Gives the comments from + 1 to from + 100, cut at the total, and whether more follow. With a
  // total of 250 and from at 200 that is 201 to 250 and no more. With from already at the total,
  // the text is empty.
  auto page_of = [](int total, int from, std::string (*comment)(int)) {
    std::string nodes;
    const int to = total == 0 ? from + 100 : std::min(total, from + 100);
    for (int i = from + 1; i <= to; ++i) nodes += (i > from + 1 ? "," : "") + comment(i);
    return std::make_pair(nodes, total == 0 || to < total);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> linear_pages{0};
    std::atomic<std::size_t> trello_pages{0};
    TrackerServer server([&](const RecordedRequest& r) {
      if (r.target == "/graphql") {
        ++linear_pages;
        const auto body = json::parse(r.body).value();
        // The first query carries no cursor and starts at 0. Later ones return the endCursor given
        // below, which is simply the number of comments handed out so far, such as "100".
        const auto* after = body.find("variables")->find("after");
        const int from = after == nullptr ? 0 : std::stoi(after->as_string());
        auto [nodes, more] = page_of(c.total, from, [](int i) {
          return R"({"id":"c)" + std::to_string(i) + R"(","body":"b","user":null,"createdAt":"t"})";
        });
        const std::string comments = R"("comments":{"nodes":[)" + nodes + R"(],"pageInfo":{"hasNextPage":)" +
                                     (more ? "true" : "false") + R"(,"endCursor":")" + std::to_string(from + 100) + R"("}})";
        // Later pages hold nothing but comments, so the issue's own fields must be kept from the
        // first answer.
        if (after != nullptr) return CannedReply{200, R"({"data":{"issue":{)" + comments + "}}}"};
        return CannedReply{200, R"({"data":{"issue":{"identifier":"ENG-7","url":"u","title":"t","state":{"name":"Todo"},)"
                                R"("labels":{"nodes":[]},"createdAt":"c","updatedAt":"u","team":{"id":"tm","key":"ENG"},)" +
                                    comments + "}}}"};
      }
      // Captures nothing, so that it converts to the function pointer page_of takes.
      auto action = [](int i) {
        return R"({"id":"a)" + std::to_string(i) + R"(","type":"commentCard","date":"t","data":{"text":"x"}})";
      };
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/1/cards/c7/attachments") return CannedReply{200, "[]"};
      if (path == "/1/cards/c7/actions") {
        ++trello_pages;
        // EXPECT and not ASSERT, since an ASSERT returns without a value and this handler must
        // return a reply.
        EXPECT_EQ(testing::query_value(r.target, "filter"), "commentCard");
        EXPECT_EQ(testing::query_value(r.target, "limit"), "100");
        // The value is the id of the last comment of the previous page: "a100" loses its letter
        // and the page goes on from 101.
        const int from = std::stoi(testing::query_value(r.target, "before").substr(1));
        return CannedReply{200, "[" + page_of(c.total, from, +action).first + "]"};
      }
      if (path == "/1/cards/c7") {
        // The card brings the first page of comments with it, so it counts as a page read. A total
        // of 250 is the card with 100, then 100, then 50.
        ++trello_pages;
        EXPECT_EQ(testing::query_value(r.target, "actions_limit"), "100");
        return CannedReply{200, R"({"id":"x","name":"n","url":"u","shortLink":"c7","labels":[],"closed":false,"idBoard":"B","actions":[)" +
                                    page_of(c.total, 0, +action).first + "]}"};
      }
      return CannedReply{404, "no route for " + r.target};
    });
    TrackerHosts hosts;
    hosts.linear_api = server.origin();
    hosts.trello_api = server.origin();
    set_tracker_hosts_for_testing(hosts);
    for (const auto& [client, id, prefix] : std::vector<std::tuple<IssueTrackerClient, std::string, std::string>>{
             {new_linear_client("k", "ENG"), "ENG-7", "c"}, {new_trello_client("k", "t", "B"), "c7", "a"}}) {
      SCOPED_TRACE(id);
      auto detail = fetch_tracker_issue_detail(client, id);
      ASSERT_TRUE(detail) << detail.error().text();
      EXPECT_EQ(detail->comments.size(), c.comments);
      if (detail->comments.empty()) continue;
      EXPECT_EQ(detail->comments.front().id, prefix + "1");
      EXPECT_EQ(detail->comments.back().id, prefix + std::to_string(c.comments)) << "in the order of the pages";
    }
    // Every round starts its own server, so the hosts are reset before this one goes away.
    clear_tracker_hosts_for_testing();
    // With exactly 100 comments, Linear's hasNextPage is already false on the first page. Trello's
    // full page leaves it open whether more follow, so a second, empty one is read.
    EXPECT_EQ(linear_pages.load(), c.total == 100 ? 1U : c.pages_read) << "Linear says when a page is the last";
    EXPECT_EQ(trello_pages.load(), c.pages_read) << "Trello's pages end with a short one";
  }
}

}  // namespace
}  // namespace quaverlin::trackers

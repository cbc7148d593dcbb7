// Attachment uploads as multipart/form-data to Jira, Trello and Taiga, to an
// issue of the connected project, and the refusal, before any request, for
// the trackers that take none.

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "trackers/attachment_upload.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// The parts of a multipart body as "name|filename|type|content" lines.
std::vector<std::string> parts_of(const RecordedRequest& r) {
  // The delimiter is two dashes plus everything after "boundary=", so the boundary must be the
  // last parameter of the header and stand unquoted. A request with no content type throws at
  // at().
  const std::string type = r.headers.at("content-type");
  const std::string marker = "boundary=";
  const std::string boundary = "--" + type.substr(type.find(marker) + marker.size());
  std::vector<std::string> out;
  std::size_t at = r.body.find(boundary);
  while (at != std::string::npos) {
    at += boundary.size();
    // The closing delimiter has two more dashes right after the boundary. An ordinary one is
    // followed by a line break and the headers of a part.
    if (r.body.compare(at, 2, "--") == 0) break;
    const auto head_end = r.body.find("\r\n\r\n", at);
    // The search includes the line break before the delimiter, because that break belongs to the
    // delimiter and not to the content. A three-byte file therefore comes back as exactly three
    // bytes.
    const auto next = r.body.find("\r\n" + boundary, head_end);
    const std::string head = r.body.substr(at + 2, head_end - at - 2);
    const std::string content = r.body.substr(head_end + 4, next - head_end - 4);
    // Reads up to the next quote, so a raw quote inside a file name would cut the value short. An
    // attribute that is absent gives "-", which is how a plain form field shows in the expected
    // parts.
    auto attribute = [&](const std::string& key) {
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string("-");
      const auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    const auto ct = head.find("Content-Type: ");
    // The header block was cut before its blank line, so a content type standing last has no line
    // break after it. The length is then huge and substr stops at the end of the block.
    const std::string part_type = ct == std::string::npos ? "-" : head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    // The space before "name" keeps the search from matching inside "filename".
    out.push_back(attribute(" name") + "|" + attribute("filename") + "|" + part_type + "|" + content);
    // Skips only the line break, leaving the position on the delimiter as the top of the loop
    // expects.
    at = next + 2;
  }
  return out;
}

TEST(AttachmentUpload, JiraTrelloAndTaigaTakeOneFilePart) {
  TrackerServer server([](const RecordedRequest& r) {
    // The issue is looked up before the upload, and the answer names the project of the client,
    // PRJ.
    if (r.target == "/rest/api/3/issue/PRJ-7?fields=project") {
      return CannedReply{200, R"({"key":"PRJ-7","fields":{"project":{"id":"10001","key":"PRJ"}}})"};
    }
    if (r.target.starts_with("/1/cards/c1?fields=idBoard&")) return CannedReply{200, R"({"idBoard":"B"})"};
    if (r.target == "/rest/api/3/issue/PRJ-7/attachments") {
      // Two attachments come back, and the expected record is built from the first.
      return CannedReply{200, R"([{"id":"900","filename":"a.png","content":"https://j/900","size":3,"self":"x"},{"id":"901","filename":"b","content":"c"}])"};
    }
    if (r.target.starts_with("/1/cards/c1/attachments?")) {
      // Of the previews 100, 200 and 500 wide, the record is expected to carry the 200 one as its
      // thumbnail.
      return CannedReply{200, R"({"id":"ta","name":"a.png","url":"https://t/ta","mimeType":"image/png","bytes":3,"date":"d",)"
                              R"("previews":[{"url":"p100","width":100},{"url":"p200","width":200},{"url":"p500","width":500}]})"};
    }
    if (r.target.starts_with("/api/v1/userstories/by_ref?")) {
      // Maps the reference 12 to the internal id 1012, which the upload must send as object_id.
      return CannedReply{200, R"({"id":1012,"ref":12,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m"})"};
    }
    if (r.target == "/api/v1/userstories/attachments") {
      return CannedReply{201, R"({"id":42,"name":"a.png","attached_file":"https://tg/a.png","size":3,"created_date":"d"})"};
    }
    return CannedReply{404, "{}"};
  });
  TrackerHosts hosts;
  // Jira and Taiga clients are given the server's host directly. The Trello client takes none, so
  // its host has to be replaced before the first upload.
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  // Left raw, the quote would end the filename attribute and the line break would start a new
  // header line. The expected parts have them as %22 and %0D%0A.
  const std::string name = "a\"b\r\nc.png";
  struct Case {
    IssueTrackerClient client;
    std::string id;
    std::string expected;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases{
      {new_jira_client(server.host(), "e@x", "tok", "PRJ"), "PRJ-7",
       R"({"id":"900","filename":"a.png","url":"https://j/900","content_type":null,"size":3,"created_at":null,"thumbnail_url":null})",
       {"file|a%22b%0D%0Ac.png|image/png|\x01\x02\x03"}},
      {new_trello_client("k", "t", "B"), "c1",
       R"({"id":"ta","filename":"a.png","url":"https://t/ta","content_type":"image/png","size":3,"created_at":"d","thumbnail_url":"p200"})",
       {"file|a%22b%0D%0Ac.png|image/png|\x01\x02\x03"}},
      {new_taiga_client(server.host(), "tg", "42"), "12",
       R"({"id":"42","filename":"a.png","url":"https://tg/a.png","content_type":null,"size":3,"created_at":"d","thumbnail_url":null})",
       {"object_id|-|-|1012", "project|-|-|42", "attached_file|a%22b%0D%0Ac.png|image/png|\x01\x02\x03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = server.requests().size();
    auto uploaded = upload_tracker_attachment(c.client, c.id, name, "image/png", std::string("\x01\x02\x03"));
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(records::to_json(*uploaded), c.expected);
    // The copy must outlive the reference taken from it on the next line. The upload is expected
    // to be the last request, after any lookup.
    const auto all = server.requests();
    const auto& sent = all.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(parts_of(sent), c.parts);
    EXPECT_EQ(sent.raw.find("\r\nc.png"), std::string::npos) << "no line break from the file name reaches the body";
    // Without a new request, the last one recorded would belong to the previous case.
    EXPECT_GE(server.requests().size(), before + 1);
  }
  std::vector<RecordedRequest> posts;
  for (const auto& r : server.requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  // One POST for each case, in the order of the cases: Jira, Trello, Taiga. Lookups must not be
  // POSTs, or the indexes below would shift.
  ASSERT_EQ(posts.size(), 3U);
  EXPECT_EQ(posts[0].headers.at("x-atlassian-token"), "no-check");
  EXPECT_EQ(posts[0].headers.at("authorization"), "Basic ZUB4OnRvaw==");
  // Trello's key and token travel in the query, so no authorization header may appear, unlike with
  // the other two.
  EXPECT_EQ(posts[1].headers.count("authorization"), 0U);
  EXPECT_TRUE(posts[1].target.ends_with("?key=k&token=t"));
  EXPECT_EQ(posts[2].headers.at("authorization"), "Bearer tg");
  clear_tracker_hosts_for_testing();
}

TEST(AttachmentUpload, RefusalsAndFailuresBeforeAndAfterSending) {
  TrackerServer server([](const RecordedRequest& r) {
    if (r.target.ends_with("?fields=project")) return CannedReply{200, R"({"fields":{"project":{"key":"P"}}})"};
    if (r.target.ends_with("/EMPTY-1/attachments")) return CannedReply{200, "[]"};
    // The empty body is why the error text at the end of this test stops right after the colon and
    // space.
    return CannedReply{500, ""};
  });
  const std::vector<IssueTrackerClient> refused{new_github_issues_client(server.host(), "o", "r", "t"),
                                               new_gitlab_issues_client(server.host(), "o", "r", "t", false, false),
                                               new_linear_client("k", "ENG")};
  for (const auto& client : refused) {
    auto result = upload_tracker_attachment(client, "1", "f", "", "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(result.error().text(), "Upload attachment not supported by this tracker");
  }
  const JiraClient jira = new_jira_client(server.host(), "e", "t", "P");
  // In turn: nothing at all, no slash, no subtype, a space inside the type, and a parameter
  // without a value.
  for (const std::string bad : {"", "image", "image/", "a b/c", "text/plain; charset"}) {
    auto result = upload_tracker_attachment(jira, "P-1", "f", bad, "x");
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().text().starts_with("Invalid content type: ")) << bad;
  }
  // Has to stand before the uploads below, which do reach the server.
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent for a refused upload";
  EXPECT_EQ(mime_type_fault("text/plain; charset=\"utf-8\""), std::nullopt);

  // An empty file is accepted and sent. The failure comes from the answer, a success whose list
  // holds no attachment to build a record from.
  auto empty = upload_tracker_attachment(jira, "EMPTY-1", "f", "text/plain", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Jira returned empty attachment list");
  auto failed = upload_tracker_attachment(jira, "P-1", "f", "text/plain", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Jira API error (500 Internal Server Error): ");
}

}  // namespace
}  // namespace quaverlin::trackers

// Attachments and the status catalogue over the web remote, for a project
// whose tracker is a Jira-shaped server over HTTPS on loopback: a file goes
// up as the bytes the front end sends, an attachment of the issue is deleted
// by its id, "issues:changed" follows only what the tracker confirmed, and
// arguments that are no file are refused before the tracker hears of them.
// On the desktop a file goes up from its path, whole whatever the bytes
// limit; over the web remote that route is refused.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/command_table.hpp"
#include "commands/command_table.hpp"
#include "db/forge_tokens.hpp"
#include "issue_commands/attachment_commands.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::issue_commands {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpsServer;
using web_remote::json_string;

// Drives the attachment commands two ways: as JSON steps through the signed-in web remote, and as
// calls made in the test's own process. A stateless function answers each HTTPS request by method
// and target while the server records it, so a test compares both what the caller is told and what
// went out. The fixture first has to write the project's config and link an account, since the
// commands work from these. The record is never cleared within a test, so a count taken at the end
// covers every run before it.
std::string text(const json::Value& value) { return json::to_string(value); }

// Matches on the exact target, query included, so a request spelled differently falls through to
// the 404 at the end. It keeps no state and does not look at the body: attachment 900 is still
// listed after its deletion, and every upload to PRJ-7 gets the same answer.
CannedReply jira(const RecordedRequest& r) {
  // Both issues are the connected project's.
  if (r.method == "GET" && (r.target == "/rest/api/3/issue/PRJ-7?fields=project" ||
                            r.target == "/rest/api/3/issue/PRJ-1?fields=project")) {
    return {200, R"({"fields":{"project":{"id":"10001","key":"PRJ"}}})"};
  }
  // The reply is fixed at "notes.txt" and size 3 whatever was sent, so only the recorded request
  // can show which bytes arrived.
  if (r.method == "POST" && r.target == "/rest/api/3/issue/PRJ-7/attachments") {
    return {200, R"([{"id":"900","filename":"notes.txt","content":"https://acme.example/900","mimeType":"text/plain",)"
                 R"("size":3,"created":"2026-01-01T00:00:00.000+0000"}])"};
  }
  // Issue PRJ-1 holds attachment 901, which the tracker refuses to delete.
  if (r.method == "GET" && r.target == "/rest/api/3/issue/PRJ-1?fields=attachment") {
    return {200, R"({"key":"PRJ-1","fields":{"attachment":[{"id":"901"}]}})"};
  }
  if (r.method == "GET" && r.target == "/rest/api/3/issue/PRJ-7?fields=attachment") {
    return {200, R"({"key":"PRJ-7","fields":{"attachment":[{"id":"900"}]}})"};
  }
  if (r.method == "DELETE" && r.target == "/rest/api/3/attachment/900") return {204, ""};
  // "To Do" stands in both groups on purpose: the command's answer has to list it once.
  if (r.method == "GET" && r.target == "/rest/api/3/project/PRJ/statuses") {
    return {200, R"([{"statuses":[{"name":"To Do"},{"name":"Done"}]},{"statuses":[{"name":"To Do"}]}])"};
  }
  // DELETE of attachment 901 has no branch above and ends here. The text in errorMessages is what
  // the command's own error has to carry on to the caller.
  return {404, R"({"errorMessages":["Issue does not exist or you do not have permission to see it."]})"};
}

class AttachmentsOverWebRemote : public ::testing::Test {
 protected:
  // An ASSERT that fails in here ends the set-up, and gtest then skips the test body, so no test
  // runs without its account.
  void SetUp() override {
    // Has to come before the first request: the loopback server's certificate is checked against
    // this CA file, whose path is known only once server_ exists.
    scoped_.set("SSL_CERT_FILE", server_.ca_file().string());
    auto& app = remote_.app;
    // An ofstream creates no directories and write_config does not check its stream, so without
    // this step the config would silently not be written.
    std::filesystem::create_directories(std::filesystem::path(app.repo_path()) / ".zorv");
    write_config("issue_tracker:\n  type: jira\n  jira_project_key: PRJ\n");
    auto db = app.state().db().get().value();
    ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"jira", server_.host(), "jira", "tok", std::nullopt,
                                                             std::string("ann@example.com"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(db::set_project_issue_tracker_token(db, app.project_id(), std::string_view("jira")));
  }
  // Replaces the whole file, and the temporary stream is closed at the end of the statement, so a
  // command run afterwards sees the new tracker. One test switches trackers midway this way.
  void write_config(const std::string& yaml) {
    std::ofstream(std::filesystem::path(remote_.app.repo_path()) / ".zorv" / "project.yaml") << yaml;
  }
  std::string request(const std::string& command, const std::string& params) {
    return web_remote::request_step(command, params);
  }
  // Only a fragment of an object, with no braces and no trailing comma; callers add the braces and
  // begin what follows with a comma.
  std::string project() const { return R"("project_id":)" + json_string(remote_.app.project_id()); }
  // The full text of the event as a client receives it. Its keys are camelCase, unlike the
  // snake_case parameters of a request, and it has no "id" because it answers no request.
  std::string changed(const std::string& issue) const {
    return R"({"event":"issues:changed","payload":{"projectId":)" + json_string(remote_.app.project_id()) +
           R"(,"issueId":")" + issue + R"("}})";
  }
  // Gives one result per step, in order. Request ids start at 1 again in each run and count only
  // requests, so an awaited event takes a place in the results but no id.
  json::Array run(const std::vector<std::string>& steps) { return remote_.run_signed_in(steps); }

  // Members are destroyed in reverse order: the app goes before the server it talks to, and the
  // environment variable is released last.
  testing::ScopedEnv scoped_{"SSL_CERT_FILE", std::nullopt};
  RecordingHttpsServer server_{jira};
  web_remote::ServerFixture remote_;
};

TEST_F(AttachmentsOverWebRemote, UploadAndDeleteReachTheTrackerAndAreAnnounced) {
  // The data is a JSON array of byte values: 104 and 105 are "hi", and the 0 shows that the
  // content is not handled as a C string.
  auto results = run({
      request("upload_issue_attachment", "{" + project() + R"(,"issue_id":"PRJ-7","file_name":"notes.txt",)"
                                                           R"("content_type":"text/plain","data":[104,105,0]})"),
      R"({"op":"await_event","conn":"a","event":"issues:changed"})",
      // Refused by the tracker: no event for it; the next one names the deletion.
      request("delete_issue_attachment", "{" + project() + R"(,"issue_id":"PRJ-1","attachment_id":"901"})"),
      request("delete_issue_attachment", "{" + project() + R"(,"issue_id":"PRJ-7","attachment_id":"900"})"),
      R"({"op":"await_event","conn":"a","event":"issues:changed"})",
      request("list_all_statuses", "{" + project() + "}"),
  });
  ASSERT_EQ(results.size(), 6U) << text(json::Value(results));
  // The tracker's names are mapped: content becomes url, mimeType content_type and created
  // created_at. The reply holds no thumbnail, which gives null rather than a missing member.
  EXPECT_EQ(text(results[0]),
            R"({"id":1,"result":{"id":"900","filename":"notes.txt","url":"https://acme.example/900",)"
            R"("content_type":"text/plain","size":3,"created_at":"2026-01-01T00:00:00.000+0000","thumbnail_url":null}})");
  EXPECT_EQ(text(results[1]), changed("PRJ-7"));
  EXPECT_EQ(text(results[2]),
            R"({"id":2,"error":"Jira delete attachment failed (404 Not Found): Issue does not exist or you do not )"
            R"(have permission to see it."})");
  EXPECT_EQ(text(results[3]), R"({"id":3,"result":null})");
  EXPECT_EQ(text(results[4]), changed("PRJ-7"));
  EXPECT_EQ(text(results[5]), R"({"id":4,"result":[{"id":"To Do","label":"To Do"},{"id":"Done","label":"Done"}]})");

  const auto sent = server_.requests();
  // Two requests for the upload, three for each deletion and one for the statuses make nine. The
  // ASSERT also guards the fixed indexes below.
  ASSERT_EQ(sent.size(), 9U);
  // Jira turns down attachment uploads that lack this header. Header names are looked up in lower
  // case.
  EXPECT_EQ(sent[1].headers.at("x-atlassian-token"), "no-check");
  EXPECT_NE(sent[1].body.find("filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\nhi"), std::string::npos);
  // The length 5 is given because a string built from the bare literal would end at the zero byte.
  // The line break after it shows that the part ends right there.
  EXPECT_NE(sent[1].body.find(std::string("hi\0\r\n", 5)), std::string::npos) << "every byte arrives, a zero too";
  // Index 7 is the last of the second deletion's three requests, after two for the upload and
  // three for the refused deletion.
  EXPECT_EQ(sent[7].method + " " + sent[7].target, "DELETE /rest/api/3/attachment/900");
}

TEST_F(AttachmentsOverWebRemote, WhatIsNoFileOrNoAttachmentTrackerIsRefused) {
  // Stops right after "data": so that each case supplies its own value and the closing brace.
  const std::string upload = "{" + project() + R"(,"issue_id":"PRJ-7","file_name":"f","content_type":"text/plain","data":)";
  // One value above a byte's range, one below it, a string where an array belongs, and a deletion
  // without its attachment_id.
  auto results = run({
      request("upload_issue_attachment", upload + "[1,256]}"),
      request("upload_issue_attachment", upload + "[-1]}"),
      request("upload_issue_attachment", upload + R"("aGk="})"),
      request("delete_issue_attachment", "{" + project() + R"(,"issue_id":"PRJ-7"})"),
  });
  ASSERT_EQ(results.size(), 4U) << text(json::Value(results));
  for (const auto& result : results) EXPECT_TRUE(result.as_object().find("error")) << text(result);
  EXPECT_NE(text(results[3]).find("attachment_id"), std::string::npos) << text(results[3]);
  // Called directly, not as a JSON step, so it is the command itself that has to hold the limit.
  // One byte over is the smallest size to be refused.
  auto too_large = upload_issue_attachment(remote_.app.state(), remote_.app.project_id(), "PRJ-7", "big.bin",
                                           "application/octet-stream",
                                           commands::SentBytes::owning(std::vector<std::uint8_t>(kMaxIssueAttachmentBytes + 1, 7)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(server_.requests().size(), 0U) << "no refused argument reaches the tracker";

  // A Linear project with a Linear account: its tracker takes no attachments.
  write_config("issue_tracker:\n  type: linear\n  linear_team_key: ENG\n");
  auto db = remote_.app.state().db().get().value();
  ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"linear", "api.linear.app", "linear", "lin", std::nullopt,
                                                           std::nullopt, std::nullopt, std::nullopt}));
  // Points the project at the Linear account in place of the Jira one linked in SetUp, so that the
  // account agrees with the new config.
  ASSERT_TRUE(db::set_project_issue_tracker_token(db, remote_.app.project_id(), std::string_view("linear")));
  auto linear = run({
      request("upload_issue_attachment", upload + "[1]}"),
      request("delete_issue_attachment", "{" + project() + R"(,"issue_id":"ENG-1","attachment_id":"a"})"),
  });
  ASSERT_EQ(linear.size(), 2U) << text(json::Value(linear));
  EXPECT_EQ(text(linear[0]), R"({"id":1,"error":"Invalid operation: Upload attachment not supported by this tracker"})");
  EXPECT_EQ(text(linear[1]), R"({"id":2,"error":"Invalid operation: Delete attachment not supported by this tracker"})");

  // The account is still linked, but the config no longer has an issue_tracker section, and that
  // alone decides the answer.
  write_config("name: app\n");
  auto untracked = run({request("delete_issue_attachment", "{" + project() + R"(,"issue_id":"1","attachment_id":"a"})")});
  ASSERT_EQ(untracked.size(), 1U);
  EXPECT_NE(text(untracked[0]).find("No issue tracker configured for this project"), std::string::npos);
  // Covers all three configs, since the server has been recording since the start of the test.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AttachmentsOverWebRemote, OnTheDesktopAFileBeyondTheBytesLimitGoesUpWholeFromItsPath) {
  // 12 MiB of bytes that do not repeat along the boundary of a chunk read,
  // zeros and line ends among them.
  std::string content(12 * 1024 * 1024, '\0');
  // The first term alone would repeat every 251 bytes; i / 4093 shifts the pattern by one every
  // 4093 bytes. At i = 4093 the value is 48 where the first term alone gives 47, so a lost,
  // doubled or swapped chunk does not go unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  // Keeps the test meaningful if the limit is ever raised: the file has to be larger than what the
  // bytes route takes.
  ASSERT_GT(content.size(), kMaxIssueAttachmentBytes);
  // The space has to survive in the file name, and the upper-case extension still has to give
  // video/mp4.
  const auto file = remote_.app.env().root() / "Screen Recording.MP4";
  std::ofstream(file, std::ios::binary) << content;

  const auto table = application::application_command_table();
  // Invokes the row in process, as the desktop does, with camelCase parameter names; the same row
  // over the web remote takes snake_case ones.
  auto answer = table->invoke(
      remote_.app.state(), "upload_issue_attachment_from_path",
      commands::InvokePayload(json::parse("{\"projectId\":" + json_string(remote_.app.project_id()) +
                                          R"(,"issueId":"PRJ-7","filePath":)" + json_string(file.string()) + "}")
                                  .value()));
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no row");
  // This is the server's fixed reply, so its name and size say nothing about the file sent; the
  // checks on the body below do that.
  EXPECT_EQ(answer->json, R"({"id":"900","filename":"notes.txt","url":"https://acme.example/900",)"
                          R"("content_type":"text/plain","size":3,"created_at":"2026-01-01T00:00:00.000+0000",)"
                          R"("thumbnail_url":null})");

  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET /rest/api/3/issue/PRJ-7?fields=project");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /rest/api/3/issue/PRJ-7/attachments");
  const std::string head = "filename=\"Screen Recording.MP4\"\r\nContent-Type: video/mp4\r\n\r\n";
  const auto at = sent[1].body.find(head);
  // Has to stop here when nothing is found, because adding to npos would wrap round to a small
  // offset. Only the first 300 bytes are printed, not 12 MiB.
  ASSERT_NE(at, std::string::npos) << sent[1].body.substr(0, 300);
  const auto start = at + head.size();
  ASSERT_GE(sent[1].body.size(), start + content.size());
  // Compares to a bool so that a failure prints the message and not two strings of 12 MiB.
  EXPECT_TRUE(sent[1].body.compare(start, content.size(), content) == 0) << "every byte arrives, in order";
  // A line break and two dashes begin the next multipart boundary, so the content has to end
  // exactly here.
  EXPECT_TRUE(sent[1].body.compare(start + content.size(), 4, "\r\n--") == 0) << "and nothing more";
}

TEST_F(AttachmentsOverWebRemote, WhatIsNoRegularFileOrIsAskedOverTheWebRemoteNeverReachesTheTracker) {
  const auto root = remote_.app.env().root();
  // Opening a pipe for reading normally blocks until a writer appears, so a command that simply
  // opened the path would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.log").c_str(), 0600), 0);
  // Beyond what the desktop route takes: sized, never written, never read.
  std::filesystem::path huge = root / "huge.mp4";
  std::ofstream(huge).close();
  // Lengthens the empty file without writing content. The limit is 268435456 bytes (256 MiB), so
  // the size becomes 268435457, the two numbers the expected error quotes.
  std::filesystem::resize_file(huge, kMaxIssueAttachmentFileBytes + 1);
  struct Case {
    std::filesystem::path file;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {root / "missing.png", "IO error: No such file or directory"},
           {root, "IO error: Is a directory"},
           // A named pipe nothing writes to is refused, never waited on.
           {root / "pipe.log", "IO error: not a regular file"},
           {huge, "Invalid operation: File too large to attach: 268435457 bytes, the limit is 268435456 bytes"}}) {
    auto uploaded =
        upload_issue_attachment_from_path(remote_.app.state(), remote_.app.project_id(), "PRJ-7", c.file.string());
    // Has to be an ASSERT, since error() is read next and exists only for a refused upload.
    ASSERT_FALSE(uploaded) << c.file;
    EXPECT_EQ(uploaded.error().display(), c.error) << c.file;
  }

  // A path names a file of the desktop machine: over the web remote the row
  // is refused, even for a file that is there.
  std::ofstream(root / "notes.txt") << "hi";
  auto results = run({request("upload_issue_attachment_from_path",
                              "{" + project() + R"(,"issue_id":"PRJ-7","file_path":)" +
                                  json_string((root / "notes.txt").string()) + "}")});
  ASSERT_EQ(results.size(), 1U) << text(json::Value(results));
  EXPECT_EQ(text(results[0]), R"({"id":1,"error":"Not available in web remote mode"})");
  EXPECT_EQ(server_.requests().size(), 0U);
}

}  // namespace
}  // namespace quaverlin::issue_commands

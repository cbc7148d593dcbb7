#include "storage_commands/gitlab_upload.hpp"

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "storage_commands/storage_fixture.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::storage_commands {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;
using quaverlin::testing::RecordingHttpServer;

GitLabUploadTarget target_of(const RecordingHttpServer& server) {
  return GitLabUploadTarget{server.origin() + "/api/v4", "gitlab.example.com", "acme/widget", {"PRIVATE-TOKEN", "glpat-secret"}};
}

TEST(GitLabUpload, SendsTheFileAsAFormAndAnswersWithAnAddressOnTheAccountsHost) {
  RecordingHttpServer server([](const RecordedRequest&) {
    return CannedReply{201, R"j({"alt":"f","url":"/uploads/abc/f.png","markdown":"![f](/uploads/abc/f.png)"})j"};
  });
  auto uploaded = post_gitlab_upload(target_of(server), "f.png", std::string_view("PNGDATA"));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_EQ(uploaded->url, "https://gitlab.example.com/acme/widget/uploads/abc/f.png");
  EXPECT_EQ(uploaded->markdown, "![f](/uploads/abc/f.png)");
  EXPECT_EQ(uploaded->file_name, "f.png");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v4/projects/acme%2Fwidget/uploads");
  EXPECT_EQ(sent[0].headers.at("private-token"), "glpat-secret");
  EXPECT_TRUE(sent[0].headers.at("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(sent[0].body.find("Content-Disposition: form-data; name=\"file\"; filename=\"f.png\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\nPNGDATA\r\n"),
            std::string::npos)
      << sent[0].body;
}

TEST(GitLabUpload, AFileNameCannotAddLinesToTheForm) {
  RecordingHttpServer server([](const RecordedRequest&) {
    return CannedReply{201, R"({"url":"/uploads/a/x","markdown":"x"})"};
  });
  ASSERT_TRUE(post_gitlab_upload(target_of(server), "a\r\nX-Injected: 1\".png", std::string_view("x")));
  const std::string body = server.requests().at(0).body;
  EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos) << body;
  EXPECT_NE(body.find("filename=\"a%0D%0AX-Injected: 1%22.png\""), std::string::npos) << body;
}

TEST(GitLabUpload, AnswersOutsideSuccessSayWhatWentWrong) {
  struct Case {
    CannedReply reply;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{403, "anything"}, "GitLab authentication failed. Your token may have expired."},
           {{401, ""}, "GitLab authentication failed. Your token may have expired."},
           {{413, "too big"}, "File is too large for this GitLab instance."},
           {{500, "oops"}, "GitLab upload failed (500 Internal Server Error): oops"},
           {{201, R"({"url":"/uploads/x"})"}, "Failed to parse GitLab upload response: missing field `markdown`"}}) {
    RecordingHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto failed = post_gitlab_upload(target_of(server), "f.txt", std::string_view("x"));
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().display().substr(0, c.message.size()), c.message);
  }
  GitLabUploadTarget nowhere{"http://127.0.0.1:1/api/v4", "gitlab.example.com", "acme/widget", {"PRIVATE-TOKEN", "t"}};
  EXPECT_EQ(post_gitlab_upload(nowhere, "f.txt", std::string_view("x")).error().display(),
            "Could not connect to GitLab. Check your network connection.");
}

TEST(GitLabUpload, TheProjectsRemoteMustNameAGitLabProject) {
  testing::StorageFixture fx;
  fx.add_account("gl", "gitlab.example.com", std::nullopt, "GitLab");
  ASSERT_TRUE(db::execute_write(fx.db(), "UPDATE projects SET forge_token_id = 'gl' WHERE id = ?", {fx.project_id()}));
  auto upload = [&] {
    return upload_attachment(fx.state(), fx.project_id(), "a.png", "image/png", commands::SentBytes::owning("x"), AttachmentContext::pull_request);
  };
  EXPECT_EQ(upload().error().display(), "No git remote configured for this project");
  auto repo = environment::open_repository(fx.repo_path()).value();
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo.get(), "origin", "/srv/git/widget.git"), 0);
  git_remote_free(remote);
  EXPECT_EQ(upload().error().display(), "Could not detect project from git remote");
  // An origin on a public forge names a project there, not on the account's
  // host; an unknown name (an SSH host alias) is no such host.
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", "git@github.com:acme/widget.git"), 0);
  EXPECT_EQ(upload().error().display(),
            "The project's origin is on github.com, not on gitlab.example.com, the host of the account chosen for "
            "uploads: choose an account of github.com.");
  ASSERT_TRUE(db::execute_write(fx.db(), "UPDATE projects SET path = ? WHERE id = ?",
                                {(fx.env().root() / "not-a-repo").string(), fx.project_id()}));
  EXPECT_EQ(upload().error().display(), "Could not open project git repository");
}

}  // namespace
}  // namespace quaverlin::storage_commands

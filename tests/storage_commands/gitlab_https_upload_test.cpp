// An attachment of a GitLab account through the upload command, to a GitLab
// stand-in over HTTPS on 127.0.0.1 whose certificate a test authority signs.

#include <fstream>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "storage_commands/attachment_upload.hpp"
#include "storage_commands/storage_fixture.hpp"
#include "support/recording_https_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::storage_commands {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

TEST(GitLabHttpsUpload, BytesAndAFileGoToTheProjectOfTheOriginOnTheAccountsHost) {
  testing::StorageFixture fx;
  quaverlin::testing::RecordingHttpsServer gitlab([](const RecordedRequest& request) {
    const bool pdf = request.body.find("filename=\"spec.pdf\"") != std::string::npos;
    return CannedReply{201, pdf ? R"j({"url":"/uploads/f2/spec.pdf","markdown":"[spec.pdf](/uploads/f2/spec.pdf)"})j"
                                : R"j({"url":"/uploads/f1/shot.png","markdown":"![shot.png](/uploads/f1/shot.png)"})j"};
  });
  quaverlin::testing::ScopedEnv trust("SSL_CERT_FILE", gitlab.ca_file().string());
  auto added = db::insert_forge_token(fx.db(), db::NewForgeToken{"gl", gitlab.host(), "gitlab", "glpat-personal",
                                                                 std::nullopt, std::nullopt, std::nullopt,
                                                                 std::nullopt});
  ASSERT_TRUE(added) << added.error().display();
  added = db::insert_forge_token(fx.db(), db::NewForgeToken{"gl-oauth", gitlab.host(), "gitlab", "oauth-access",
                                                            std::nullopt, std::nullopt, "oauth-refresh",
                                                            std::nullopt});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_TRUE(db::execute_write(fx.db(),
                                "UPDATE projects SET forge_token_id = 'gl', issue_tracker_token_id = 'gl-oauth' "
                                "WHERE id = ?",
                                {fx.project_id()}));
  auto repo = environment::open_repository(fx.repo_path()).value();
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo.get(), "origin", "git@gitlab.example.com:acme/widget.git"), 0);
  git_remote_free(remote);

  auto shot = upload_attachment(fx.state(), fx.project_id(), "shot.png", "image/png", commands::SentBytes::owning("PNG"),
                                AttachmentContext::pull_request);
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ(shot->url, "https://" + gitlab.host() + "/acme/widget/uploads/f1/shot.png");
  EXPECT_EQ(shot->markdown, "![shot.png](/uploads/f1/shot.png)");

  const auto file = fx.env().root() / "spec.pdf";
  std::ofstream(file, std::ios::binary) << "%PDF-1.7 body";
  auto spec = upload_attachment_from_path(fx.state(), fx.project_id(), file.string(), AttachmentContext::issue);
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->url, "https://" + gitlab.host() + "/acme/widget/uploads/f2/spec.pdf");

  const auto sent = gitlab.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v4/projects/acme%2Fwidget/uploads");
  EXPECT_EQ(sent[0].headers.at("private-token"), "glpat-personal");
  EXPECT_FALSE(sent[0].headers.contains("authorization"));
  EXPECT_NE(sent[0].body.find("Content-Type: application/octet-stream\r\n\r\nPNG\r\n"), std::string::npos);
  // The issue's account is an OAuth one: its token goes as a bearer token.
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer oauth-access");
  EXPECT_NE(sent[1].body.find("%PDF-1.7 body"), std::string::npos);

  // A company GitLab whose host name says nothing: the account is GitLab's,
  // so origin still names the project.
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", "git@code.corp.example:acme/widget.git"), 0);
  auto corp = upload_attachment(fx.state(), fx.project_id(), "corp.png", "image/png", commands::SentBytes::owning("PNG"),
                                AttachmentContext::pull_request);
  ASSERT_TRUE(corp) << corp.error().display();
  ASSERT_EQ(gitlab.requests().size(), 3u);
  EXPECT_EQ(gitlab.requests()[2].target, "/api/v4/projects/acme%2Fwidget/uploads");

  // An origin reached through a url.insteadOf rewrite (a mirror) still names
  // the project its configured URL names, as for pull requests.
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", "https://code.corp.example/acme/widget.git"), 0);
  quaverlin::testing::run_git(fx.repo_path(), {"config", "url.https://mirror.example/mirrors/widget.git.insteadOf",
                                               "https://code.corp.example/acme/widget.git"});
  auto mirrored = upload_attachment(fx.state(), fx.project_id(), "m.png", "image/png",
                                    commands::SentBytes::owning("PNG"), AttachmentContext::pull_request);
  ASSERT_TRUE(mirrored) << mirrored.error().display();
  ASSERT_EQ(gitlab.requests().size(), 4u);
  EXPECT_EQ(gitlab.requests()[3].target, "/api/v4/projects/acme%2Fwidget/uploads");
}

}  // namespace
}  // namespace quaverlin::storage_commands

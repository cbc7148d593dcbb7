// Storage over the web remote. Attachments sent as the front end sends them:
// the request and the file's bytes in one binary frame, the bytes going to a
// real S3-compatible store (npm/s3rver) and coming back through the
// pre-signed address the reply gives; a file past the limit and a file sent
// to a command that takes none are refused with words that say so. Endpoints
// at cloud metadata or link-local addresses, or whose path climbs out of its
// root, are refused before any request.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "storage_commands/attachment_upload.hpp"
#include "storage_commands/storage_provider_commands.hpp"
#include "storage/endpoint_screening.hpp"
#include "storage_commands/storage_fixture.hpp"
#include "support/recording_http_server.hpp"
#include "support/s3_test_server.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::storage_commands {
namespace {

using testing::fetched;

class AttachmentsOverWebRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& app = remote_.app;
    auto db = app.state().db().get().value();
    ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"forge", "github.com", "github", "tok", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(db::execute_write(db, "UPDATE projects SET forge_token_id = 'forge' WHERE id = ?", {app.project_id()}));
    auto created = create_storage_provider(
        app.state(), db::CreateStorageProvider{"S3", store_.endpoint(), "us-east-1", "attachments", "S3RVER",
                                               "S3RVER", "team", std::nullopt, 1});
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(set_account_storage_provider(app.state(), "forge", created->id));
  }

  // The file's bytes on disk, for the client to send.
  std::filesystem::path file_of(const std::string& bytes) {
    const auto path = remote_.app.env().root() / ("upload-" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string file_step(const std::string& command, const std::string& params, const std::string& bytes) {
    return R"({"op":"request_file","conn":"a","timeout_ms":60000,"command":")" + command + R"(","params":)" + params +
           R"(,"file":)" + web_remote::json_string(file_of(bytes).string()) + "}";
  }

  std::string upload_params(const std::string& name, const std::string& type) {
    return R"({"projectId":")" + remote_.app.project_id() + R"(","fileName":")" + name + R"(","contentType":")" +
           type + R"(","context":"issue"})";
  }

  // What "test connection" answers over the web remote for a provider at
  // each endpoint: the error, or "" when the test passes.
  std::vector<std::string> connection_errors(const std::vector<std::string>& endpoints) {
    std::vector<std::string> steps;
    for (const auto& endpoint : endpoints) {
      auto created = create_storage_provider(remote_.app.state(),
                                             db::CreateStorageProvider{"S3", endpoint, "us-east-1", "files", "KEY",
                                                                       "SECRET", std::nullopt, std::nullopt, 1});
      EXPECT_TRUE(created) << created.error().display();
      if (!created) return {};
      steps.push_back(web_remote::request_step("test_storage_connection", R"({"id":")" + created->id + R"("})"));
    }
    std::vector<std::string> errors;
    for (const auto& result : remote_.run_signed_in(steps)) {
      const json::Value* error = result.find("error");
      errors.push_back(error ? error->as_string() : "");
    }
    EXPECT_EQ(errors.size(), endpoints.size());
    return errors;
  }

  web_remote::ServerFixture remote_;
  quaverlin::testing::S3TestServer store_{remote_.app.env().root() / "store", {"attachments"}};
  int files_ = 0;
};

TEST_F(AttachmentsOverWebRemote, AFileInABinaryFrameReachesTheStoreUpToTheLimit) {
  std::string small;
  for (int i = 0; i < 300; ++i) small.push_back(static_cast<char>(i % 256));
  std::string largest(kMaxInlineAttachmentBytes, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>((i * 131) % 251);
  const std::string too_large(kMaxInlineAttachmentBytes + 1, 'x');

  auto results = remote_.run_signed_in({
      file_step("upload_attachment", upload_params("shot.png", "image/png"), small),
      file_step("upload_attachment", upload_params("big.txt", "text/plain"), largest),
      file_step("upload_attachment", upload_params("huge.txt", "text/plain"), too_large),
      file_step("list_storage_providers", "{}", "x"),
  });
  ASSERT_EQ(results.size(), 4U) << json::to_string(json::Value(results));
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(results[i].find("result")) << json::to_string(results[i]);
  const auto& shot = *results[0].find("result");
  EXPECT_EQ(shot.find("markdown")->as_string(), "![shot.png](" + shot.find("url")->as_string() + ")");
  EXPECT_EQ(fetched(shot.find("url")->as_string()), small);
  EXPECT_TRUE(fetched(results[1].find("result")->find("url")->as_string()) == largest) << "every byte of 10 MiB";
  EXPECT_EQ(json::to_string(*results[2].find("error")),
            R"("Invalid operation: File too large to send as bytes: 10485761 bytes, the limit is 10485760 bytes; )"
            R"(attach it from its file instead")");
  EXPECT_EQ(json::to_string(*results[3].find("error")),
            R"("Command list_storage_providers takes no file: send it as a text frame")");
}

TEST_F(AttachmentsOverWebRemote, EndpointsAtMetadataAddressesOrAboveTheirRootAreRefusedBeforeAnyRequest) {
  quaverlin::testing::RecordingHttpServer server(
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "<ListBucketResult/>"}; });
  struct Case {
    std::string endpoint;
    std::string error;  // empty: the test passes
  };
  const std::string metadata = "Internal error: Failed to initialize storage bucket: the endpoint's host is a cloud "
                               "metadata address; name the host in the app setting \"storage_allowed_endpoint_hosts\" "
                               "to allow it";
  const std::string link_local = "Internal error: Failed to initialize storage bucket: the endpoint's host is a "
                                 "link-local address, where cloud metadata services answer; name the host in the app "
                                 "setting \"storage_allowed_endpoint_hosts\" to allow it";
  const std::string climbs = "Internal error: Failed to initialize storage bucket: the endpoint's path climbs above its root";
  const std::vector<Case> cases{
      {"http://169.254.169.254", metadata},
      {"169.254.169.254/latest/meta-data", metadata},
      {"http://2852039166:80/", metadata},
      {"http://[fd00:ec2::254]", metadata},
      {"http://100.100.100.200", metadata},
      {"http://169.254.10.1:9000", link_local},
      {"http://[fe80::1]/", link_local},
      {"http://[::ffff:169.254.3.4]", link_local},
      {server.origin() + "/%2e%2e/other", climbs},
      {server.origin() + "/store/%2E%2E/%2e%2e/x", climbs},
      {server.origin() + "/store/a/%2e%2E/./", ""},
  };
  std::vector<std::string> endpoints;
  for (const auto& c : cases) endpoints.push_back(c.endpoint);
  const auto errors = connection_errors(endpoints);
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].endpoint;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U) << "only the endpoint that stays below its root is asked";
  EXPECT_TRUE(requests[0].target.starts_with("/store/files?")) << requests[0].target;
}

// The name service answers for a name once for the check; the request then
// goes to what the check saw, never to a later answer. The names here
// resolve only through the test's resolver, so a request that reaches the
// server went to the checked address.
TEST_F(AttachmentsOverWebRemote, TheRequestGoesToTheAddressThatWasScreened) {
  quaverlin::testing::RecordingHttpServer server(
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "<ListBucketResult/>"}; });
  const std::string port = server.origin().substr(server.origin().rfind(':'));
  storage::resolve_endpoint_names_for_testing([](const std::string& name) -> std::vector<std::string> {
    if (name == "store.example") return {"127.0.0.1"};
    if (name == "metadata.example") return {"169.254.169.254"};
    if (name == "mixed.example") return {"127.0.0.1", "fd00:ec2::254"};
    if (name == "closed.example") return {"127.0.0.1"};
    return {};
  });
  struct Case {
    std::string host;
    std::string error;  // empty: the test passes
  };
  const std::vector<Case> cases{
      {"store.example", ""},
      {"metadata.example", "Internal error: Failed to initialize storage bucket: the endpoint's host is a cloud "
                           "metadata address; name the host in the app setting \"storage_allowed_endpoint_hosts\" to "
                           "allow it"},
      {"mixed.example", "Internal error: Failed to initialize storage bucket: the endpoint's host is a cloud "
                        "metadata address; name the host in the app setting \"storage_allowed_endpoint_hosts\" to "
                        "allow it"},
      // Checked and pinned, where nothing listens (a name that resolves to
      // nothing here goes out only through a proxy that resolves it: see
      // the storage tests).
      {"closed.example", "Could not reach storage provider. Check the endpoint URL and your network connection."},
  };
  std::vector<std::string> endpoints;
  for (const auto& c : cases) endpoints.push_back("http://" + c.host + (c.host == "closed.example" ? ":1" : port) + "/store");
  const auto errors = connection_errors(endpoints);
  storage::resolve_endpoint_names_for_testing({});
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].host;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U) << "only the store's checked address is asked";
  EXPECT_TRUE(requests[0].target.starts_with("/store/files?")) << requests[0].target;
}

TEST(EndpointScreening, AHostNamedInTheSettingIsLetThrough) {
  const auto allowed = storage::allowed_endpoint_hosts(" Metadata.Internal, 169.254.169.254\tfe80::1 ");
  EXPECT_EQ(allowed, (std::vector<std::string>{"metadata.internal", "169.254.169.254", "fe80::1"}));
  EXPECT_TRUE(storage::screen_endpoint_host("169.254.169.254", allowed));
  EXPECT_TRUE(storage::screen_endpoint_host("[FE80::1]", allowed));
  EXPECT_FALSE(storage::screen_endpoint_host("169.254.169.253", allowed));
  EXPECT_TRUE(storage::screen_endpoint_host("127.0.0.1", {}));
  EXPECT_TRUE(storage::screen_endpoint_host("10.0.0.8", {}));
}

}  // namespace
}  // namespace quaverlin::storage_commands

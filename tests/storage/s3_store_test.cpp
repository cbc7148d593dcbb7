// The bucket client against a real S3-compatible store that checks every
// signature.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "storage/storage_bucket.hpp"
#include "support/s3_test_server.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::storage {
namespace {

class S3Store : public ::testing::Test {
 protected:
  db::StorageProvider provider(std::string bucket = "attachments") const {
    db::StorageProvider p;
    p.endpoint = server_.endpoint();
    p.region = testing::kS3Region;
    p.bucket = std::move(bucket);
    p.access_key = testing::kS3AccessKey;
    p.secret_key = testing::kS3SecretKey;
    p.url_expiry_hours = 1;
    return p;
  }

  StorageBucket open(const db::StorageProvider& p) const {
    auto bucket = open_storage_bucket(p);
    if (!bucket) throw std::runtime_error(bucket.error().display());
    return std::move(*bucket);
  }

  // What curl gets from `url`: the body, or the status when it is not 200.
  static std::string fetch(const std::string& url) {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-w", "\n%{http_code}", "--", url};
    spec.timeout = std::chrono::seconds(30);
    auto out = platform::run_process(spec);
    if (!out) throw std::runtime_error(out.error().display());
    const std::string text = out->stdout_text;
    const auto last = text.rfind('\n');
    const std::string status = text.substr(last + 1);
    return status == "200" ? text.substr(0, last) : "status " + status;
  }

  testing::TempDir dir_;
  testing::S3TestServer server_{dir_ / "store", {"attachments"}};
};

TEST_F(S3Store, StoresBytesAndAFileThatPreSignedAddressesGiveBack) {
  auto p = provider();
  p.path_prefix = "team";
  const StorageBucket bucket = open(p);
  const std::string bytes("binary\0\xff data", 13);
  ASSERT_TRUE(upload_object(bucket, "p/2026-12/one café.png", std::string_view(bytes), "image/png"));

  const auto file = dir_ / "big.log";
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  std::ofstream(file, std::ios::binary) << content;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto stored = upload_object(bucket, "p/2026-12/two.log", FileBody{fd, content.size()}, "text/plain");
  ::close(fd);
  ASSERT_TRUE(stored) << stored.error().text;

  auto first = object_url(bucket, "p/2026-12/one café.png");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->starts_with(server_.endpoint() + "/attachments/team/p/2026-12/one%20caf%C3%A9.png?")) << *first;
  EXPECT_EQ(fetch(*first), bytes);
  auto second = object_url(bucket, "p/2026-12/two.log");
  ASSERT_TRUE(second);
  EXPECT_EQ(fetch(*second), content);
  // The signature covers the key: another key under the same query is refused.
  const std::string other = *second;
  EXPECT_EQ(fetch(other.substr(0, other.find("two.log")) + "one.log" + other.substr(other.find('?'))), "status 403");

  auto listed = bucket.client.list_objects("team/p/2026-12/", "/");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, 2u);
}

TEST_F(S3Store, APreSignedAddressHoldsForTheHostAsABrowserSendsIt) {
  // Browsers lower-case the host before sending it; the signature covers it.
  auto p = provider();
  p.endpoint = "http://LocalHost:" + std::to_string(server_.port());
  const StorageBucket bucket = open(p);
  ASSERT_TRUE(upload_object(bucket, "shot.png", std::string_view("pixels"), "image/png"));
  auto link = object_url(bucket, "shot.png");
  ASSERT_TRUE(link) << link.error().text;
  std::string browser = *link;
  const auto path = browser.find('/', browser.find("://") + 3);
  std::transform(browser.begin(), browser.begin() + static_cast<std::ptrdiff_t>(path), browser.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  EXPECT_EQ(fetch(browser), "pixels") << *link;
}

TEST_F(S3Store, FailuresCarryTheStatusAndTheServiceCode) {
  auto missing = open(provider("no-such-bucket")).client.list_objects("", "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "404 Not Found: NoSuchBucket: The specified bucket does not exist");
  EXPECT_EQ(classify_storage_error("Connection test failed", missing.error()).display(),
            "Storage bucket not found. Verify the bucket name in Settings.");

  auto p = provider();
  p.secret_key = "not-the-secret";
  auto refused = upload_object(open(p), "k.txt", std::string_view("x"), "text/plain");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("403 Forbidden: SignatureDoesNotMatch")) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("not-the-secret"), std::string::npos);

  p = provider();
  p.endpoint = "http://127.0.0.1:1";
  auto unreachable = open(p).client.list_objects("", "/");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(classify_storage_error("Connection test failed", unreachable.error()).display(),
            "Could not reach storage provider. Check the endpoint URL and your network connection.");
}

}  // namespace
}  // namespace quaverlin::storage

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "local_http_server.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"
#include "shell/updater_commands.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

// A minisign key pair made for the test: the public key file and signatures
// in the form the updater reads (base64 of the whole file).
class TestKey {
 public:
  explicit TestKey(char id_byte) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                      EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
    key_id_ = std::string(8, id_byte);
  }

  [[nodiscard]] std::string public_key() const {
    unsigned char pk[32];
    std::size_t length = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &length);
    const std::string line = text::encode_base64("Ed" + key_id_ + std::string(reinterpret_cast<char*>(pk), 32));
    return text::encode_base64("untrusted comment: minisign public key: TEST\n" + line + "\n");
  }

  [[nodiscard]] std::string sign(std::string_view data) const {
    unsigned char digest[64];
    unsigned int digest_length = 0;
    EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_blake2b512(), nullptr);
    const std::string signature = raw_sign(std::string(reinterpret_cast<char*>(digest), digest_length));
    const std::string comment = "timestamp:1\tfile:quaverlin";
    const std::string global = raw_sign(signature + comment);
    return text::encode_base64("untrusted comment: signature from test key\n" +
                               text::encode_base64("ED" + key_id_ + signature) + "\ntrusted comment: " + comment +
                               "\n" + text::encode_base64(global) + "\n");
  }

 private:
  [[nodiscard]] std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(signature), length);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string key_id_;
};

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "quaverlin") << "old program";
    config_.endpoint = server_.url("/update-{{target}}-{{arch}}.json");
    config_.public_key = key_.public_key();
    config_.current_version = "2.3.11";
    config_.install_path = dir_ / "quaverlin";
  }

  void publish(const std::string& version, const std::string& package, const TestKey& package_signer) {
    server_.set("/quaverlin-new", {200, package});
    const std::string description = R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01",)" +
                                    R"("platforms":{"linux-x86_64":{"url":")" + server_.url("/quaverlin-new") +
                                    R"(","signature":")" + package_signer.sign(package) + R"("}}})";
    server_.set("/update-linux-x86_64.json", {200, description});
    server_.set("/update-linux-x86_64.json.sig", {200, key_.sign(description)});
  }

  [[nodiscard]] std::string installed() const {
    std::ifstream in(dir_ / "quaverlin");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  test::LocalHttpServer server_;
  TestKey key_{'k'};
  UpdaterConfig config_;
};

TEST_F(Updater, InstallsASignedNewerVersion) {
  publish("2.4.0", "new program", key_);
  auto update = check_for_update(config_);
  ASSERT_TRUE(update) << update.error().text();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "2.4.0");
  EXPECT_EQ((*update)->notes, "Fixes");
  auto installed_now = download_and_install(config_, **update);
  ASSERT_TRUE(installed_now) << installed_now.error().text();
  EXPECT_EQ(installed(), "new program");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "quaverlin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  bool asked_for_octets = false;
  for (const auto& request : server_.requests()) {
    if (request.starts_with("GET /quaverlin-new")) {
      asked_for_octets = request.find("Accept: application/octet-stream") != std::string::npos;
    }
  }
  EXPECT_TRUE(asked_for_octets);
}

TEST_F(Updater, FindsNothingWhenCurrent) {
  publish("2.3.11", "same", key_);
  auto update = check_for_update(config_);
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->has_value());
  // Nothing installed is no success: the window would restart for nothing.
  auto nothing = install_update(config_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "No newer version is offered any more: nothing was installed");
  EXPECT_EQ(installed(), "old program");
}

TEST_F(Updater, RefusesUnsignedOrBadlySignedDescriptionsAndPackages) {
  TestKey stranger('s');
  publish("2.4.0", "evil program", stranger);
  auto update = check_for_update(config_);
  ASSERT_TRUE(update && update->has_value());
  auto refused = download_and_install(config_, **update);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("signature"), std::string::npos);
  EXPECT_EQ(installed(), "old program");

  publish("2.4.0", "new program", key_);
  server_.set("/update-linux-x86_64.json.sig", {404, ""});
  EXPECT_NE(check_for_update(config_).error().text().find("not signed"), std::string::npos);

  server_.set("/update-linux-x86_64.json.sig", {200, stranger.sign("anything")});
  EXPECT_NE(check_for_update(config_).error().text().find("does not verify"), std::string::npos);

  publish("2.4.0", "new program", key_);
  server_.set("/update-linux-x86_64.json", {200, R"({"version":"9.9.9","platforms":{}})"});  // altered after signing
  EXPECT_NE(check_for_update(config_).error().text().find("does not verify"), std::string::npos);
  EXPECT_EQ(installed(), "old program");
}

TEST_F(Updater, ReportsAFailedDownloadAndKeepsTheProgram) {
  publish("2.4.0", "new program", key_);
  server_.set("/quaverlin-new", {404, "gone"});
  auto failed = install_update(config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Download request failed with status: 404");
  EXPECT_EQ(installed(), "old program");

  config_.endpoint = "http://updates.example.com/update.json";
  EXPECT_NE(check_for_update(config_).error().text().find("insecure"), std::string::npos);
  config_.public_key.clear();
  EXPECT_FALSE(check_for_update(config_));
}

TEST(UpdateVersions, OrderAsSemanticVersions) {
  EXPECT_TRUE(is_newer_version("2.3.12", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.4.0", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.3.11", "2.3.10"));
  EXPECT_FALSE(is_newer_version("2.3.11", "2.3.11"));
  EXPECT_FALSE(is_newer_version("2.3.9", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.4.0", "2.4.0-beta.1"));
  EXPECT_FALSE(is_newer_version("2.4.0-beta.1", "2.4.0"));
  EXPECT_FALSE(is_newer_version("garbage", "2.3.11"));
  UpdateAnnouncer announcer;
  EXPECT_TRUE(announcer.should_announce("2.4.0"));
  EXPECT_FALSE(announcer.should_announce("2.4.0"));
  EXPECT_TRUE(announcer.should_announce("2.3.99"));
}

}  // namespace
}  // namespace quaverlin::shell

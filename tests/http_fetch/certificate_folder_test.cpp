// The authorities of SSL_CERT_DIR, a folder of certificates under their
// subject hashes (as `openssl rehash` leaves it), are trusted beside the
// bundle of SSL_CERT_FILE, as the git library and the websockets trust them.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http_fetch/http_fetch.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace quaverlin::http_fetch {
namespace {

// The name OpenSSL looks the certificate up by in a hashed folder.
std::string hashed_name(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error("unreadable certificate");
  return fmt::format("{:08x}.0", X509_subject_name_hash(cert.get()));
}

TEST(CertificateFolder, AnAuthorityOnlySslCertDirHoldsIsTrusted) {
  trust_ca_file_for_testing("");
  testing::HttpTestServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "trusted"}; },
                                 {.keep_alive = false});
  const testing::TempDir folder;
  std::ofstream(folder / hashed_name(server.authority().ca_pem())) << server.authority().ca_pem();
  const testing::TempDir elsewhere;
  const testing::TestAuthority unrelated(elsewhere / "unrelated.pem", {"localhost"});
  testing::ScopedEnv env("SSL_CERT_FILE", unrelated.ca_file().string());
  env.set("SSL_CERT_DIR", std::nullopt);

  // Neither the bundle nor the folder curl was built with holds it.
  auto refused = http_get(server.url("/"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  env.set("SSL_CERT_DIR", folder.path().string());
  auto trusted = http_get(server.url("/"));
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "trusted");
}

}  // namespace
}  // namespace quaverlin::http_fetch

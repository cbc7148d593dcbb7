#include <fstream>

#include <gtest/gtest.h>

#include "startup/certificate_environment.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::startup {
namespace {

TEST(CertificateEnvironment, PointsAtTheFirstExistingLocationAndKeepsAnExistingChoice) {
  testing::TempDir dir;
  const auto bundle = dir.path() / "bundle.pem";
  { std::ofstream(bundle) << "certificates"; }
  const auto own = dir.path() / "own.pem";
  { std::ofstream(own) << "mine"; }
  const std::vector<std::filesystem::path> files = {dir.path() / "missing.pem", bundle};
  const std::vector<std::filesystem::path> dirs = {dir.path()};

  testing::ScopedEnv file("SSL_CERT_FILE", (dir.path() / "gone.pem").string());  // names nothing: replaced
  testing::ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
  prepare_certificate_environment({files, dirs});
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), bundle.string());
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_DIR")), dir.path().string());

  file.set("SSL_CERT_FILE", own.string());
  prepare_certificate_environment({files, dirs});
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), own.string());
}

TEST(CertificateEnvironment, NothingChangesWhereNoLocationExists) {
  testing::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  testing::ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
  const std::vector<std::filesystem::path> none = {"/nonexistent/certificates.pem"};
  prepare_certificate_environment({none, none});
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
}

}  // namespace
}  // namespace quaverlin::startup

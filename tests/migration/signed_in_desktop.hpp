#pragma once
// The desktop signed in on this machine, as the installation's tools find
// it: the account service's stand-in with its user signed in, the client
// header the desktop's sign-in keeps in its store (under a data folder of
// the test's own), the stand-in named as the account service, and
// SSL_CERT_FILE a bundle of its certificate and the authorities given.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "account_sign_in/stored_sign_in.hpp"
#include "json/parse.hpp"
#include "text/base64.hpp"
#include "support/scoped_env.hpp"
#include "support/sign_in_stand_in.hpp"

namespace quaverlin::migration::testing {

class SignedInDesktop {
 public:
  SignedInDesktop(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& authorities)
      : service_(folder / "account-service") {
    env_.set("XDG_DATA_HOME", (folder / "desktop-data").string());
    env_.set("QUAVERLIN_CLERK_PUBLISHABLE_KEY", service_.publishable_key());
    const auto bundle = folder / "authorities.pem";
    {
      std::ofstream out(bundle, std::ios::binary);
      for (const auto& ca : authorities) out << std::ifstream(ca, std::ios::binary).rdbuf() << "\n";
      out << std::ifstream(service_.cert_file(), std::ios::binary).rdbuf() << "\n";
    }
    env_.set("SSL_CERT_FILE", bundle.string());
    keep(service_.header());
  }

  // Keeps `header` as the desktop's sign-in; none signs out.
  void keep(const std::optional<std::string>& header) {
    auto store = account_sign_in::sign_in_store_path();
    if (!store || !account_sign_in::save_client_authorization(*store, header)) {
      throw std::runtime_error("the sign-in store could not be written");
    }
  }

  [[nodiscard]] const quaverlin::testing::SignInStandIn& service() const { return service_; }

 private:
  quaverlin::testing::SignInStandIn service_;
  quaverlin::testing::ScopedEnv env_;
};

// The "sub" claim of a token the stand-in issued, or empty.
inline std::string token_subject(const std::string& jwt) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  std::string part = jwt.substr(first + 1, second - first - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part.push_back('=');
  auto claims = text::decode_base64(part);
  auto parsed = claims ? json::parse(*claims) : json::parse("null");
  const json::Value* sub = parsed ? parsed->find("sub") : nullptr;
  return sub != nullptr && sub->is_string() ? sub->as_string() : std::string();
}

}  // namespace quaverlin::migration::testing

// Where a Taiga account's requests go, for every caller: a host name gets
// HTTPS, a whole address is kept as it is.
#include "forge/taiga_host.hpp"

#include <gtest/gtest.h>

namespace quaverlin::forge {
namespace {

TEST(TaigaHost, AHostNameGetsHttpsAndAWholeAddressIsKept) {
  struct Case {
    const char* stored;
    const char* api_root;
  };
  for (const Case& c : {Case{"taiga.example.com", "https://taiga.example.com/api/v1"},
                        Case{"taiga.example.com:8443", "https://taiga.example.com:8443/api/v1"},
                        // A name that merely begins with "http" is a host name.
                        Case{"httpdesk.example.com", "https://httpdesk.example.com/api/v1"},
                        Case{"http://10.0.0.2:9000/", "http://10.0.0.2:9000/api/v1"},
                        Case{"https://tracker.example.com/taiga//", "https://tracker.example.com/taiga/api/v1"}}) {
    EXPECT_EQ(taiga_api_root(c.stored), c.api_root) << c.stored;
  }
  EXPECT_EQ(taiga_site("httpdesk.example.com"), "https://httpdesk.example.com");
}

}  // namespace
}  // namespace quaverlin::forge

#include "mcp_catalogue/server_detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaverlin::mcp_catalogue {
namespace {

// Addresses written out and names that resolve on this machine without DNS:
// every way of naming this machine or a private network is refused, whatever
// the spelling curl would connect to.
TEST(ServerDetail, PageUrlScreening) {
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://93.184.215.14/x", true},
           {"https://172.32.0.1", true},
           {"https://user@1.1.1.1:8443/page?q#f", true},
           {"https://[2606:4700:4700::1111]/", true},
           {"http://93.184.215.14/", false},
           {"https://", false},
           {"https://printer.local", false},
           {"https://db.internal:5432", false},
           {"https://localhost/", false},
           {"https://LocalHost:8443/", false},
           {"https://x.localhost/", false},
           {"https://localhost./", false},
           {"https://a.b.localhost./x", false},
           {"https://127.0.0.1/", false},
           {"https://127.1/", false},
           {"https://127.0.0.1./", false},
           {"https://a\\@127.0.0.1/", false},
           {"https://2130706433/", false},
           {"https://0x7f.0.0.1/", false},
           {"https://0.0.0.0/", false},
           {"https://0/", false},
           {"https://10.1.2.3", false},
           {"https://a@172.20.0.1:80/", false},
           {"https://192.168.1.1", false},
           {"https://100.64.0.1", false},
           {"https://169.254.169.254/", false},
           {"https://224.0.0.1/", false},
           {"https://[::1]:443/", false},
           {"https://[::]/", false},
           {"https://[::ffff:127.0.0.1]/", false},
           {"https://[::ffff:10.0.0.1]/", false},
           {"https://[64:ff9b::c0a8:101]/", false},
           {"https://[fc00::1]/", false},
           {"https://[fd12:3456::1]/", false},
           {"https://[fe80::1]/", false},
           {"https://[fe80::1%25eth0]/", false},
       }) {
    const auto screened = screen_page_url(url);
    EXPECT_EQ(screened.has_value(), allowed) << url;
    // An address written out is the one connected to: nothing to pin.
    EXPECT_EQ(screened.value_or(std::vector<std::string>{"refused"}).empty(), allowed) << url;
  }
}

// A page made mostly of elements that are dropped converts in one pass over
// it: this one took the old element removal minutes.
TEST(ServerDetail, PageOfManyDroppedElementsKeepsItsText) {
  std::string page = "<h1>Weather</h1>";
  for (int i = 0; i < 200'000; ++i) page += "<link rel=x>";
  page += "<p>Run <code>npx weather-mcp</code></p><SCRIPT>alert(1)</script>";
  for (int i = 0; i < 100'000; ++i) page += "<script src=x>";
  page += "<p>Done</p>";
  EXPECT_EQ(html_page_to_markdown(page), "# Weather\n\nRun `npx weather-mcp`\n\nDone");
}

}  // namespace
}  // namespace quaverlin::mcp_catalogue

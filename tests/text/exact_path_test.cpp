#include "text/exact_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quaverlin::text {
namespace {

TEST(ExactPath, EveryNameComesBackByteForByte) {
  struct Case {
    std::string_view bytes;
    std::string_view exact;
  };
  const Case cases[] = {
      {"src/main.c", "src/main.c"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},   // UTF-8 stays as it reads
      {"caf\xe9.txt", "caf%E9.txt"},            // Latin-1
      {"100%.txt", "100%25.txt"},
      {"a%20b", "a%2520b"},
      {"\xff\xfe/\xc3", "%FF%FE/%C3"},          // a cut-off sequence at the end
      {"\xed\xa0\x80", "%ED%A0%80"},            // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_path_bytes(c.bytes), c.exact) << c.bytes;
    EXPECT_EQ(unescape_path_bytes(c.exact), c.bytes) << c.exact;
    EXPECT_EQ(exact_path_if_needed(c.bytes).has_value(), c.bytes != c.exact) << c.bytes;
  }
  // Typed by hand: a '%' without two hexadecimal digits after it is itself.
  for (std::string_view plain : {"50%", "50%off", "%g1", "%"}) EXPECT_EQ(unescape_path_bytes(plain), plain);
  EXPECT_EQ(unescape_path_bytes("%ff%41"), "\xff" "A");
}

}  // namespace
}  // namespace quaverlin::text

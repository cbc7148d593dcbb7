// The whole-text UTF-8 check, with each kind of sequence standing at every
// place around the eight-byte words that plain ASCII is passed over in.

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace quaverlin::text {
namespace {

TEST(IsValidUtf8, EverySequenceAtEveryPlaceAroundAsciiRuns) {
  struct Sequence {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Sequence sequences[] = {
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"a NUL byte", std::string(1, '\0'), true},
      {"a lone continuation byte", "\x80", false},
      {"a lead byte without its continuation", "\xC3", false},
      {"a three-byte lead with one continuation", "\xE2\x82", false},
      {"an overlong slash", "\xC0\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"a byte never in UTF-8", "\xFF", false},
  };
  EXPECT_TRUE(is_valid_utf8(""));
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + s.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), s.valid) << before << " bytes before, " << after << " after";
        // A bad sequence makes the text bad wherever it stands, among
        // good ones too.
        const std::string mixed = "\xC3\xA9" + text + "\xE2\x82\xAC" + std::string(after, 'y');
        EXPECT_EQ(is_valid_utf8(mixed), s.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
}

}  // namespace
}  // namespace quaverlin::text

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

// A cut within a limit goes back to the start of the character at the limit;
// a piece where there is no start to go back to (bytes that are no UTF-8)
// is cut at the limit instead, so that pieces move on.
TEST(Utf8Cuts, ACutGoesBackToTheStartOfTheCharacterAtTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t prefix;  // what utf8_prefix keeps
    std::size_t piece;   // what utf8_piece_size takes
  };
  const Case cases[] = {
      {"within the limit", "ab\xC3\xA9", 4, 4, 4},
      {"empty", "", 4, 0, 0},
      {"at a character's start", "abcd\xC3\xA9", 4, 4, 4},
      {"inside a two-byte character", "abc\xC3\xA9", 4, 3, 3},
      {"inside a four-byte character", "a\xF0\x9F\x98\x80z", 3, 1, 1},
      {"after a four-byte character", "\xF0\x9F\x98\x80z", 4, 4, 4},
      {"no character start before the limit", "\xF0\x9F\x98\x80z", 3, 0, 3},
      {"only continuation bytes", "\x80\x80\x80\x80", 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_prefix(c.text, c.limit), std::string_view(c.text).substr(0, c.prefix));
    EXPECT_EQ(utf8_piece_size(c.text, c.limit), c.piece);
  }
}

TEST(Utf8Cuts, AMarkedCutEndsWithItsMarkWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"a longer text", 10, "a lo [cut]"},
      // The cut would split the character: it goes before it.
      {"abc\xC3\xA9xyzzyq", 10, "abc [cut]"},
      // No room for the mark: the text is only cut.
      {"abcdefgh", 4, "abcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_cut_marked(c.text, c.limit), c.kept) << c.text;
  }
}

}  // namespace
}  // namespace quaverlin::text

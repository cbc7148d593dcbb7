/*
 * Compares slugs byte for byte, so the tables also fix what happens to non-ASCII text. The general
 * slug keeps such letters and numbers, while the anchor slug drops them.
 */
#include "text/slug.hpp"

#include <gtest/gtest.h>

namespace quaverlin::text {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Runs of other characters become one hyphen, none at the ends. Upper-case ASCII is lowered, but Ü
// and É keep their case.
TEST(Slugify, MapsAndCollapses) {
  const Case cases[] = {
      {"Fix: Login page #42", "fix-login-page-42"},
      {"feature/ABC-123_new", "feature-abc-123-new"},
      {"--a--b--", "a-b"},
      {"--a__b--", "a-b"},
      {"Hello, World!", "hello-world"},
      {"Über Café", "Über-café"},
      {"ÉCOLE 42", "École-42"},
      {"½ and ²", "½-and-²"},
      {"x²", "x²"},
      {"ж Ⅻ ٣", "ж-Ⅻ-٣"},
      {"tab\there\nnew.line", "tab-here-new-line"},
      {"emoji 🙂 end", "emoji-end"},
      {"!!!", ""},
      {"", ""},
      {"bad\xff\xfe" "bytes", "bad-bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.input), c.expected) << c.input;
}

TEST(Slugify, NeverLongerThanItsInput) {
  for (const char* input : {"a b", "Ü", "½", "-a-", "ab"}) EXPECT_LE(slugify(input).size(), std::string_view(input).size());
}

// Underscores survive even doubled or leading; a slash still becomes a hyphen.
TEST(SlugifyName, KeepsUnderscores) {
  EXPECT_EQ(slugify_name("My_Command run"), "my_command-run");
  EXPECT_EQ(slugify_name("__x__ y"), "__x__-y");
  EXPECT_EQ(slugify_name("a/b"), "a-b");
}

// Ü vanishes without leaving a hyphen, so "Über 42" gives "ber-42".
TEST(AnchorSlug, KeepsOnlyAsciiLettersAndDigits) {
  const Case cases[] = {
      {"  Café & Bar  ", "caf-bar"},
      {"\u00a0Getting Started\u3000", "getting-started"},
      {"Über 42", "ber-42"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_slug(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace quaverlin::text

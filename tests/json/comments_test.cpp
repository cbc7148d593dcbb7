// JSON with comments made plain JSON in place: what the parser then reads,
// at the positions of the original text.

#include <gtest/gtest.h>

#include <string>

#include "json/comments.hpp"
#include "json/parse.hpp"

namespace quaverlin::json {
namespace {

TEST(JsonComments, CommentsAndTrailingCommasBecomeSpacesInPlace) {
  struct Case {
    const char* text;
    const char* plain;
  };
  for (const Case& c : {
           Case{"{\"a\": \"//x\" /* c\n */ // d\n}", "{\"a\": \"//x\"     \n        \n}"},
           Case{"[1, 2,\n]", "[1, 2 \n]"},
           Case{"{\"a\": {\"b\": 1,}, // end\n}", "{\"a\": {\"b\": 1 }        \n}"},
           Case{"{\"s\": \"a /* not */ \\\" // nor\"}", "{\"s\": \"a /* not */ \\\" // nor\"}"},
           Case{"[,1]", "[,1]"},
           Case{"{} /* unclosed", "{}            "},
       }) {
    const std::string plain = blank_comments(c.text);
    EXPECT_EQ(plain, c.plain) << c.text;
    EXPECT_EQ(plain.size(), std::string(c.text).size()) << c.text;
  }
  EXPECT_FALSE(parse(blank_comments("[,1]"))) << "a leading comma stays for the parser to refuse";
  auto value = parse(blank_comments("{\"a\": \"//x\" /* c\n */ // d\n}"));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_object().find("a")->as_string(), "//x");
}

}  // namespace
}  // namespace quaverlin::json

// The pattern matcher of the ignore rules: git's wildmatch answers for
// paths ("*" and "?" never match "/", "**" spans folders), and the cost of a
// hostile pattern of many stars, which git's aborts cut short.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "session_workspace/ignore_rules.hpp"

namespace quaverlin::session_workspace {
namespace {

// The path comes first and the pattern second, the reverse of ignore_glob_match's arguments; both
// are C strings, so a swapped row would still compile.
struct WildmatchCase {
  const char* path;
  const char* pattern;
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WildmatchCase. It makes a failing case show its pattern and path instead of raw bytes.
void PrintTo(const WildmatchCase& c, std::ostream* out) { *out << "'" << c.pattern << "' on '" << c.path << "'"; }

class Wildmatch : public ::testing::TestWithParam<WildmatchCase> {};

// One body serves the three tables below, so a new case needs only a new row. The call puts the
// pattern first, unlike the rows.
TEST_P(Wildmatch, AnswersAsGitDoesForPaths) {
  const auto& c = GetParam();
  EXPECT_EQ(ignore_glob_match(c.pattern, c.path), c.matches);
}

// Git's own wildmatch cases with path matching (the matching ignore files
// use), the stars, slashes and backtracking above all.
INSTANTIATE_TEST_SUITE_P(
    Basic, Wildmatch,
    ::testing::Values(WildmatchCase{"foo", "foo", true}, WildmatchCase{"foo", "bar", false},
                      WildmatchCase{"", "", true}, WildmatchCase{"foo", "???", true},
                      WildmatchCase{"foo", "??", false}, WildmatchCase{"foo", "*", true},
                      WildmatchCase{"foo", "f*", true}, WildmatchCase{"foo", "*f", false},
                      WildmatchCase{"foo", "*foo*", true}, WildmatchCase{"foobar", "*ob*a*r*", true},
                      WildmatchCase{"aaaaaaabababab", "*ab", true}, WildmatchCase{"foo*", "foo\\*", true},
                      WildmatchCase{"foobar", "foo\\*bar", false}, WildmatchCase{"f\\oo", "f\\\\oo", true},
                      WildmatchCase{"ball", "*[al]?", true}, WildmatchCase{"ten", "[ten]", false},
                      WildmatchCase{"ten", "**[!te]", true}, WildmatchCase{"ten", "**[!ten]", false},
                      WildmatchCase{"ten", "t[a-g]n", true}, WildmatchCase{"ten", "t[!a-g]n", false},
                      WildmatchCase{"ton", "t[!a-g]n", true}, WildmatchCase{"ton", "t[^a-g]n", true},
                      WildmatchCase{"a]b", "a[]]b", true}, WildmatchCase{"a-b", "a[]-]b", true},
                      WildmatchCase{"a]b", "a[]-]b", true}, WildmatchCase{"aab", "a[]-]b", false},
                      WildmatchCase{"aab", "a[]a-]b", true}, WildmatchCase{"]", "]", true},
                      WildmatchCase{"acrt", "a[c-c]st", false}, WildmatchCase{"acrt", "a[c-c]rt", true},
                      WildmatchCase{"]", "[!]-]", false}, WildmatchCase{"a", "[!]-]", true},
                      WildmatchCase{"@foo", "@foo", true}, WildmatchCase{"foo", "@foo", false},
                      WildmatchCase{"[ab]", "\\[ab]", true}, WildmatchCase{"[ab]", "[[]ab]", true},
                      WildmatchCase{"?a?b", "\\??\\?b", true}, WildmatchCase{"abc", "\\a\\b\\c", true},
                      WildmatchCase{"foo", "", false}, WildmatchCase{"aaabbb", "b*a", false},
                      WildmatchCase{"aabcaa", "*ba*", false}));

INSTANTIATE_TEST_SUITE_P(
    Slashes, Wildmatch,
    ::testing::Values(
        WildmatchCase{"foo/baz/bar", "foo*bar", false}, WildmatchCase{"foo/baz/bar", "foo**bar", false},
        WildmatchCase{"foobazbar", "foo**bar", true}, WildmatchCase{"foo/baz/bar", "foo/**/bar", true},
        WildmatchCase{"foo/baz/bar", "foo/**/**/bar", true}, WildmatchCase{"foo/b/a/z/bar", "foo/**/bar", true},
        WildmatchCase{"foo/b/a/z/bar", "foo/**/**/bar", true}, WildmatchCase{"foo/bar", "foo/**/bar", true},
        WildmatchCase{"foo/bar", "foo/**/**/bar", true}, WildmatchCase{"foo/bar", "foo?bar", false},
        WildmatchCase{"foo/bar", "foo[/]bar", false}, WildmatchCase{"foo/bar", "foo[^a-z]bar", false},
        WildmatchCase{"foo/bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r", false},
        WildmatchCase{"foo-bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r", true}, WildmatchCase{"foo", "**/foo", true},
        WildmatchCase{"XXX/foo", "**/foo", true}, WildmatchCase{"bar/baz/foo", "**/foo", true},
        WildmatchCase{"bar/baz/foo", "*/foo", false}, WildmatchCase{"foo/bar/baz", "**/bar*", false},
        WildmatchCase{"deep/foo/bar/baz", "**/bar/*", true}, WildmatchCase{"deep/foo/bar/baz/", "**/bar/*", false},
        WildmatchCase{"deep/foo/bar/baz/", "**/bar/**", true}, WildmatchCase{"deep/foo/bar", "**/bar/*", false},
        WildmatchCase{"deep/foo/bar/", "**/bar/**", true}, WildmatchCase{"foo/bar/baz", "**/bar**", false},
        WildmatchCase{"foo/bar/baz/x", "*/bar/**", true}, WildmatchCase{"deep/foo/bar/baz/x", "*/bar/**", false},
        WildmatchCase{"deep/foo/bar/baz/x", "**/bar/*/*", true},
        WildmatchCase{"foo/bar/baz/to", "**/t[o]", true}));

INSTANTIATE_TEST_SUITE_P(
    Backtracking, Wildmatch,
    ::testing::Values(
        WildmatchCase{"-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
                      true},
        WildmatchCase{"-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
                      false},
        WildmatchCase{"-adobe-courier-bold-o-normal--12-120-75-75-/-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
                      false},
        WildmatchCase{"XXX/adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1",
                      "XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*", true},
        WildmatchCase{"XXX/adobe/courier/bold/o/normal//12/120/75/75/X/70/iso8859/1",
                      "XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*", false},
        WildmatchCase{"abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", "**/*a*b*g*n*t", true},
        WildmatchCase{"abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", "**/*a*b*g*n*t", false},
        WildmatchCase{"foo", "*/*/*", false}, WildmatchCase{"foo/bar", "*/*/*", false},
        WildmatchCase{"foo/bba/arr", "*/*/*", true}, WildmatchCase{"foo/bb/aa/rr", "*/*/*", false},
        WildmatchCase{"foo/bb/aa/rr", "**/**/**", true}, WildmatchCase{"abcXdefXghi", "*X*i", true},
        WildmatchCase{"ab/cXd/efXg/hi", "*X*i", false}, WildmatchCase{"ab/cXd/efXg/hi", "*/*X*/*/*i", true},
        WildmatchCase{"ab/cXd/efXg/hi", "**/*X*/**/*i", true}));

// A rule of many stars on a long name: once the last star has tried every
// place, no star before it tries another, so the steps grow with the path,
// not exponentially (the step budget alone would spend all 100,000 steps on
// each rule of each path listed).
TEST(WildmatchCost, ManyStarsStopOnceTheLastStarHasTriedEveryPlace) {
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // Parentheses matter here: with braces this would be a string of the two characters 60 and 'a',
  // not sixty letters.
  const std::string as(60, 'a');
  std::string folders;
  // Thirty folders of 61 characters each, slash included, make 1,830 characters before the last
  // name is added.
  for (int i = 0; i < 30; ++i) folders += as + "/";
  // Unlike in WildmatchCase, the pattern comes first here, and the strings are owned because they
  // are put together at run time.
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {stars, as, false},
      {stars, as + "b", true},
      {stars, as + "/" + as + "b", false},
      {"**/" + stars, folders + as, false},
      {"**/" + stars, folders + as + "b", true},
      {"**/" + stars + "/**", folders + as, false},
  };
  for (const auto& c : cases) {
    // Set to zero for each case, so the limit holds for one match and not for the sum of them.
    std::size_t steps = 0;
    EXPECT_EQ(ignore_glob_match(c.pattern, c.path, steps), c.matches) << c.pattern << " on " << c.path;
    // The longest path has 1,891 characters, so the limit leaves fewer than three steps for each.
    // The right answer alone would not show the cost, so both are checked, and EXPECT lets the
    // other cases run after a failure.
    EXPECT_LT(steps, 5000U) << c.pattern << " on " << c.path;
  }
}

}  // namespace
}  // namespace quaverlin::session_workspace

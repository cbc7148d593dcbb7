/*
 * Checks the search for conflict marker lines in a text, and the comparison that decides whether
 * its markers are new against earlier versions of it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/conflict_markers.hpp"

namespace quaverlin::text {
namespace {

TEST(ConflictMarkers, FindsMarkerLinesOnlyAtTheStartOfALine) {
  EXPECT_TRUE(holds_conflict_markers("a\n<<<<<<< ours\nb\n=======\nc\n>>>>>>> theirs\n"));
  // A single separator line is enough, also with a Windows line ending; the next check has no line
  // ending at all.
  EXPECT_TRUE(holds_conflict_markers("=======\r\n"));
  EXPECT_TRUE(holds_conflict_markers("|||||||"));
  EXPECT_FALSE(holds_conflict_markers("a <<<<<<< b\n  =======\n"));
  EXPECT_FALSE(holds_conflict_markers(""));
}

// A row of equals signs may be a heading's underline, so markers that one earlier version already
// had do not count. An empty optional stands for a version that does not exist; with none present,
// the block is new.
TEST(ConflictMarkers, OnlyMarkersNoEarlierVersionHeldCountAsNew) {
  const std::string block = "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::optional<std::string>> earlier;
    bool fresh;
  };
  const std::vector<Case> cases{
      {"a merge's block", "a\n" + block, {std::string("a\n"), std::string("b\n")}, true},
      {"no markers at all", "a\n", {std::string("b\n")}, false},
      {"an underline both sides had", "Title\n=======\nmore\n", {std::string("Title\n=======\n"), std::nullopt}, false},
      {"an underline one side had", "Title\n=======\n", {std::nullopt, std::string("Title\n=======\n")}, false},
      {"a block beside an underline both had", "T\n=======\n" + block, {std::string("T\n=======\n")}, true},
      {"absent versions hold nothing", block, {std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_new_conflict_markers(c.text, c.earlier), c.fresh) << c.name;
}

}  // namespace
}  // namespace quaverlin::text

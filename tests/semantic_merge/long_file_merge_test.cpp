// Long files take the merge's threaded and incremental paths (each side
// parsed from the base's parse, or from scratch beside it, trees built and
// matched on threads of their own): the outcome is the one a short file
// gets. Each merge runs twice, as the second run may take the other path.

#include <gtest/gtest.h>

#include <string>

#include "semantic_merge/file_merge.hpp"

namespace quaverlin::semantic_merge {
namespace {

std::string function(int i, const std::string& tail = "") {
  return "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + tail + "\n";
}

std::string module(int count, int edited, const std::string& tail) {
  std::string out;
  for (int i = 0; i < count; ++i) out += function(i, i == edited ? tail : "");
  return out;
}

constexpr int kFunctions = 2000;  // some 60 KB

TEST(LongFileMerge, BothSidesAddingOneNameFarApartIsAConflict) {
  const std::string base = module(kFunctions, -1, "");
  const std::string helper_a = "def helper(x):\n    return x\n";
  const std::string helper_b = "def helper(x):\n    return -x\n";
  std::string ours = base, theirs = base;
  ours.insert(ours.find("def f100("), helper_a);
  theirs.insert(theirs.find("def f1900("), helper_b);
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    EXPECT_FALSE(out.clean) << "run " << run;
  }
}

TEST(LongFileMerge, OneEditOnBothSidesIsTheOnlyConflict) {
  const std::string base = module(kFunctions, -1, "");
  std::string ours = module(kFunctions, 1000, " + 1"), theirs = module(kFunctions, 1000, " + 2");
  // Edits of their own elsewhere, which merge.
  ours.replace(ours.find(function(10)), function(10).size(), function(10, " * 3"));
  theirs.replace(theirs.find(function(1990)), function(1990).size(), function(1990, " * 4"));
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    ASSERT_FALSE(out.clean) << "run " << run;
    ASSERT_TRUE(out.report) << "run " << run;
    int manual = 0;
    for (const auto& hunk : out.report->hunks) {
      if (hunk.resolution.state != ResolutionState::manual) continue;
      ++manual;
      EXPECT_NE(hunk.base_text.find("x + 1000"), std::string::npos) << hunk.base_text;
    }
    EXPECT_EQ(manual, 1) << "run " << run;
  }
}

TEST(LongFileMerge, FunctionsAddedOnOneSideAndEditsOnTheOtherMerge) {
  const std::string base = module(kFunctions, -1, "");
  std::string ours = base;
  for (int at : {1700, 900, 300}) ours.insert(ours.find("def f" + std::to_string(at) + "("), "def added" + std::to_string(at) + "(x):\n    return [x]\n");
  const std::string theirs = module(kFunctions, 1200, " - 1");
  std::string expected = ours;
  expected.replace(expected.find(function(1200)), function(1200).size(), function(1200, " - 1"));
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    EXPECT_TRUE(out.clean) << "run " << run;
    EXPECT_EQ(out.merged_text, std::optional<std::string>(expected)) << "run " << run;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_merge

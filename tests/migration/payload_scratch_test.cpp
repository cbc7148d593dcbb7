// The one scratch folder a run of checkpoint payloads is built in.
#include <gtest/gtest.h>

#include <fstream>

#include "migration/artifact_rewrite.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;

TEST(PayloadScratch, EachPayloadStartsFromAnEmptyStateFolderAndBothFoldersGoAtTheEnd) {
  fs::path target, state;
  {
    PayloadScratch scratch;
    auto first = scratch.next();
    ASSERT_TRUE(first) << first.error().text();
    target = *first;
    state = substrate::zorv::session_state_dir(target);
    EXPECT_TRUE(fs::is_directory(target));
    // What one payload left: files, a history folder, a link to elsewhere.
    const auto elsewhere = target.parent_path() / (target.filename().string() + "-elsewhere");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep\n";
    fs::create_directories(state / "history" / "agent");
    std::ofstream(state / "metadata.json") << "{}";
    std::ofstream(state / "history" / "agent" / "0001.jsonl") << "{}\n";
    fs::create_directory_symlink(elsewhere, state / "link");
    auto second = scratch.next();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, target);
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_TRUE(fs::is_empty(state));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    fs::remove_all(elsewhere);
    std::ofstream(state / "metadata.json") << "{}";
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(state));
  // Never used, nothing is made.
  { PayloadScratch unused; }
}

}  // namespace
}  // namespace quaverlin::migration::testing

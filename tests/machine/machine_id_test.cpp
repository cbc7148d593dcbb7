#include "platform/machine_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "support/temp_dir.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReadMachineId, TakesTheFirstNonEmptyCandidateTrimmed) {
  TempDir dir;
  { std::ofstream(dir / "empty") << "\n"; }
  { std::ofstream(dir / "second") << "0123456789abcdef0123456789abcdef\n"; }
  const std::array<fs::path, 3> candidates = {dir / "missing", dir / "empty", dir / "second"};
  EXPECT_EQ(read_machine_id(candidates).value(), "0123456789abcdef0123456789abcdef");
}

TEST(ReadMachineId, FailsWhenNoCandidateHoldsAnId) {
  TempDir dir;
  const std::array<fs::path, 1> candidates = {dir / "missing"};
  auto id = read_machine_id(candidates);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code(), error::ErrorCode::environmental);
}

TEST(AppMachineId, IsAStableDigestThatDoesNotRevealTheRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  const std::string app_id = app_machine_id_from(raw);
  EXPECT_EQ(app_id.size(), 64u);
  EXPECT_EQ(app_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(app_machine_id_from(raw), app_id);
  EXPECT_NE(app_machine_id_from("0123456789abcdef0123456789abcdee"), app_id);
  EXPECT_EQ(app_id.find(raw), std::string::npos);
}

TEST(AppMachineId, DerivesFromThisMachinesId) {
  auto raw = machine_id_raw();
  if (!raw) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_EQ(app_machine_id().value(), app_machine_id_from(*raw));
}

}  // namespace
}  // namespace quaverlin::platform

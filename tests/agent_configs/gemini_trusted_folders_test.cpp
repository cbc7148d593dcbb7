// A worktree entered in Gemini CLI's trusted folders goes out again, by its
// real path, leaving the rest of the file (and a folder the user chose to
// distrust) as it was.

#include "agent_configs/gemini_trusted_folders.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;

bool listed_as_ours(const std::string& folder) {
  const auto ours = gemini_folders_we_trusted().folders;
  return std::find(ours.begin(), ours.end(), folder) != ours.end();
}

TEST(GeminiTrustedFolders, AWorktreeTrustedIsTakenOutAgainByItsRealPath) {
  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path file = root / "gemini" / "trustedFolders.json";
  quaverlin::testing::ScopedEnv env("GEMINI_CLI_TRUSTED_FOLDERS_PATH", file.string());
  fs::create_directories(root / "wt");
  fs::create_directories(root / "distrusted");
  fs::create_directory_symlink(root / "wt", root / "link");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"/elsewhere": "TRUST_FOLDER", )" << '"' << (root / "distrusted").string()
                      << R"(": "DO_NOT_TRUST"})";

  ASSERT_TRUE(trust_gemini_folder(root / "link"));
  EXPECT_NE(quaverlin::testing::read_file(file).find((root / "wt").string()), std::string::npos);
  EXPECT_TRUE(listed_as_ours((root / "wt").string()));

  const auto removed = untrust_gemini_folder(root / "link");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(listed_as_ours((root / "wt").string()));
  const auto distrusted = untrust_gemini_folder(root / "distrusted");
  ASSERT_TRUE(distrusted) << distrusted.error().display();
  EXPECT_FALSE(*distrusted);
  const auto left = json::parse(quaverlin::testing::read_file(file));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, *json::parse(R"({"/elsewhere": "TRUST_FOLDER", ")" + (root / "distrusted").string() +
                                R"(": "DO_NOT_TRUST"})"));

  // No file: nothing to take out, and none is made.
  fs::remove(file);
  const auto none = untrust_gemini_folder(root / "wt");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quaverlin::agent_configs

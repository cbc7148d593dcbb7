// Which starts share one window on the session bus: those on one data folder.

#include "shell/application_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/app_context.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::shell {
namespace {

bool is_bus_name(const std::string& name) {
  if (name.size() > 255 || name.find('.') == std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('.', start), name.size());
    const std::string element = name.substr(start, end - start);
    if (element.empty() || std::isdigit(static_cast<unsigned char>(element[0]))) return false;
    for (const char c : element) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

TEST(ApplicationId, OneFolderOneIdAndEveryOtherFolderItsOwn) {
  testing::TempDir temp;
  const auto usual = temp.path() / "xdg-data" / "com.quaverlin.desktop";
  const auto other = temp.path() / "q2";
  std::filesystem::create_directories(usual);
  std::filesystem::create_directories(other);
  std::filesystem::create_directory_symlink(other, temp.path() / "q2-link");

  EXPECT_EQ(application_id_for(usual, usual), kApplicationId);
  EXPECT_EQ(application_id_for(usual / "", usual), kApplicationId);
  EXPECT_EQ(application_id_for(usual / ".." / "com.quaverlin.desktop", usual), kApplicationId);

  const std::string mine = application_id_for(other, usual);
  EXPECT_NE(mine, kApplicationId);
  EXPECT_TRUE(mine.starts_with(std::string(kApplicationId) + ".")) << mine;
  EXPECT_TRUE(is_bus_name(mine)) << mine;
  // The same folder however it is spelled, a link to it included.
  EXPECT_EQ(application_id_for(other / "", usual), mine);
  EXPECT_EQ(application_id_for(temp.path() / "q2-link", usual), mine);
  EXPECT_EQ(application_id_for(temp.path() / "xdg-data" / ".." / "q2", usual), mine);
  // A folder not made yet has an id of its own too.
  const std::string later = application_id_for(temp.path() / "q3", usual);
  EXPECT_NE(later, mine);
  EXPECT_TRUE(is_bus_name(later)) << later;
}

}  // namespace
}  // namespace quaverlin::shell

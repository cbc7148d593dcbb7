// A file of the user's own read where its links lead (a dotfile manager's
// link is the user's file), and only when what they lead to is a regular
// file within the bound.
#include "files/read_regular_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quaverlin::files {
namespace {

namespace fs = std::filesystem;

TEST(ReadUserFile, ReadsWhereItsLinksLeadOnlyARegularFileWithinTheBound) {
  const quaverlin::testing::TempDir dir;
  std::ofstream(dir / "settings.json") << "{}\n";
  std::ofstream(dir / "large.json") << std::string(65, 'x');
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "dotfiles");
  fs::create_symlink("../settings.json", dir / "dotfiles" / "settings.json");
  struct Case {
    const char* name;
    fs::path link_to;  // none: the file itself
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {"the file", {}, "{}\n"},
      {"a link to it", dir / "settings.json", "{}\n"},
      {"a link to a link to it", dir / "dotfiles" / "settings.json", "{}\n"},
      {"a link that leads nowhere", dir / "missing.json", std::nullopt},
      {"a link to a pipe, which would block", dir / "pipe", std::nullopt},
      {"a link to a folder", dir / "folder", std::nullopt},
      {"a link to a file larger than the bound", dir / "large.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / "settings.json";
    if (!c.link_to.empty()) {
      path = dir / "link";
      fs::remove(path);
      fs::create_symlink(c.link_to, path);
    }
    const auto read = read_user_file(path, "~/settings", 64);
    ASSERT_EQ(read.has_value(), c.text.has_value()) << (read ? *read : read.error().display());
    if (read) {
      EXPECT_EQ(*read, *c.text);
    } else {
      EXPECT_TRUE(read.error().display().find("~/settings") != std::string::npos) << read.error().display();
    }
  }
}

}  // namespace
}  // namespace quaverlin::files

// A capped log file: no file passes the cap, whatever size one write has,
// and the newest lines are always kept whole in the current file.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environments/rotating_log.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environments {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lines(int count, const std::string& text) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text + std::to_string(i) + "\n";
  return out;
}

TEST(RotatingLog, NoFilePassesTheCapAndTheNewestLinesStayWhole) {
  struct Case {
    const char* what;
    std::uint64_t cap;
    std::vector<std::string> writes;
    // What the two files hold together at the end, older file first.
    std::string kept;
  };
  // 310 bytes in 40 lines of 7 or 8: files of 94, 96, 96 and 24 bytes, the
  // last two kept.
  const std::string many = lines(40, "line ");
  const Case cases[] = {
      {"small writes within the cap", 1000, {"a\n", "b\n"}, "a\nb\n"},
      {"one write of many caps' worth", 100, {many}, many.substr(many.size() - 120)},
      {"one write passing the room left", 20, {"0123456789\n", "abcdef\nghijkl\n"}, "0123456789\nabcdef\nghijkl\n"},
      {"a line longer than the cap", 8, {"ab\n", "0123456789\n", "cd\n"}, "0123456789\ncd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quaverlin::testing::TempDir dir;
    const auto path = dir.path() / "web.log";
    auto log = RotatingLog::open(path, c.cap);
    ASSERT_TRUE(log);
    for (const auto& text : c.writes) ASSERT_TRUE((*log)->write(text));
    const auto older_path = fs::path(path.string() + ".1");
    const std::string current = read_file(path);
    const std::string older = fs::exists(older_path) ? read_file(older_path) : "";
    EXPECT_EQ(older + current, c.kept);
    for (const auto* text : {&current, &older}) {
      // Only a single line longer than the cap may fill a file past it.
      if (text->size() > c.cap) {
        EXPECT_EQ(text->find('\n'), text->size() - 1);
      }
      EXPECT_TRUE(text->empty() || text->back() == '\n');
    }
  }
}

// The folder of a running command's log is the agent's to change: put a
// link in its place, and the rotation still happens in the folder the log
// was opened in, never where the link points.
TEST(RotatingLog, ARotationStaysInTheFolderTheLogWasOpenedIn) {
  quaverlin::testing::TempDir dir;
  const auto logs = dir.path() / "logs";
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(logs);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "web.log") << "the user's own file\n";
  auto log = RotatingLog::open(logs / "web.log", 16);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->write("first line\n"));
  fs::rename(logs, dir.path() / "logs-moved");
  fs::create_directory_symlink(elsewhere, logs);
  ASSERT_TRUE((*log)->write("second line\n"));
  EXPECT_EQ(read_file(elsewhere / "web.log"), "the user's own file\n");
  EXPECT_FALSE(fs::exists(elsewhere / "web.log.1"));
  EXPECT_EQ(read_file(dir.path() / "logs-moved" / "web.log"), "second line\n");
  EXPECT_EQ(read_file(dir.path() / "logs-moved" / "web.log.1"), "first line\n");
}

}  // namespace
}  // namespace quaverlin::environments

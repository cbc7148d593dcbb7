#include "agent_configs/config_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;
using Path = std::vector<std::string_view>;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConfigFile, EditsALinksTargetKeepsTheModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "dotfiles" / "settings.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "{\n  \"a\": 1\n}\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = dir.path() / "settings.json";
  fs::create_symlink(target, link);
  auto written = edit_json_config(link, [](JsonTextEdit& doc) { return doc.set(Path{}, "b", 2); });
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  // The same edit again writes nothing.
  EXPECT_FALSE(*edit_json_config(link, [](JsonTextEdit& doc) { return doc.set(Path{}, "b", 2); }));
}

TEST(ConfigFile, AFileThatDoesNotParseIsReportedAndKept) {
  testing::TempDir dir;
  const fs::path json = dir.path() / "a.json";
  const fs::path toml = dir.path() / "config.toml";
  std::ofstream(json) << "{ \"a\": 1,, }";
  std::ofstream(toml) << "[x\n";
  auto bad_json = edit_json_config(json, [](JsonTextEdit& doc) { return doc.set(Path{}, "b", 2); });
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().text().starts_with("Failed to parse " + json.string() + ": "));
  EXPECT_EQ(read(json), "{ \"a\": 1,, }");
  const std::string_view table[] = {"apps", "quaverlin"};
  EXPECT_FALSE(edit_toml_config(toml, [&](TomlTextEdit& doc) { return doc.set_string(table, "k", "v"); }));
  EXPECT_EQ(read(toml), "[x\n");
}

TEST(ConfigFile, AMissingOrBlankFileStartsEmptyAndANoOpCreatesNothing) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "sub" / "new.json";
  EXPECT_FALSE(*edit_json_config(missing, [](JsonTextEdit&) -> Result<void> { return {}; }));
  EXPECT_FALSE(fs::exists(missing));
  ASSERT_TRUE(*edit_json_config(missing, [](JsonTextEdit& doc) { return doc.set(Path{"x"}, "y", true); }));
  EXPECT_EQ(read(missing), "{\n  \"x\": {\n    \"y\": true\n  }\n}");
  const fs::path blank = dir.path() / "blank.json";
  std::ofstream(blank) << "\n";
  ASSERT_TRUE(*edit_json_config(blank, [](JsonTextEdit& doc) { return doc.set(Path{}, "k", "v"); }));
  EXPECT_EQ(read(blank), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace quaverlin::agent_configs

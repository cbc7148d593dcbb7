#include "agent_configs/config_file.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/logger.hpp"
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

// The files of the CLIs that read comments are edited with them kept (a
// link's name is the one the CLI reads); every other file stays strict JSON.
TEST(ConfigFile, OnlyOpenCodeAndGeminiSettingsMayHoldComments) {
  testing::TempDir dir;
  const fs::path dotfile = dir.path() / "dotfiles" / "oc.json";
  const std::string text = "{\n  // mine\n  \"a\": 1,\n}\n";
  fs::create_directories(dotfile.parent_path());
  std::ofstream(dotfile) << text;
  fs::create_directories(dir.path() / "linked" / "opencode");
  fs::create_symlink(dotfile, dir.path() / "linked" / "opencode" / "opencode.json");
  struct Case {
    fs::path file;
    bool comments;
  };
  const Case cases[] = {
      {"opencode/opencode.json", true},  {"opencode/opencode.jsonc", true},  {"home/.gemini/settings.json", true},
      {"linked/opencode/opencode.json", true}, {"home/.claude.json", false}, {"home/.claude/settings.json", false},
      {"home/.gemini/trustedFolders.json", false}, {"project/.mcp.json", false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.file;
    SCOPED_TRACE(file.string());
    if (!fs::is_symlink(file)) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    auto written = edit_json_config(file, [](JsonTextEdit& doc) { return doc.set(Path{}, "b", 2); });
    if (c.comments) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(read(file), "{\n  // mine\n  \"a\": 1,\n  \"b\": 2,\n}\n");
    } else {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().text().starts_with("Failed to parse ")) << written.error().text();
      EXPECT_EQ(read(file), text);
    }
    EXPECT_EQ(read_json_config(file).has_value(), c.comments);
  }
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

// Servers' environment values are often secrets: a new file of the user's
// configuration, or one that gets such values, is the owner's alone, and an
// existing file that gets new values can no longer be read by group and
// others; anything else keeps the mode it has or would get.
TEST(ConfigFile, FilesThatGetServerEnvironmentValuesAreNotReadableByOthers) {
  testing::TempDir dir;
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  const auto mode_of = [](const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; };
  const auto set_env = [](JsonTextEdit& doc) { return doc.set(Path{"mcpServers", "x"}, "env", json::Object{{"T", "s"}}); };
  const auto set_other = [](JsonTextEdit& doc) { return doc.set(Path{"mcpServers", "x"}, "command", "npx"); };
  constexpr auto p600 = fs::perms::owner_read | fs::perms::owner_write;
  constexpr auto p644 = p600 | fs::perms::group_read | fs::perms::others_read;
  constexpr auto p664 = p644 | fs::perms::group_write;
  struct Case {
    const char* name;
    bool in_repository;
    std::optional<std::string> text;  // none: the file is missing
    fs::perms before;
    bool env;
    fs::perms after;
  };
  const std::string with_env = R"({"mcpServers": {"x": {"env": {"T": "s"}}}})";
  const Case cases[] = {
      {"new-user", false, std::nullopt, {}, false, p600},
      {"new-project", true, std::nullopt, {}, false, p644},
      {"new-project-env", true, std::nullopt, {}, true, p600},
      {"old-env", false, "{}", p644, true, p600},
      {"old-group-writable-env", true, "{}", p664, true, p664 & ~(fs::perms::group_read | fs::perms::others_read)},
      {"old-no-env", false, "{}", p644, false, p644},
      // Values it held already: nothing new to hide.
      {"old-env-kept-by-other-edit", false, with_env, p644, false, p644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    const fs::path file = root / ".mcp.json";
    fs::create_directories(root);
    if (c.text) {
      std::ofstream(file) << *c.text;
      fs::permissions(file, c.before, fs::perm_options::replace);
    }
    const auto edit = c.env ? std::function<Result<void>(JsonTextEdit&)>(set_env) : set_other;
    auto written = c.in_repository ? edit_json_config_in_repository(root, file, edit) : edit_json_config(file, edit);
    ASSERT_TRUE(written && *written);
    EXPECT_EQ(mode_of(file), c.after) << std::oct << static_cast<unsigned>(mode_of(file));
  }
  // A new TOML file of the user's configuration too.
  const fs::path toml = dir.path() / "config.toml";
  const std::string_view table[] = {"apps", "quaverlin"};
  ASSERT_TRUE(edit_toml_config(toml, [&](TomlTextEdit& doc) { return doc.set_string(table, "k", "v"); }));
  EXPECT_EQ(mode_of(toml), p600);
}

// A server's values are found in every list the agents keep servers in:
// Claude Code's per-folder lists, OpenCode's "environment", Codex's
// [mcp_servers.<name>.env]; and so is every other field that may carry a
// credential (an address with a token, headers, arguments). An existing
// file readable by others that gets them stops being so; one that gets
// anything else keeps its mode.
TEST(ConfigFile, ServerValuesInEveryAgentsListMakeTheFileTheOwnersAlone) {
  testing::TempDir dir;
  constexpr auto p600 = fs::perms::owner_read | fs::perms::owner_write;
  constexpr auto p644 = p600 | fs::perms::group_read | fs::perms::others_read;
  const auto mode_of = [](const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; };
  struct Case {
    const char* name;
    const char* file;
    std::function<Result<bool>(const fs::path&)> edit;
    fs::perms after;
  };
  const auto json_edit = [](Path path, std::string key, json::Value value) {
    return [=](const fs::path& file) {
      return edit_json_config(file, [&](JsonTextEdit& doc) { return doc.set(path, key, value); });
    };
  };
  const auto toml_edit = [](std::vector<std::string_view> table, std::string_view key = "T",
                            std::string_view value = "s") {
    return [=](const fs::path& file) {
      return edit_toml_config(file, [&](TomlTextEdit& doc) { return doc.set_string(table, key, value); });
    };
  };
  const Case cases[] = {
      {"claude-folder", ".claude.json", json_edit(Path{"projects", "/repo", "mcpServers", "x"}, "env",
                                                  json::Object{{"T", "s"}}),
       p600},
      {"opencode", "opencode.json", json_edit(Path{"mcp", "x"}, "environment", json::Object{{"T", "s"}}), p600},
      {"codex", "config.toml", toml_edit({"mcp_servers", "x", "env"}), p600},
      {"codex-other", "config.toml", toml_edit({"mcp_servers", "x"}), p644},
      {"url-token", "opencode.json",
       json_edit(Path{"mcp", "x"}, "url", "https://mcp.example.test/mcp?api_key=secret"), p600},
      {"url-userinfo", ".claude.json", json_edit(Path{"mcpServers", "x"}, "url", "https://bot:token@h.test/mcp"),
       p600},
      {"gemini-http-url", "settings.json", json_edit(Path{"mcpServers", "x"}, "httpUrl", "https://h.test/s/token"),
       p600},
      {"headers", ".claude.json",
       json_edit(Path{"mcpServers", "x"}, "headers", json::Object{{"Authorization", "Bearer token"}}), p600},
      {"args", ".claude.json", json_edit(Path{"mcpServers", "x"}, "args", json::Array{"--api-key", "token"}), p600},
      {"opencode-command-list", "opencode.json",
       json_edit(Path{"mcp", "x"}, "command", json::Array{"npx", "server", "token"}), p600},
      {"program-alone", ".claude.json", json_edit(Path{"mcpServers", "x"}, "command", "npx"), p644},
      {"codex-url", "config.toml", toml_edit({"mcp_servers", "x"}, "url", "https://h.test/mcp?token=secret"), p600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << (std::string_view(c.file).ends_with(".toml") ? "" : "{}");
    fs::permissions(file, p644, fs::perm_options::replace);
    auto written = c.edit(file);
    ASSERT_TRUE(written && *written) << (written ? "unchanged" : written.error().text());
    EXPECT_EQ(mode_of(file), c.after) << std::oct << static_cast<unsigned>(mode_of(file));
  }
}


// Tells when a log line holding a text has been written.
class LogWatch : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return said_.wait_for(lock, limit, [&] { return lines_.find(text) != std::string::npos; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    {
      std::lock_guard lock(mutex_);
      lines_.append(message.payload.data(), message.payload.size()).push_back('\n');
    }
    said_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex mutex_;
  std::condition_variable said_;
  std::string lines_;
};

// A write of the CLI's own: read, changed, renamed into place.
void cli_write(const fs::path& file, const std::string& key) {
  std::string text = read(file);
  text.insert(text.rfind('}'), ",\n  \"" + key + "\": true\n");
  const fs::path temporary = file.string() + ".tmp.cli";
  std::ofstream(temporary) << text;
  fs::rename(temporary, file);
}

// Claude Code locks .claude.json beside the name it reads it by, Gemini CLI
// its trusted folders beside the real file; while the CLI holds the lock our
// edit waits, and lands after the CLI's write, keeping it.
TEST(ConfigFile, AnEditWaitsForTheLockTheCliHoldsAndKeepsTheCliWrite) {
  using Edit = Result<bool> (*)(const fs::path&, const std::function<Result<void>(JsonTextEdit&)>&);
  struct Case {
    const char* name;
    const char* file;      // as the CLI names it
    const char* real;      // the file it is, when a link
    const char* lock;      // the CLI's lock folder
    Edit edit;
  };
  const Case cases[] = {
      {"claude", ".claude.json", nullptr, ".claude.json.lock", edit_json_config},
      {"claude-link", ".claude.json", "dotfiles/claude.json", ".claude.json.lock", edit_json_config},
      {"claude-folder", ".claude/.claude.json", nullptr, ".claude/.claude.json.lock", edit_json_config},
      {"gemini-link", ".gemini/trustedFolders.json", "dotfiles/trusted.json", "dotfiles/trusted.json.lock",
       edit_json_config},
      {"gemini-elsewhere", "trust.json", nullptr, "trust.json.lock", edit_gemini_trusted_folders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path file = home.path() / c.file;
    const fs::path real = c.real != nullptr ? home.path() / c.real : file;
    fs::create_directories(file.parent_path());
    fs::create_directories(real.parent_path());
    std::ofstream(real) << "{\n  \"a\": 1\n}\n";
    if (c.real != nullptr) fs::create_symlink(real, file);
    const fs::path lock = home.path() / c.lock;
    ASSERT_TRUE(fs::create_directory(lock));

    auto watch = std::make_shared<LogWatch>();
    logging::SinkRegistration capture(watch, spdlog::level::info);
    auto ours = std::async(std::launch::async, [&] {
      return c.edit(file, [](JsonTextEdit& doc) { return doc.set(Path{}, "ours", true); });
    });
    const bool waited = watch->wait_for("Waiting for " + lock.string(), std::chrono::seconds(20));
    EXPECT_TRUE(waited) << "the edit did not wait for the lock";
    EXPECT_EQ(read(real), "{\n  \"a\": 1\n}\n");
    cli_write(real, "theirs");
    fs::remove(lock);
    auto written = ours.get();
    ASSERT_TRUE(written && *written) << (written ? "unchanged" : written.error().text());
    const std::string text = read(real);
    EXPECT_NE(text.find("\"theirs\": true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ours\": true"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(lock)) << "our lock is left behind";
    EXPECT_EQ(fs::is_symlink(file), c.real != nullptr);
  }
}

// A lock folder left untouched for longer than the CLIs' ten seconds was
// left by a holder that died: it is taken over at once, and gone afterwards.
// Files no CLI locks take no lock.
TEST(ConfigFile, AStaleCliLockIsTakenOverAndOtherFilesTakeNone) {
  testing::TempDir home;
  const fs::path file = home.path() / ".claude.json";
  const fs::path lock = home.path() / ".claude.json.lock";
  ASSERT_TRUE(fs::create_directory(lock));
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(20));
  auto written = edit_json_config(file, [](JsonTextEdit& doc) { return doc.set(Path{}, "k", 1); });
  ASSERT_TRUE(written && *written) << (written ? "unchanged" : written.error().text());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(read(file), "{\n  \"k\": 1\n}");

  const fs::path other = home.path() / "settings.json";
  ASSERT_TRUE(fs::create_directory(other.string() + ".lock"));
  EXPECT_TRUE(*edit_json_config(other, [](JsonTextEdit& doc) { return doc.set(Path{}, "k", 1); }));
  EXPECT_TRUE(fs::exists(other.string() + ".lock"));
}

}  // namespace
}  // namespace quaverlin::agent_configs

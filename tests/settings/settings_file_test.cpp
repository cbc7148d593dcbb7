// Loading and saving `config.yaml` in a real settings folder.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "files/read_file.hpp"
#include "secrets/secrets.hpp"
#include "settings/config_file.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::settings {
namespace {

// gtest builds a new fixture for each test, so each one starts with its own TempEnv and no
// settings left over from another. The helpers go straight to the file on disk, while the tests
// call load_app_config and save_app_config without a path; both sides meet because the path is
// resolved from the environment that env_ sets up.
class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return env_.settings_dir() / "config.yaml"; }

  // The folder has to be made first, since an ofstream does not create missing parents. Binary
  // mode keeps the bytes exactly as given, which the tests with invalid bytes or whole-text
  // comparisons need. The stream is a temporary, so the file is closed when the statement ends and
  // the next load sees the full text.
  void write_config(std::string_view text) const {
    std::filesystem::create_directories(env_.settings_dir());
    std::ofstream(config_path(), std::ios::binary) << text;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
  // with EXPECT and the caller goes on with an empty text.
  std::string read_config() const {
    auto text = files::read_file(config_path());
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // A load can itself rewrite the file, as the sandbox, font and password tests below show. The
  // order of load_ok() and read_config() in a test therefore matters: reading afterwards shows
  // what the load saved.
  AppConfig load_ok() const {
    auto loaded = load_app_config();
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().text());
    return loaded.value_or(AppConfig{});
  }

  testing::TempEnv env_;
};

TEST_F(SettingsFile, LivesInTheSettingsFolder) {
  EXPECT_EQ(get_config_path().value(), config_path());
  EXPECT_EQ(get_themes_dir().value(), env_.settings_dir() / "themes");
}

// No HOME, no XDG_CONFIG_HOME and no password entry: no folder to use, not
// one relative to wherever the program started. Run in a child that takes a
// user id without a password entry.
TEST(SettingsWithoutConfigFolder, PathsFailRatherThanFallBackToARelativeFolder) {
  constexpr uid_t kNobodyKnown = 54321;
  // Taking another user id needs root, and the id must have no password entry, or a home folder
  // could still be found there. Where either condition fails the test is skipped, not failed.
  if (::geteuid() != 0 || ::getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "needs root and a free user id";
  // The variables are removed and the user id is given up in a child process, because a process
  // that has dropped root this way cannot take it back and the tests after this one share the
  // parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // Status 2 tells a failed setuid apart from status 1, a wrong result. A gtest failure recorded
    // in the child would never reach the parent, so the outcome travels as the exit status, and
    // _exit leaves without running the exit handlers inherited from the parent.
    if (::setuid(kNobodyKnown) != 0) ::_exit(2);
    auto config = get_config_path();
    auto themes = get_themes_dir();
    auto loaded = load_app_config();
    // All four calls must fail, the save included. The two path calls are also held to the exact
    // message, so that falling back to some other folder or failing for another reason does not
    // pass.
    const bool ok = !config && config.error().text() == "Could not determine config directory" &&
                    config.error().code() == error::ErrorCode::config && !themes &&
                    themes.error().text() == "Could not determine config directory" && !loaded &&
                    !save_app_config(default_app_config());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SettingsFile, NoFileLoadsTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load_ok(), default_app_config());
  // is_empty throws for a folder that does not exist, so the folder must be there already; the
  // check is that the load put nothing into it.
  EXPECT_TRUE(std::filesystem::is_empty(env_.settings_dir()));
}

TEST_F(SettingsFile, EmptyFileLoadsTheDefaultsAndStaysEmpty) {
  write_config("");
  EXPECT_EQ(load_ok(), default_app_config());
  EXPECT_EQ(read_config(), "");
}

TEST_F(SettingsFile, UnreadableFilesReportTheStepThatFailed) {
  // This is valid YAML of the wrong shape. It gets through the reading step and fails in the
  // parsing step, and the message names the record that was expected in place of the list.
  write_config("- a\n- b\n");
  auto list = load_app_config();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().code(), error::ErrorCode::config);
  EXPECT_TRUE(list.error().text().starts_with("Failed to parse config file: ")) << list.error().text();
  EXPECT_NE(list.error().text().find("struct AppConfig"), std::string::npos);

  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so this file is refused while it is read
  // and the message differs from the one for the list above.
  write_config("appearance:\n  mono_font: \xff\xfe\n");
  auto bytes = load_app_config();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().text().starts_with("Failed to read config file: ")) << bytes.error().text();
}

TEST_F(SettingsFile, FilesNestedTooDeepOrTooLargeAreRefusedWithoutParsing) {
  // The key and the space after it take 12 columns, so the refusal at column 1012 comes about 1000
  // brackets in, far ahead of the 200000 that follow. Recursing through all of them could exhaust
  // the stack.
  write_config("appearance: " + std::string(200000, '[') + std::string(200000, ']') + "\n");
  auto deep = load_app_config();
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(),
            "Failed to parse config file: YAML document nested deeper than 1000 levels at line 1 column 1012");
  // 5 << 20 is 5242880 bytes against a limit of 4194304. The text is one long YAML comment, so
  // nothing but its size can be the reason for the refusal.
  write_config("# " + std::string(5 << 20, 'x') + "\n");
  auto large = load_app_config();
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().text(),
            "Failed to read config file: " + config_path().string() + " is larger than 4194304 bytes");
}

TEST_F(SettingsFile, SaveCreatesTheFolderAndLoadReadsTheRecordBack) {
  // The three changes cover a switch, an optional number and a map entry, each different from its
  // default, so a field lost on the way to the file shows in the final comparison.
  AppConfig config = default_app_config();
  config.telemetry_enabled = false;
  config.appearance.sidebar_width = 320;
  config.agents["claude"] = {"#d97757", "C"};
  ASSERT_TRUE(save_app_config(config).has_value());
  EXPECT_TRUE(std::filesystem::exists(config_path()));
  // A save writes config.yaml.tmp and renames it over config.yaml, so none is left once it has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(env_.settings_dir() / "config.yaml.tmp"));
  EXPECT_EQ(load_ok(), config);
}

// `config.yaml` kept as a link into a dotfiles checkout is read there and
// saved there: the link stays, and the checkout gets the change.
TEST_F(SettingsFile, ALinkedFileIsSavedWhereTheLinkLeadsAndTheLinkStays) {
  const auto dotfiles = env_.root() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(env_.settings_dir());
  std::ofstream(dotfiles / "quaverlin.yaml") << "telemetry_enabled: false\n";
  // A relative link target is resolved from the folder that holds the link. The two steps up reach
  // env_.root() only while the settings folder lies two levels below it, which the next line
  // checks.
  std::filesystem::create_symlink(std::filesystem::path("..") / ".." / "dotfiles" / "quaverlin.yaml", config_path());
  ASSERT_TRUE(std::filesystem::exists(config_path())) << "the relative link must lead to the file";
  AppConfig config = load_ok();
  EXPECT_FALSE(config.telemetry_enabled);
  config.appearance.sidebar_width = 321;
  ASSERT_TRUE(save_app_config(config).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_FALSE(std::filesystem::exists(env_.settings_dir() / "config.yaml.tmp"));
  // The width is looked for in the checkout's own file, not through the link, so a save that
  // replaced the link with a regular file would fail here.
  EXPECT_NE(files::read_file(dotfiles / "quaverlin.yaml").value_or("").find("321"), std::string::npos);
  EXPECT_EQ(load_ok(), config);
  ASSERT_TRUE(check_config_file_replaceable().has_value());
  // There are two layers: value() takes the result out of its error wrapper, and has_value() then
  // asks whether a stored record was found.
  EXPECT_TRUE(read_stored_app_config().value().has_value());
}

TEST_F(SettingsFile, FailedFolderCreationIsReported) {
  // A regular file stands where a parent folder is needed. That makes the creation fail for root
  // as well, which a test built on folder permissions would not.
  std::ofstream(env_.root() / "blocker") << "x";
  env_.env().set("XDG_CONFIG_HOME", (env_.root() / "blocker" / "inside").string());
  auto saved = save_app_config(default_app_config());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().starts_with("Failed to create config directory: ")) << saved.error().text();
}

TEST_F(SettingsFile, FailedRenameKeepsTheOldFileAndLeavesTheNewTextBesideIt) {
  // A folder in the file's place with something in it cannot be replaced.
  std::filesystem::create_directories(config_path() / "keep");
  AppConfig config = default_app_config();
  // The switch differs from its default, so the comparison at the end proves that the temporary
  // file holds the new settings in full.
  config.diagnostic_mode = true;
  auto saved = save_app_config(config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().starts_with("Failed to rename config file: ")) << saved.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
  auto temp = files::read_file(env_.settings_dir() / "config.yaml.tmp");
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(decode_app_config(*temp).value(), config);
}

// The sandbox binds its built-in toolchain paths read-only: an entry naming
// one is what makes it writable, and is kept. "~/.ssh" and the built-in
// hosts (the agents' sign-in hosts among them) are dropped.
TEST_F(SettingsFile, SandboxEntriesThatRepeatTheBuiltInHostsAndSshAreDroppedAtLoad) {
  write_config(
      "sandbox:\n"
      "  allowed_paths: ['~/.nvm', /data/tools, '~/.NVM', '~/.ssh']\n"
      "  allowed_domains: [REGISTRY.npmjs.org, internal.example, Auth.OpenAI.com, platform.claude.com]\n"
      "  allowed_sockets: [/run/postgresql/.s.PGSQL.5432]\n");
  AppConfig config = load_ok();
  // Sockets have no built-ins to drop: none is allowed by default.
  EXPECT_EQ(config.sandbox.allowed_sockets, (std::vector<std::string>{"/run/postgresql/.s.PGSQL.5432"}));
  EXPECT_TRUE(AppConfig{}.sandbox.allowed_sockets.empty());
  // Paths are compared with their case: `~/.NVM` stays beside `~/.nvm` as an entry of its own.
  // Hosts are compared without it: `REGISTRY.npmjs.org` and `Auth.OpenAI.com` are dropped as
  // built-in ones, which leaves `internal.example`.
  EXPECT_EQ(config.sandbox.allowed_paths, (std::vector<std::string>{"~/.nvm", "/data/tools", "~/.NVM"}));
  EXPECT_EQ(config.sandbox.allowed_domains, (std::vector<std::string>{"internal.example"}));
  EXPECT_EQ(decode_app_config(read_config()).value().sandbox, config.sandbox);
}

TEST_F(SettingsFile, AToolchainPathMadeWritableStaysThroughLoads) {
  write_config("sandbox:\n  allowed_paths: ['~/.cargo', /data/tools, '~/.ssh']\n");
  const std::vector<std::string> kept{"~/.cargo", "/data/tools"};
  EXPECT_EQ(load_ok().sandbox.allowed_paths, kept);
  const std::string saved = read_config();
  EXPECT_EQ(decode_app_config(saved).value().sandbox.allowed_paths, kept);
  // Nothing left to drop: the next load keeps the file as it is.
  EXPECT_EQ(load_ok().sandbox.allowed_paths, kept);
  // The whole text is compared, so a second load that wrote the same settings in another form
  // would fail too.
  EXPECT_EQ(read_config(), saved);
}

TEST_F(SettingsFile, LegacyCodeFontMovesIntoTheAreaFontsStillAtTheirDefaults) {
  // The name and the size 14 come from the two legacy keys in the text below. The weight 400 and
  // the line height 1.5 are not in that text.
  const FontConfig fira{"Fira Code", 14, 400, 1.5};
  const FontConfig custom{"Iosevka", 13, 500, 1.2};
  // `areas` is YAML appended under `appearance:`, so its lines need the indentation of two spaces.
  // `legacy_reset` is true when at least one area takes over the legacy font.
  struct Case {
    const char* areas;
    FontConfig agent, terminal, diff;
    bool legacy_reset;
  };
  // In the second case terminal_font is already set and keeps Iosevka 13, while the agent and diff
  // fonts become Fira Code 14. In the third all three are set, so nothing moves, and the legacy
  // keys and the file stay as they are.
  const std::vector<Case> cases = {
      {"", fira, fira, fira, true},
      {"  terminal_font: {font: Iosevka, font_size: 13, font_weight: 500, line_height: 1.2}\n", fira, custom, fira,
       true},
      {"  agent_font: {font: Iosevka, font_size: 13, font_weight: 500, line_height: 1.2}\n"
       "  terminal_font: {font: Iosevka, font_size: 13, font_weight: 500, line_height: 1.2}\n"
       "  diff_font: {font: Iosevka, font_size: 13, font_weight: 500, line_height: 1.2}\n",
       custom, custom, custom, false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("appearance:\n  mono_font: Fira Code\n  code_font_size: 14\n") + c.areas;
    write_config(text);
    AppConfig config = load_ok();
    EXPECT_EQ(config.appearance.agent_font, c.agent) << c.areas;
    EXPECT_EQ(config.appearance.terminal_font, c.terminal) << c.areas;
    EXPECT_EQ(config.appearance.diff_font, c.diff) << c.areas;
    if (c.legacy_reset) {
      EXPECT_EQ(config.appearance.mono_font, "");
      EXPECT_EQ(config.appearance.code_font_size, 12u);
      EXPECT_EQ(decode_app_config(read_config()).value(), config) << "the migration is saved";
    } else {
      EXPECT_EQ(config.appearance.mono_font, "Fira Code");
      EXPECT_EQ(read_config(), text) << "nothing is written";
    }
  }
}

TEST_F(SettingsFile, WebRemotePasswordIsSealedInTheFileOnly) {
  AppConfig config = default_app_config();
  config.web_remote = {true, 9801, "remote", "s3cret-Passw0rd"};
  ASSERT_TRUE(save_app_config(config).has_value());
  const std::string text = read_config();
  EXPECT_EQ(text.find("s3cret-Passw0rd"), std::string::npos);
  EXPECT_NE(text.find(secrets::kSealedPrefix), std::string::npos);
  EXPECT_EQ(load_ok(), config);
  // Turning the record into a value keeps the password readable; sealing belongs to the save.
  // Whoever passes that value on passes on the plain password.
  EXPECT_EQ(records::to_value(config).find("web_remote")->find("password")->as_string(), "s3cret-Passw0rd");
}

TEST_F(SettingsFile, PlainPasswordOfAnOlderFileIsReadAndSealedAtOnce) {
  // Nothing else in this text gives a load a reason to save, so the rewritten file comes from the
  // plain password alone.
  write_config("web_remote:\n  enabled: true\n  username: remote\n  password: plain-old\n");
  AppConfig config = load_ok();
  EXPECT_EQ(config.web_remote.password, "plain-old");
  const std::string text = read_config();
  EXPECT_EQ(text.find("plain-old"), std::string::npos);
  EXPECT_EQ(load_ok().web_remote.password, "plain-old");
}

TEST_F(SettingsFile, PasswordThatNoLongerOpensLeavesTheWebRemoteOff) {
  AppConfig config = default_app_config();
  config.web_remote = {true, 9800, "remote", "secret"};
  ASSERT_TRUE(save_app_config(config).has_value());
  // Without its key file the sealed text cannot be opened. The load still succeeds: it switches
  // the web remote off and empties the password, but keeps the user name.
  std::filesystem::remove(secrets::key_file_path(env_.data_dir()));
  AppConfig loaded = load_ok();
  EXPECT_FALSE(loaded.web_remote.enabled);
  EXPECT_EQ(loaded.web_remote.password, "");
  EXPECT_EQ(loaded.web_remote.username, "remote");
}

TEST_F(SettingsFile, PasswordThatDoesNotOpenIsKeptThroughSavesUntilANewOneIsSet) {
  AppConfig config = default_app_config();
  config.web_remote = {true, 9800, "remote", "secret"};
  ASSERT_TRUE(save_app_config(config).has_value());
  // decode_app_config returns the password as it stands in the file, still sealed, whereas
  // load_app_config opens it. The test relies on this difference to look behind what a load
  // reports.
  const std::string sealed = decode_app_config(read_config()).value().web_remote.password;
  ASSERT_TRUE(secrets::is_sealed(sealed));
  const auto key = secrets::key_file_path(env_.data_dir());
  const auto moved_key = env_.data_dir() / "secrets.key.away";
  // The key is moved, not deleted, so that it can be put back later and open the same sealed text
  // again.
  std::filesystem::rename(key, moved_key);
  // A "~/.ssh" sandbox entry is dropped at load, which saves the file.
  const std::string text = "web_remote:\n  enabled: true\n  username: remote\n  password: " + sealed +
                           "\nsandbox:\n  allowed_paths: ['~/.ssh']\n";
  write_config(text);
  AppConfig loaded = load_ok();
  EXPECT_FALSE(loaded.web_remote.enabled) << "off in this run";
  EXPECT_EQ(loaded.web_remote.password, "");
  ASSERT_NE(read_config(), text) << "the load saved its fix";
  // The file keeps the password and the switch as they were.
  EXPECT_EQ(decode_app_config(read_config()).value().web_remote.password, sealed);
  EXPECT_TRUE(decode_app_config(read_config()).value().web_remote.enabled);
  // Another save of this run keeps them too; the key coming back opens it again.
  loaded.web_remote.port = 9900;
  // The record in hand says switched off with no password, yet the save must write the sealed text
  // and the switch from the file. Writing the visible fields as they are would destroy a password
  // that the returning key could still open.
  ASSERT_TRUE(save_app_config(loaded).has_value());
  EXPECT_EQ(decode_app_config(read_config()).value().web_remote.password, sealed);
  std::filesystem::rename(moved_key, key);
  EXPECT_EQ(load_ok().web_remote.password, "secret");
  EXPECT_TRUE(load_ok().web_remote.enabled);
  // A new password replaces it.
  std::filesystem::remove(key);
  // The key is gone once more, so this load holds an unopened password again. A password set by
  // the user takes precedence over the kept one, and it opens at the next load although the old
  // key was deleted.
  loaded = load_ok();
  loaded.web_remote.password = "fresh";
  ASSERT_TRUE(save_app_config(loaded).has_value());
  EXPECT_EQ(load_ok().web_remote.password, "fresh");
}

TEST_F(SettingsFile, EmptyPasswordStaysEmptyInTheFile) {
  ASSERT_TRUE(save_app_config(default_app_config()).has_value());
  EXPECT_EQ(read_config().find(secrets::kSealedPrefix), std::string::npos);
  // Saving without a password does not create a key file either.
  EXPECT_FALSE(std::filesystem::exists(secrets::key_file_path(env_.data_dir())));
  EXPECT_EQ(load_ok().web_remote, WebRemoteConfig{});
}

}  // namespace
}  // namespace quaverlin::settings

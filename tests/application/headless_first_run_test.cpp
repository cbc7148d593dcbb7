// The headless program on a machine without a display: its first run serves
// the front end on loopback with a drawn user name and password, tells the
// person at the terminal where and how to sign in (the password that once),
// and keeps the credentials in the settings file with the password sealed.
// With no terminal on standard error (a service manager's journal), the
// password goes to a file of the data folder only the user may read.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "files/read_file.hpp"
#include "platform/process.hpp"
#include "program_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::application {
namespace {

// The HTTP status curl gets for `url` with `user:password`; "000" when nothing answers.
std::string http_status(const std::string& url, const std::string& user_password) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-u", user_password, url};
  spec.timeout = std::chrono::seconds(10);
  auto out = platform::run_process(spec);
  return out ? out->stdout_text : out.error().display();
}

std::optional<std::smatch> search(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return match;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(HeadlessFirstRun, ServesOnLoopbackWithDrawnCredentialsShownOnceAndKeptSealed) {
  quaverlin::testing::TempEnv env;
  quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  no_display.set("WAYLAND_DISPLAY", std::nullopt);
  const std::regex url_line(R"(quaverlin: open (http://127\.0\.0\.1:([0-9]+)/) in a browser on this machine\n)");
  std::string url;
  std::string port;
  std::string user;
  std::string password;
  {
    testing::RunningProgram program({}, testing::StandardError::terminal);
    ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.stderr_text();
    const auto& err = program.stderr_text();
    const auto address = search(err, url_line);
    ASSERT_TRUE(address) << err;
    url = (*address)[1];
    port = (*address)[2];
    const auto credentials = search(
        err, std::regex(R"re(quaverlin: sign in as "([a-z0-9]{8})" with the password "([A-Za-z0-9]{16})" \(shown this once; config.yaml keeps it sealed under web_remote\)\n)re"));
    ASSERT_TRUE(credentials) << err;
    user = (*credentials)[1];
    password = (*credentials)[2];
    EXPECT_NE(err.find("running headless (data folder " + env.data_dir().string() + "); open " + url), std::string::npos)
        << err;

    EXPECT_EQ(http_status(url, user + ":" + password), "200");
    EXPECT_EQ(http_status(url, user + ":wrong"), "401");
    // Bound to 127.0.0.1 alone: not even another loopback address reaches it.
    EXPECT_EQ(http_status("http://127.0.0.2:" + port + "/", user + ":" + password), "000");

    // Shown once on the terminal, never in the log.
    EXPECT_EQ(occurrences(err, password), 1U) << err;
    auto status = program.stop(SIGTERM);
    ASSERT_TRUE(status.has_value()) << program.stderr_text();
    EXPECT_TRUE(status->success()) << program.stderr_text();
    EXPECT_EQ(occurrences(program.stderr_text(), password), 1U);
    const auto log = files::read_file(env.data_dir() / "logs" / "quaverlin.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->find(password), std::string::npos);
    // Stopped: nothing takes these credentials there any more (another
    // program on this machine may have taken the port meanwhile, and refuses them).
    const auto after = http_status(url, user + ":" + password);
    EXPECT_TRUE(after == "000" || after == "401") << after;
  }

  // The settings file keeps the user name and the sealed password, and the
  // web remote stays off for other machines.
  const auto config = files::read_file(env.settings_dir() / "config.yaml");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("username: " + user), std::string::npos) << *config;
  EXPECT_EQ(config->find(password), std::string::npos) << *config;
  EXPECT_TRUE(search(*config, std::regex(R"re(\n +password: [^\n]{20,}\n)re"))) << *config;
  EXPECT_TRUE(search(*config, std::regex(R"re(\n +enabled: false\n)re"))) << *config;

  EXPECT_FALSE(std::filesystem::exists(env.data_dir() / "web-remote-password"));

  // The next run signs in with the same credentials and shows no password.
  testing::RunningProgram again;
  ASSERT_TRUE(again.wait_for("quaverlin: ready")) << again.stderr_text();
  const auto& err = again.stderr_text();
  const auto address = search(err, url_line);
  ASSERT_TRUE(address) << err;
  EXPECT_NE(err.find("quaverlin: sign in as \"" + user + "\" with the web remote password of the settings"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(password), std::string::npos) << err;
  EXPECT_EQ(http_status((*address)[1], user + ":" + password), "200");
  auto status = again.stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << again.stderr_text();
  EXPECT_TRUE(status->success()) << again.stderr_text();
}

// A settings file that does not read is never overwritten: the drawn
// credentials serve this run only, and the terminal says so.
TEST(HeadlessFirstRun, ABrokenSettingsFileKeepsItsTextAndTheCredentialsHoldForThisRun) {
  quaverlin::testing::TempEnv env;
  quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  no_display.set("WAYLAND_DISPLAY", std::nullopt);
  std::filesystem::create_directories(env.settings_dir());
  const auto config = env.settings_dir() / "config.yaml";
  { std::ofstream(config) << "appearance: [unclosed\n"; }
  testing::RunningProgram program({}, testing::StandardError::terminal);
  ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.stderr_text();
  const auto& err = program.stderr_text();
  const auto url = search(err, std::regex(R"re(quaverlin: open (http://127\.0\.0\.1:[0-9]+/) in a browser)re"));
  ASSERT_TRUE(url) << err;
  const auto credentials =
      search(err, std::regex(R"re(sign in as "([a-z0-9]{8})" with the password "([A-Za-z0-9]{16})" \(shown this once; it holds for this run only\))re"));
  ASSERT_TRUE(credentials) << err;
  EXPECT_EQ(http_status((*url)[1], std::string((*credentials)[1]) + ":" + std::string((*credentials)[2])), "200");
  ASSERT_TRUE(program.stop(SIGTERM).has_value());
  EXPECT_EQ(files::read_file(config).value_or(""), "appearance: [unclosed\n");
}

// Under a service manager standard error is its journal, which keeps every
// line: the drawn password is never written there, but to a new file of the
// data folder that only the user may read, and standard error names it.
TEST(HeadlessFirstRun, WithoutATerminalThePasswordGoesToAFileOnlyTheUserMayRead) {
  quaverlin::testing::TempEnv env;
  quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  no_display.set("WAYLAND_DISPLAY", std::nullopt);
  const auto file = env.data_dir() / "web-remote-password";
  // A file an earlier draw left is replaced; a link there is not followed.
  const auto elsewhere = env.root() / "elsewhere";
  { std::ofstream(elsewhere) << "keep\n"; }
  std::filesystem::create_symlink(elsewhere, file);
  testing::RunningProgram program;
  ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.stderr_text();
  const auto& err = program.stderr_text();
  const auto url = search(err, std::regex(R"re(quaverlin: open (http://127\.0\.0\.1:[0-9]+/) in a browser)re"));
  ASSERT_TRUE(url) << err;
  const auto credentials = search(
      err, std::regex(R"re(quaverlin: sign in as "([a-z0-9]{8})" with the password written to ([^ ]+) \(readable by you alone; config.yaml keeps it sealed under web_remote\)\n)re"));
  ASSERT_TRUE(credentials) << err;
  EXPECT_EQ((*credentials)[2], file.string());
  EXPECT_EQ(err.find("with the password \""), std::string::npos) << err;

  std::error_code error;
  EXPECT_FALSE(std::filesystem::is_symlink(file, error));
  EXPECT_EQ(files::read_file(elsewhere).value_or(""), "keep\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string password = files::read_file(file).value_or("");
  ASSERT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{16}\n"))) << password;
  EXPECT_EQ(http_status((*url)[1], std::string((*credentials)[1]) + ":" + password.substr(0, 16)), "200");
  EXPECT_EQ(err.find(password.substr(0, 16)), std::string::npos) << err;
  auto status = program.stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << program.stderr_text();
  EXPECT_TRUE(status->success()) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find(password.substr(0, 16)), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::application

#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace quaverlin::logging {
namespace {

std::shared_ptr<spdlog::sinks::ostream_sink_mt> capture(std::ostringstream& out) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l [%n] %v");
  return sink;
}

TEST(Logger, SameTargetGivesSameLogger) {
  EXPECT_EQ(logger("quaverlin_lib::db"), logger("quaverlin_lib::db"));
  EXPECT_NE(logger("quaverlin_lib::db"), logger("quaverlin_lib::updater"));
  EXPECT_EQ(logger("quaverlin_lib::db")->name(), "quaverlin_lib::db");
}

TEST(Logger, DropsEverythingWithoutASink) {
  if (std::getenv("QUAVERLIN_LOG") != nullptr) GTEST_SKIP() << "QUAVERLIN_LOG is set";
  EXPECT_FALSE(logger("quaverlin_lib::quiet")->should_log(spdlog::level::err));
}

TEST(Logger, RegisteredSinkReceivesMessagesOfEveryTargetWithItsName) {
  auto early = logger("quaverlin_lib::early");
  std::ostringstream out;
  {
    SinkRegistration registration(capture(out), spdlog::level::info);
    early->info("before {}", 1);
    logger("quaverlin_lib::late")->warn("after");
    early->debug("too detailed");
  }
  early->error("unregistered");
  EXPECT_EQ(out.str(), "info [quaverlin_lib::early] before 1\nwarning [quaverlin_lib::late] after\n");
}

TEST(Logger, EachSinkKeepsItsOwnLevelWhateverOrderRegistrationsEnd) {
  if (std::getenv("QUAVERLIN_LOG") != nullptr) GTEST_SKIP() << "QUAVERLIN_LOG is set";
  auto log = logger("quaverlin_lib::overlap");
  std::ostringstream warn_out;
  std::ostringstream debug_out;
  auto warn_registration = std::make_unique<SinkRegistration>(capture(warn_out), spdlog::level::warn);
  auto debug_registration = std::make_unique<SinkRegistration>(capture(debug_out), spdlog::level::debug);
  log->debug("detail");
  // The first registration ends before the second.
  warn_registration.reset();
  log->debug("still wanted");
  debug_registration.reset();
  log->error("nobody listens");
  EXPECT_EQ(warn_out.str(), "");
  EXPECT_EQ(debug_out.str(), "debug [quaverlin_lib::overlap] detail\ndebug [quaverlin_lib::overlap] still wanted\n");
  EXPECT_FALSE(log->should_log(spdlog::level::err));
}

TEST(LoggerDeathTest, QuaverlinLogSendsThatLevelAndAboveToStandardError) {
  // A fresh process, because the variable is read once, at the first logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedEnv level("QUAVERLIN_LOG", "info");
  EXPECT_EXIT(
      {
        logger("quaverlin_lib::startup")->debug("hidden detail");
        logger("quaverlin_lib::startup")->info("App initialized {}", "successfully");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9T:.+-]+ info \\[quaverlin_lib::startup\\] App initialized successfully\n$");
}

}  // namespace
}  // namespace quaverlin::logging

namespace quaverlin::logging {
namespace {

TEST(LogLevelNames, AnyCaseAndTheUsualSpellings) {
  const std::vector<std::pair<std::string, std::optional<spdlog::level::level_enum>>> cases = {
      {"debug", spdlog::level::debug}, {"DEBUG", spdlog::level::debug}, {"Info", spdlog::level::info},
      {"warning", spdlog::level::warn}, {"WARN", spdlog::level::warn},  {"err", spdlog::level::err},
      {"Off", spdlog::level::off},      {"trace", spdlog::level::trace}, {"loud", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << text;
}

TEST(LogFile, StaysWithinItsCapAndKeepsTheOlderFiles) {
  testing::TempDir dir;
  const auto file = dir.path() / "logs" / "quaverlin.log";
  std::filesystem::create_directories(file.parent_path());
  auto sink = make_log_file_sink(file, 4096, 2);
  ASSERT_TRUE(sink.has_value());
  {
    SinkRegistration registration(*sink, spdlog::level::warn);
    auto log = logger("quaverlin_lib::rotation");
    for (int i = 0; i < 400; ++i) log->warn("line {} of a log that outgrows its file", i);
    log->info("not wanted in the file");
    log->flush();
  }
  sink->reset();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "quaverlin.1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "quaverlin.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "quaverlin.3.log"));
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_LE(entry.file_size(), 4096u) << entry.path();
  }
}

TEST(LogFile, OneThatCannotBeOpenedIsAnErrorNamingIt) {
  testing::TempDir dir;
  // A folder where the file should be: not even root can open it as a file.
  const auto file = dir.path() / "quaverlin.log";
  std::filesystem::create_directories(file);
  auto sink = make_log_file_sink(file, 4096, 2);
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().text().find("Failed to open log file " + file.string()), std::string::npos)
      << sink.error().text();
}

}  // namespace
}  // namespace quaverlin::logging

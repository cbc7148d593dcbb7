#pragma once
// Fixtures of the database tests: a migrated database in a temporary data
// folder, and the capture of log messages.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "db/handle.hpp"
#include "db/startup.hpp"
#include "logging/logger.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::db::testing {

// Records every message of every logger while it lives.
class LogCapture {
 public:
  struct Message {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;
  };

  LogCapture();
  [[nodiscard]] std::vector<Message> messages() const;
  // Messages whose text equals `text`.
  [[nodiscard]] std::size_t count(std::string_view text) const;
  [[nodiscard]] std::size_t count_at_least(spdlog::level::level_enum level) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  logging::SinkRegistration registration_;
};

// A fresh data folder with a database that start-up has opened and migrated.
class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override;

  quaverlin::testing::TempEnv env_;
  DbHandle db_;
  const Pool& pool() const { return *db_.pool; }
};

// A migrated database holding one project, "P" at "/p".
class MigratedDbWithProject : public MigratedDb {
 protected:
  void SetUp() override;

  std::string project_id_;
};

// Runs one statement on a plain connection of its own, failing the test on error.
void exec(const DbHandle& db, std::string_view sql);

// The text of a one-column, one-row query, or nullopt when it gives no row or NULL.
std::optional<std::string> query_text(const DbHandle& db, std::string_view sql);
std::int64_t query_int(const DbHandle& db, std::string_view sql);

}  // namespace quaverlin::db::testing

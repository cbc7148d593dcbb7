/*
 * Implements the shared fixtures and query helpers. A log sink gathers messages under its own lock
 * and the capture counts over copies of that list, while the fixtures open a database through the
 * real start-up code and keep its handle for the helpers. Set-up runs in order: database first,
 * then the project that needs it.
 */
#include "db_test_support.hpp"

#include "db/projects.hpp"

namespace quaverlin::db::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Message> snapshot() {
    // The base sink holds this same mutex while it calls sink_it_, so the copy cannot overlap a
    // write from another thread.
    std::lock_guard lk(this->mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message holds views that are valid during this call, hence the owned strings.
    messages_.push_back(Message{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                                std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Message> messages_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), registration_(sink_, spdlog::level::trace) {}

std::vector<LogCapture::Message> LogCapture::messages() const { return sink_->snapshot(); }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& m : messages()) n += m.text == text ? 1 : 0;
  return n;
}

std::size_t LogCapture::count_at_least(spdlog::level::level_enum level) const {
  std::size_t n = 0;
  for (const auto& m : messages()) n += m.level >= level ? 1 : 0;
  return n;
}

void MigratedDb::SetUp() {
  auto opened = initialize_database(env_.data_dir());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  db_ = *opened;
}

void MigratedDbWithProject::SetUp() {
  MigratedDb::SetUp();
  // A failed ASSERT in the base SetUp returns from that function alone, so without this check the
  // insert would use an empty handle.
  if (HasFatalFailure()) return;
  auto p = insert_project_row(db_, {.name = "P", .path = "/p"});
  ASSERT_TRUE(p.has_value());
  project_id_ = p->id;
}

void exec(const DbHandle& db, std::string_view sql) {
  auto done = db.pool->execute_script(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
}

std::optional<std::string> query_text(const DbHandle& db, std::string_view sql) {
  auto row = db.pool->fetch_optional(sql, {}, [](Row& r) -> std::optional<std::string> {
    return r.optional_text("v");
  });
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().display();
  if (!row || !*row) return std::nullopt;
  return **row;
}

std::int64_t query_int(const DbHandle& db, std::string_view sql) {
  auto row = db.pool->fetch_optional(sql, {}, [](Row& r) { return r.int64("v"); });
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().display();
  // A query without a row gives -1 and does not fail the test by itself.
  if (!row || !*row) return -1;
  return **row;
}

}  // namespace quaverlin::db::testing

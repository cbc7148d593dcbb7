#pragma once
// Test doubles for the emitter: a web view that records what it is handed,
// and a log sink that records messages.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "events/event_bus.hpp"
#include "events/web_view_sink.hpp"
#include "logging/logger.hpp"

namespace quaverlin::events::testing {

class RecordingWebView : public WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    delivered_.push_back(WebRemoteEvent{std::string(event), std::string(payload_json)});
    changed_.notify_all();
    if (!failure_.empty()) return fail(AppError::internal(failure_));
    return {};
  }

  // Waits until `count` events were handed over; gives what was delivered.
  std::vector<WebRemoteEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_.size() >= count; });
    return delivered_;
  }
  // What was delivered so far, in the order it was handed over.
  [[nodiscard]] std::vector<WebRemoteEvent> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  // Waits until a delivery has begun (and is held, when hold() was called).
  void wait_until_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WebRemoteEvent> delivered_;
  std::size_t entered_ = 0;
  bool held_ = false;
  std::string failure_;
};

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), registration_(sink_, spdlog::level::debug) {}

  [[nodiscard]] std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  [[nodiscard]] std::vector<LogLine> lines_at(spdlog::level::level_enum level) const {
    std::vector<LogLine> out;
    for (auto& line : lines()) {
      if (line.level == level) out.push_back(line);
    }
    return out;
  }
  // lines_at(level) once `count` of them are there or a second has passed:
  // the web view's failures are logged on its own delivery thread.
  [[nodiscard]] std::vector<LogLine> wait_for_lines_at(spdlog::level::level_enum level, std::size_t count) const {
    for (int i = 0; i < 1000 && lines_at(level).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines_at(level);
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back(LogLine{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                              std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  logging::SinkRegistration registration_;
};

}  // namespace quaverlin::events::testing

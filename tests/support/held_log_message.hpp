#pragma once
// Holds the thread that logs a chosen message inside the logging call, until
// the test lets it go: a way to keep a thread of the code under test busy at a
// known point (a reader thread that logs its command's end, say) while the
// test looks at what the other threads did meanwhile.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "logging/logger.hpp"

namespace quaverlin::testing {

class HeldLogMessage {
 public:
  // Holds every thread that logs a message holding `text` on the logger of
  // `target`, at info or above, while this lives and release() has not been
  // called. The sink goes on that logger alone, so that other threads log
  // on meanwhile: one shared by every logger would be held under a lock they
  // take too. Made while no other thread logs on that logger, as the sink
  // joins its list then; once released it stays there, passing everything
  // by, so that the list never changes under a thread that logs.
  HeldLogMessage(std::string_view target, std::string text)
      : logger_(logging::logger(target)), previous_level_(logger_->level()), sink_(std::make_shared<Sink>(std::move(text))) {
    logger_->sinks().push_back(sink_);
    if (previous_level_ > spdlog::level::info) logger_->set_level(spdlog::level::info);
  }
  HeldLogMessage(const HeldLogMessage&) = delete;
  HeldLogMessage& operator=(const HeldLogMessage&) = delete;
  ~HeldLogMessage() {
    release();
    logger_->set_level(previous_level_);
  }

  // Whether a thread has come to the message (it is held there until release).
  [[nodiscard]] bool reached() const { return sink_->reached(); }
  void release() { sink_->release(); }

  // Releases the held thread as it goes out of scope. Declared after what
  // waits for that thread (a std::async future, whose end waits for its
  // work), it goes first, so that a test that ends early (a failed ASSERT)
  // lets the thread go instead of waiting for it for ever.
  class Releasing {
   public:
    explicit Releasing(HeldLogMessage& held) : held_(held) {}
    Releasing(const Releasing&) = delete;
    Releasing& operator=(const Releasing&) = delete;
    ~Releasing() { held_.release(); }

   private:
    HeldLogMessage& held_;
  };

 private:
  // No lock around the other messages: a thread logging something else never
  // waits for the held one.
  class Sink final : public spdlog::sinks::sink {
   public:
    explicit Sink(std::string text) : text_(std::move(text)) {}
    void log(const spdlog::details::log_msg& message) override {
      const std::string_view payload(message.payload.data(), message.payload.size());
      if (payload.find(text_) == std::string_view::npos) return;
      std::unique_lock lock(mutex_);
      if (released_) return;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool reached() const {
      std::lock_guard lock(mutex_);
      return reached_;
    }
    void release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    const std::string text_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
  };

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum previous_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quaverlin::testing

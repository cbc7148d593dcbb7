#pragma once
// What a held creation or set-up, the deletion that races it and the test
// tell each other: flags set under one mutex, a log sink that sets one when
// a message holding a given text is written, and the launch hook's removal.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "session_commands/session_launch.hpp"

namespace quaverlin::session_commands::testing {

struct Meeting {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool deletion_waits = false;
  bool deletion_answered = false;
  bool released = false;
  // A second reader that comes while the deletion waits: it waits too, it
  // went ahead and fetched, or it answered.
  bool later_waits = false;
  bool later_fetched = false;
  bool later_answered = false;

  void set(bool Meeting::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }

  [[nodiscard]] bool is(bool Meeting::*flag) {
    std::lock_guard lock(mutex);
    return this->*flag;
  }

  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done(*this); });
  }

  // Holds the caller until the test lets it go.
  void hold() {
    set(&Meeting::held);
    wait([](const Meeting& m) { return m.released; });
  }
};

// Takes the launch hook away and lets go what `meeting` (if any) holds,
// however the case ends.
struct Unhook {
  std::shared_ptr<Meeting> meeting;
  ~Unhook() {
    set_launch_hook({});
    if (meeting) meeting->set(&Meeting::released);
  }
};

// Sets `flag` (`deletion_waits` unless told) once a message holding `text`
// is logged.
class WaitNoticeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  WaitNoticeSink(std::shared_ptr<Meeting> meeting, std::string text, bool Meeting::*flag = &Meeting::deletion_waits)
      : meeting_(std::move(meeting)), text_(std::move(text)), flag_(flag) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view message(msg.payload.data(), msg.payload.size());
    if (message.find(text_) != std::string_view::npos) meeting_->set(flag_);
  }
  void flush_() override {}

 private:
  std::shared_ptr<Meeting> meeting_;
  std::string text_;
  bool Meeting::*flag_;
};

}  // namespace quaverlin::session_commands::testing

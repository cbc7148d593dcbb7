#include "commands/after_answer.hpp"

#include <exception>
#include <utility>

#include "logging/logger.hpp"

namespace quaverlin::commands {

namespace {
thread_local AfterAnswer* open_on_thread = nullptr;
}  // namespace

AfterAnswer::AfterAnswer() : outer_(std::exchange(open_on_thread, this)) {}

AfterAnswer::~AfterAnswer() {
  open_on_thread = outer_;
  // Work left while this runs (a freed record leaving more) goes to the
  // outer one, or runs at once.
  // One that fails anyway is logged, and the rest still runs: this is a
  // destructor, and what is left is only ever freeing.
  for (auto& work : left_) {
    try {
      work();
    } catch (const std::exception& error) {
      logging::logger("quaverlin_lib::commands::after_answer")
          ->warn("Work left for after an answer failed: {}", error.what());
    } catch (...) {
      logging::logger("quaverlin_lib::commands::after_answer")->warn("Work left for after an answer failed");
    }
  }
  left_.clear();
}

void AfterAnswer::leave(std::move_only_function<void()> work) {
  if (open_on_thread == nullptr) {
    work();
    return;
  }
  open_on_thread->left_.push_back(std::move(work));
}

}  // namespace quaverlin::commands

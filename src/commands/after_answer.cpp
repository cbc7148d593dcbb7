#include "commands/after_answer.hpp"

#include <utility>

namespace quaverlin::commands {

namespace {
thread_local AfterAnswer* open_on_thread = nullptr;
}  // namespace

AfterAnswer::AfterAnswer() : outer_(std::exchange(open_on_thread, this)) {}

AfterAnswer::~AfterAnswer() {
  open_on_thread = outer_;
  // Work left while this runs (a freed record leaving more) goes to the
  // outer one, or runs at once.
  for (auto& work : left_) work();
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

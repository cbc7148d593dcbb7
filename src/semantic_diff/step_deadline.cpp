/*
 * Keeps one deadline per thread in a thread-local record that a scope overwrites and its
 * destructor puts back, so scopes nest and must end in reverse order on the thread that opened
 * them.
 */
#include "semantic_diff/step_deadline.hpp"

#include <optional>

namespace quaverlin::semantic_diff {
namespace {

struct ThreadDeadline {
  std::optional<Deadline> at;
  bool passed = false;
  unsigned polls = 0;
};
thread_local ThreadDeadline current;

}  // namespace

StepDeadlineScope::StepDeadlineScope(Deadline deadline)
    : had_previous_(current.at.has_value()), previous_(current.at.value_or(Deadline{})), previous_passed_(current.passed) {
  current.at = deadline;
  current.passed = false;
  current.polls = 0;
}

StepDeadlineScope::~StepDeadlineScope() {
  current.at = had_previous_ ? std::optional<Deadline>(previous_) : std::nullopt;
  current.passed = previous_passed_;
  current.polls = 0;
}

bool step_deadline_passed_now() {
  if (current.passed) return true;
  if (!current.at) return false;
  current.passed = std::chrono::steady_clock::now() > *current.at;
  return current.passed;
}

std::optional<Deadline> current_step_deadline() { return current.at; }

bool step_deadline_passed() {
  if (current.passed) return true;
  // Polls 1 to 255 answer false even when the deadline lies behind; poll 256 is the first to look
  // at the clock.
  if ((++current.polls & 255) != 0) return false;
  return step_deadline_passed_now();
}

}  // namespace quaverlin::semantic_diff

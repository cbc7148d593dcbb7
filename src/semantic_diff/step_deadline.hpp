#pragma once
// The deadline of the syntax path as the steps after matching see it (line
// classification, alignment, inline changes, moves). The entry sets it for
// its thread with a StepDeadlineScope; a step polls it from its loops, gives
// up early when it has passed, and the entry then discards the partial
// result and falls back. Without a scope the deadline never passes.

#include <optional>

#include "semantic_diff/parse.hpp"

namespace quaverlin::semantic_diff {

class StepDeadlineScope {
 public:
  explicit StepDeadlineScope(Deadline deadline);
  ~StepDeadlineScope();
  StepDeadlineScope(const StepDeadlineScope&) = delete;
  StepDeadlineScope& operator=(const StepDeadlineScope&) = delete;

 private:
  bool had_previous_;
  Deadline previous_;
  bool previous_passed_;
};

// Cheap enough for inner loops: reads the clock once every 256 polls; once
// passed it stays passed for the scope.
bool step_deadline_passed();
// Reads the clock now; for the checks between steps.
bool step_deadline_passed_now();
// The deadline this thread's steps poll, if any: a step that hands part of
// its work to another thread sets it there with a scope of its own.
std::optional<Deadline> current_step_deadline();

}  // namespace quaverlin::semantic_diff

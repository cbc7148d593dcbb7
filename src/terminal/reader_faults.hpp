#pragma once
// Failures a test makes a terminal's output reader meet. What makes them
// happen for real (no memory or no descriptor left for the kernel) cannot be
// called up at will, so the reader asks here before each such step and, when
// told to, fails it as the system would.

#include <optional>

namespace quaverlin::terminal {

enum class ReaderStep {
  epoll_create,  // making the reader's epoll set
  epoll_add,     // adding a descriptor to it
  epoll_modify,  // changing what the output is waited for
  epoll_wait,
  poll_wait,     // the wait without epoll
  output_read,   // a read of the terminal's output
};

// The next `count` calls of `step`, in any terminal, fail with `error`
// (an errno value); -1 fails every call, 0 fails none again.
void fail_reader_step_for_testing(ReaderStep step, int count, int error);
// Ends every failure set with fail_reader_step_for_testing.
void clear_reader_failures_for_testing();

// The errno this call of `step` is to fail with; none for a call that runs.
[[nodiscard]] std::optional<int> injected_reader_failure(ReaderStep step);

}  // namespace quaverlin::terminal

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
// As fail_reader_step_for_testing, for the calls the calling thread makes
// only: a web-remote connection's read runs on the thread that asks for it,
// and so meets the failure though the reader thread reads the same output.
void fail_reader_step_on_this_thread_for_testing(ReaderStep step, int count, int error);
// Every read of a terminal's output fails with `error` until the reader has
// seen the terminal's program end, and the next `more` reads after that as
// well; then the reads work again. The reader tells which reads are after
// the end, so that a test need not race it to set the failures in time.
void fail_output_reads_past_the_end_for_testing(int more, int error);
// How many calls of `step` are still to fail (-1: every one), of those set
// for every thread or, with `this_thread`, of those set for the caller's.
[[nodiscard]] int reader_failures_left_for_testing(ReaderStep step, bool this_thread = false);
// Ends every failure set with fail_reader_step_for_testing, and those set
// for the calling thread.
void clear_reader_failures_for_testing();

// The errno this call of `step` is to fail with; none for a call that runs.
[[nodiscard]] std::optional<int> injected_reader_failure(ReaderStep step);
// As injected_reader_failure(ReaderStep::output_read), for a read made
// before (false) or after (true) the terminal's program was seen to end.
[[nodiscard]] std::optional<int> injected_output_read_failure(bool program_ended);

}  // namespace quaverlin::terminal

#pragma once
// Work a command body leaves for after its answer has been handed on: the
// freeing of what the answer no longer needs (a stopped command's records,
// buffers and files), which would otherwise hold the answer back.
//
// A route that hands the answer on from the thread that ran the body (the
// web remote, which passes it to the connection) opens an AfterAnswer on
// that thread around the call; what the body leaves then runs when the
// route closes it, once the answer is on its way. With no AfterAnswer open
// on the thread, left work runs at once, in the body, as it would have
// without being left. Left work should not throw; one that does is logged
// when the route closes the AfterAnswer, and the rest still runs. A route
// that answers on the thread that read the request (a call that answers at
// once) opens none, so such a body's left work runs in it.

#include <functional>
#include <vector>

namespace quaverlin::commands {

class AfterAnswer {
 public:
  // Opens on this thread; one opened inside another takes what is left
  // until it closes.
  AfterAnswer();
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;
  // Closes and runs what was left, in the order it was left.
  ~AfterAnswer();

  // Leaves `work` to the AfterAnswer open on this thread, or runs it now.
  static void leave(std::move_only_function<void()> work);

 private:
  AfterAnswer* outer_;
  std::vector<std::move_only_function<void()>> left_;
};

}  // namespace quaverlin::commands

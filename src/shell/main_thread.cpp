#include "shell/main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace quaverlin::shell {
namespace {

// The work waiting for the main loop. It crosses threads here, under a
// mutex of our own, and not as the data of a GLib source: GLib's context
// lock is built on futexes, and a hand-over whose only order is that lock
// is one that race checkers cannot follow. Each post attaches one source,
// which runs the oldest waiting work, so work runs in posting order.
struct Waiting {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
};

// Never destroyed: work posted after the main loop ended stays until the
// process ends, and is then released with it rather than run or destroyed
// while the rest of the program is torn down.
Waiting& waiting() {
  static auto* queue = new Waiting;
  return *queue;
}

gboolean run_oldest(gpointer) {
  std::function<void()> next;
  {
    Waiting& queue = waiting();
    std::lock_guard lock(queue.mutex);
    if (queue.work.empty()) return G_SOURCE_REMOVE;
    next = std::move(queue.work.front());
    queue.work.pop_front();
  }
  next();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> work) {
  {
    Waiting& queue = waiting();
    std::lock_guard lock(queue.mutex);
    queue.work.push_back(std::move(work));
  }
  // Always a source on the default context, never g_main_context_invoke: that
  // runs the work at once in the calling thread whenever the context has no
  // owner yet (before the main loop starts), which both runs window code off
  // the main thread and makes the main loop's own acquire fail.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_oldest, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace quaverlin::shell

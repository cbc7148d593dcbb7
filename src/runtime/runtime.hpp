#pragma once
// The application's asynchronous runtime, kept small and explicit:
//  - an Asio io_context run by a few threads, for sockets and timers;
//  - a blocking pool for bounded blocking work (git, files, the database);
//    command bodies may simply be blocking functions run there;
//  - detached tasks, each with a name, that shutdown waits for up to a
//    deadline and names when they did not finish.
// Long-lived tasks watch the runtime's stop token and end when it fires.
//
// Locks: per-key mutual exclusion is KeyedMutex, one-time signals OneShot,
// queues between threads Channel. A read-write lock is std::shared_mutex, or
// WriterPreferringSharedMutex where readers that keep overlapping must not
// hold a writer off; no asynchronous form is needed, because holders never
// wait on the io threads.
// Code that takes several locks takes them in one fixed order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
// <boost/asio/io_context.hpp>, for code that uses Runtime::io(); the runtime
// itself keeps Asio out of the files that only post tasks.
class io_context;
}  // namespace boost::asio

namespace quaverlin::runtime {

struct RuntimeOptions {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 16;
  // Told about a task that ended with an exception (which is then dropped):
  // the task's name and the exception's text. Writes to standard error when
  // empty; the application points it at its log.
  std::function<void(std::string_view task, std::string_view what)> on_task_failure;
};

struct ShutdownReport {
  // Names of the detached tasks still running (or never started) when the
  // deadline passed, in the order they were started.
  std::vector<std::string> unfinished;
  [[nodiscard]] bool clean() const { return unfinished.empty(); }
};

class Runtime;

// Marks one detached task as running until the token is destroyed or
// released. Asynchronous code on the io threads keeps its token alive along
// its handler chain (in a shared_ptr captured by the handlers).
class TaskToken {
 public:
  TaskToken() = default;
  TaskToken(TaskToken&& other) noexcept;
  TaskToken& operator=(TaskToken&& other) noexcept;
  TaskToken(const TaskToken&) = delete;
  TaskToken& operator=(const TaskToken&) = delete;
  ~TaskToken();
  void release();

 private:
  friend class Runtime;
  struct Tracker;
  TaskToken(std::shared_ptr<Tracker> tracker, std::uint64_t id) : tracker_(std::move(tracker)), id_(id) {}
  std::shared_ptr<Tracker> tracker_;
  std::uint64_t id_ = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down with a deadline of 5 seconds unless shutdown ran already.
  ~Runtime();

  boost::asio::io_context& io();
  [[nodiscard]] std::stop_token stop_token() const;
  [[nodiscard]] bool stopping() const;

  // Runs `fn` on the blocking pool; its result (or exception) comes through
  // the future. After shutdown the work is dropped and the future reports a
  // broken promise.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto result = task.get_future();
    post_blocking([task = std::move(task)]() mutable { task(); });
    return result;
  }

  // A tracked task of bounded length on the blocking pool. `body` takes a
  // std::stop_token or nothing. Once shutdown has begun new tasks are refused
  // (and reported through on_task_failure).
  template <class F>
  void spawn_detached(std::string name, F body) {
    post_detached(std::move(name), as_stoppable(std::move(body)), false);
  }

  // A tracked task on a thread of its own, for loops that live long (terminal
  // readers, watchers).
  template <class F>
  void spawn_detached_thread(std::string name, F body) {
    post_detached(std::move(name), as_stoppable(std::move(body)), true);
  }

  // Tracks a task that lives on the io threads (see TaskToken).
  TaskToken track(std::string name);

  // Detached tasks running or queued now.
  [[nodiscard]] std::size_t running_tasks() const;

  // Fires the stop token, waits up to `deadline` for every detached task to
  // end, then stops the io threads and the pool (work not yet started is
  // dropped). Threads still busy are left to finish on their own, holding
  // nothing of the caller's. A detached task posted while shutdown runs is
  // either waited for like the others or refused, never run afterwards.
  // Called from a detached task or an io handler, it does not wait for its
  // caller (nor name it). Later calls return the first report.
  ShutdownReport shutdown(std::chrono::milliseconds deadline);

 private:
  using StoppableBody = std::move_only_function<void(std::stop_token)>;

  template <class F>
  static StoppableBody as_stoppable(F body) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return StoppableBody(std::move(body));
    } else {
      return StoppableBody([body = std::move(body)](std::stop_token) mutable { body(); });
    }
  }

  void post_blocking(std::move_only_function<void()> work);
  void post_detached(std::string name, StoppableBody body, bool own_thread);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::runtime

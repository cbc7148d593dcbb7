#include "runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"

namespace quaverlin::runtime {

namespace {
constexpr std::chrono::seconds kDestructorDeadline{5};
constexpr std::chrono::milliseconds kWindDown{100};
}

struct TaskToken::Tracker {
  std::mutex mutex;
  std::condition_variable all_done;
  std::map<std::uint64_t, std::string> running;  // by id, which is start order
  std::uint64_t next_id = 1;
  // Set by shutdown under the lock: from then on no detached task is added,
  // so every task is either counted by the shutdown's wait or refused.
  bool closed = false;

  std::uint64_t add(std::string name) {
    std::lock_guard lock(mutex);
    return add_locked(std::move(name));
  }

  // 0 once closed.
  std::uint64_t add_unless_closed(std::string name) {
    std::lock_guard lock(mutex);
    if (closed) return 0;
    return add_locked(std::move(name));
  }

  std::uint64_t add_locked(std::string name) {
    const auto id = next_id++;
    running.emplace(id, std::move(name));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    all_done.notify_all();
  }
};

namespace {

// The detached task the calling thread is running, if any, and the runtime
// whose io thread it is, if any: shutdown called from inside must not wait
// for its own caller.
thread_local const void* current_tracker = nullptr;
thread_local std::uint64_t current_task = 0;
thread_local const void* current_io_runtime = nullptr;

class CurrentTask {
 public:
  CurrentTask(const void* tracker, std::uint64_t id)
      : saved_tracker_(std::exchange(current_tracker, tracker)), saved_task_(std::exchange(current_task, id)) {}
  CurrentTask(const CurrentTask&) = delete;
  CurrentTask& operator=(const CurrentTask&) = delete;
  ~CurrentTask() {
    current_tracker = saved_tracker_;
    current_task = saved_task_;
  }

 private:
  const void* saved_tracker_;
  std::uint64_t saved_task_;
};

}  // namespace

TaskToken::TaskToken(TaskToken&& other) noexcept
    : tracker_(std::move(other.tracker_)), id_(std::exchange(other.id_, 0)) {}

TaskToken& TaskToken::operator=(TaskToken&& other) noexcept {
  if (this != &other) {
    release();
    tracker_ = std::move(other.tracker_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

TaskToken::~TaskToken() { release(); }

void TaskToken::release() {
  if (tracker_) tracker_->remove(id_);
  tracker_.reset();
}

struct Runtime::State {
  explicit State(RuntimeOptions opts)
      : options(std::move(opts)),
        work(boost::asio::make_work_guard(io)),
        pool(std::max<std::size_t>(1, options.blocking_threads)),
        tracker(std::make_shared<TaskToken::Tracker>()) {}

  RuntimeOptions options;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  BlockingPool pool;
  std::shared_ptr<TaskToken::Tracker> tracker;
  std::stop_source stop;

  std::mutex io_mutex;
  std::condition_variable io_ended;
  std::size_t io_running = 0;
  std::vector<std::thread> io_threads;

  std::mutex shutdown_mutex;
  std::optional<ShutdownReport> report;

  void report_failure(std::string_view task, std::string_view what) const {
    if (options.on_task_failure) {
      options.on_task_failure(task, what);
    } else {
      fmt::print(stderr, "task '{}' failed: {}\n", task, what);
    }
  }

  // Runs a task body; an exception ends the task, never the thread.
  void run_guarded(std::string_view task, const std::function<void()>& body) const {
    try {
      body();
    } catch (const std::exception& e) {
      report_failure(task, e.what());
    } catch (...) {
      report_failure(task, "unknown exception");
    }
  }
};

Runtime::Runtime(RuntimeOptions options) : state_(std::make_shared<State>(std::move(options))) {
  const std::size_t threads = std::max<std::size_t>(1, state_->options.io_threads);
  state_->io_running = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    // The thread holds the state: one stuck in a handler at shutdown outlives
    // the Runtime object without touching freed memory.
    state_->io_threads.emplace_back([state = state_] {
      current_io_runtime = state.get();
      bool stopped = false;
      while (!stopped) {
        state->run_guarded("io", [&] {
          state->io.run();
          stopped = true;
        });
      }
      std::lock_guard lock(state->io_mutex);
      --state->io_running;
      state->io_ended.notify_all();
    });
  }
}

Runtime::~Runtime() { shutdown(kDestructorDeadline); }

boost::asio::io_context& Runtime::io() { return state_->io; }
std::stop_token Runtime::stop_token() const { return state_->stop.get_token(); }
bool Runtime::stopping() const { return state_->stop.stop_requested(); }

TaskToken Runtime::track(std::string name) {
  const auto id = state_->tracker->add(std::move(name));
  return TaskToken{state_->tracker, id};
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard lock(state_->tracker->mutex);
  return state_->tracker->running.size();
}

void Runtime::post_blocking(std::move_only_function<void()> work) { state_->pool.post(std::move(work)); }

void Runtime::post_detached(std::string name, StoppableBody body, bool own_thread) {
  // Checked and recorded in one step under the tracker's lock, so a task
  // posted while shutdown runs is either waited for or refused.
  const auto id = state_->tracker->add_unless_closed(name);
  if (id == 0) {
    state_->report_failure(name, "not started: the runtime is shutting down");
    return;
  }
  TaskToken token{state_->tracker, id};
  auto task = [state = state_, name = std::move(name), body = std::move(body), token = std::move(token)]() mutable {
    {
      const CurrentTask current(state->tracker.get(), token.id_);
      state->run_guarded(name, [&] { body(state->stop.get_token()); });
    }
    token.release();
  };
  if (own_thread) {
    std::thread(std::move(task)).detach();
  } else {
    // Once the pool stops the task is dropped, which releases its token.
    state_->pool.post(std::move(task));
  }
}

ShutdownReport Runtime::shutdown(std::chrono::milliseconds deadline) {
  std::lock_guard guard(state_->shutdown_mutex);
  if (state_->report) return *state_->report;
  const auto deadline_at = std::chrono::steady_clock::now() + deadline;
  state_->stop.request_stop();

  ShutdownReport report;
  {
    auto& tracker = *state_->tracker;
    // A task that calls shutdown itself is not waited for, nor named.
    const std::uint64_t caller = current_tracker == &tracker ? current_task : 0;
    std::unique_lock lock(tracker.mutex);
    tracker.closed = true;
    auto others_done = [&] {
      return tracker.running.empty() || (tracker.running.size() == 1 && tracker.running.contains(caller));
    };
    tracker.all_done.wait_until(lock, deadline_at, others_done);
    for (const auto& [id, name] : tracker.running) {
      if (id != caller) report.unfinished.push_back(name);
    }
  }

  state_->work.reset();
  state_->io.stop();
  // Idle threads need a moment to wind down even when the deadline is spent.
  const auto threads_end_by = std::max(deadline_at, std::chrono::steady_clock::now() + kWindDown);
  state_->pool.stop(std::chrono::duration_cast<std::chrono::milliseconds>(threads_end_by - std::chrono::steady_clock::now()));
  // Called from a handler, the calling io thread ends once the handler returns.
  const bool on_io_thread = current_io_runtime == state_.get();
  const std::size_t callers = on_io_thread ? 1 : 0;
  bool io_ended = false;
  {
    std::unique_lock lock(state_->io_mutex);
    io_ended = state_->io_ended.wait_until(lock, threads_end_by, [&] { return state_->io_running <= callers; });
  }
  for (auto& thread : state_->io_threads) {
    if (!thread.joinable()) continue;
    if (io_ended && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  state_->report = report;
  return report;
}

}  // namespace quaverlin::runtime

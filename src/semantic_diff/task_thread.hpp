#pragma once
// A second thread for one job: it runs the tasks handed to it, in
// order, and is joined when the object goes, once every task has run. Where
// no thread can be had, each task runs at once on the caller's thread.

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quaverlin::semantic_diff {

class TaskThread {
 public:
  TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread();

  // The task's result, once it has run. The task itself lives on with its
  // result: what it holds is released on the thread that ran it only when
  // the task lets go of it before it returns.
  template <class Task>
  auto submit(Task task) -> std::future<std::invoke_result_t<Task&>> {
    std::packaged_task<std::invoke_result_t<Task&>()> packaged(std::move(task));
    auto result = packaged.get_future();
    if (!thread_.joinable()) {
      packaged();
      return result;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([typed = std::move(packaged)]() mutable { typed(); });
    }
    wake_.notify_one();
    return result;
  }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs `there` on a thread of its own while `here` runs on this one (both
// here, one after the other, when no thread can be had), for two jobs that
// share nothing they change. A throw on either thread comes out here, once
// both have ended.
template <class Here, class There>
void run_side_by_side(Here&& here, There&& there) {
  std::exception_ptr failed_there;
  std::optional<std::thread> other;
  try {
    other.emplace([&] {
      try {
        there();
      } catch (...) {
        failed_there = std::current_exception();
      }
    });
  } catch (...) {
    there();
  }
  {
    struct Join {
      std::optional<std::thread>& thread;
      ~Join() {
        if (thread) thread->join();
      }
    } join{other};
    here();
  }
  if (failed_there) std::rethrow_exception(failed_there);
}

}  // namespace quaverlin::semantic_diff

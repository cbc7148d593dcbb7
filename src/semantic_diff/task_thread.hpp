#pragma once
// Threads for a diff's side tasks. A few threads are kept for the whole
// process once started (starting a thread costs about what a small diff's
// side task does): a side task goes to a kept thread that is free, and
// only where all of them are busy does it get a thread of its own. Where
// no thread can be had at all, it runs on the caller's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quaverlin::semantic_diff {

// At most this many threads are kept.
inline constexpr unsigned kMostKeptThreads = 16;

struct SideJobRunner;

// One job for a thread other than the caller's: `start` hands it to a kept
// thread that is free (starting one while fewer are kept than the bound),
// or to a thread of its own; `wait` returns once it has ended. The job
// catches what it throws: nothing comes out of the thread that runs it.
class SideJob {
 public:
  SideJob(void (*run)(void*), void* context) : run_(run), context_(context) {}
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  // Waits for the job, if it was started and has not been waited for.
  ~SideJob() { wait(); }

  // False where no thread can take it: the caller runs it itself.
  bool start();
  // The same with a kept thread only (one is started while fewer than the
  // bound are kept): false where every one is busy or none can be started.
  bool start_on_kept();
  void wait();

  struct Worker;

 private:
  friend struct SideJobRunner;

  void (*run_)(void*);
  void* context_;
  Worker* worker_ = nullptr;
  std::optional<std::thread> own_;
};

// Kept threads now running (a look for tests and benchmarks).
unsigned kept_thread_count();

// A second thread for one job: it runs the tasks handed to it, in
// order, and ends when the object goes, once every task has run. It is one
// of the kept threads where one is free. Where no thread can be had, each
// task runs at once on the caller's thread.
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
    if (!started_) {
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
  SideJob job_;
  bool started_ = false;
};

// Runs `there` on another thread (a kept one where one is free) while
// `here` runs on this one (both here, one after the other, when no thread
// can be had), for two jobs that share nothing they change. A throw on
// either thread comes out here, once both have ended.
template <class Here, class There>
void run_side_by_side(Here&& here, There&& there) {
  struct Guarded {
    There& there;
    std::exception_ptr failed;
    static void run(void* self) {
      auto& g = *static_cast<Guarded*>(self);
      try {
        g.there();
      } catch (...) {
        g.failed = std::current_exception();
      }
    }
  } guarded{there, nullptr};
  {
    SideJob job(&Guarded::run, &guarded);
    if (!job.start()) there();
    // The job is waited for however `here` ends.
    here();
  }
  if (guarded.failed) std::rethrow_exception(guarded.failed);
}

// Runs `work` on `count` threads at once, this one among them, the others
// kept ones that are free (on fewer, down to this one alone, where fewer are
// free: only kept threads, started while fewer than the bound are kept), for
// work that shares itself out, such
// as taking the next item not yet taken. Returns once every one has ended;
// the first throw comes out here then.
template <class Work>
void run_on_threads(std::size_t count, Work&& work) {
  struct Guarded {
    Work& work;
    std::mutex mutex;
    std::exception_ptr failed;
    void note(std::exception_ptr e) {
      std::lock_guard lock(mutex);
      if (!failed) failed = std::move(e);
    }
    static void run(void* self) {
      auto& g = *static_cast<Guarded*>(self);
      try {
        g.work();
      } catch (...) {
        g.note(std::current_exception());
      }
    }
  } guarded{work, {}, nullptr};
  {
    // A deque, as a job stays where it was made.
    std::deque<SideJob> others;
    for (std::size_t t = 1; t < count; ++t) {
      try {
        if (!others.emplace_back(&Guarded::run, &guarded).start_on_kept()) {
          others.pop_back();
          break;
        }
      } catch (...) {
        break;  // no room for one more: fewer do it
      }
    }
    Guarded::run(&guarded);
  }
  if (guarded.failed) std::rethrow_exception(guarded.failed);
}

}  // namespace quaverlin::semantic_diff

#include "semantic_diff/task_thread.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <semaphore>
#include <vector>

namespace quaverlin::semantic_diff {

struct SideJob::Worker {
  std::binary_semaphore wake{0};
  std::binary_semaphore finished{0};
  // Set before `wake` is released: the job to run, or none to end.
  SideJob* job = nullptr;
  std::thread thread;
};

namespace {

using Worker = SideJob::Worker;

// The kept threads. Each one is free or taken by one job at a time; the
// job's waiter gives it back. At exit, once every one is free again, they
// end and are joined.
class KeptThreads {
 public:
  static KeptThreads& shared() {
    static KeptThreads pool;
    return pool;
  }

  // A job may reach OpenSSL (through the git library, say), which keeps
  // state per thread. Its own clean-up at exit frees that state only for
  // threads that have ended, so it is set up before the pool: clean-ups at
  // exit run in the reverse order, and the kept threads are joined first.
  KeptThreads() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

  ~KeptThreads() {
    std::unique_lock lock(mutex_);
    all_free_.wait(lock, [this] { return free_.size() == all_.size(); });
    stopping_ = true;
    lock.unlock();
    for (auto& w : all_) {
      w->job = nullptr;
      w->wake.release();
    }
    for (auto& w : all_) w->thread.join();
  }

  // A free thread, else a new one while fewer than the bound are kept;
  // none where every one is busy or no thread can be had.
  Worker* take() {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    if (!free_.empty()) {
      Worker* w = free_.back();
      free_.pop_back();
      return w;
    }
    if (all_.size() >= kMostKeptThreads) return nullptr;
    try {
      auto w = std::make_unique<Worker>();
      w->thread = std::thread([raw = w.get()] { serve(*raw); });
      all_.push_back(std::move(w));
      // Room for every one kept, so that giving one back cannot fail.
      free_.reserve(kMostKeptThreads);
      return all_.back().get();
    } catch (...) {
      return nullptr;
    }
  }

  void give_back(Worker& w) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(&w);
    }
    all_free_.notify_all();
  }

  unsigned count() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(all_.size());
  }

 private:
  static void serve(Worker& w);

  std::mutex mutex_;
  std::condition_variable all_free_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> free_;
  bool stopping_ = false;
};

}  // namespace

// Kept apart from the class so that it can reach the job's own members.
struct SideJobRunner {
  static void run(SideJob& job) { job.run_(job.context_); }
};

// A kept thread waiting for its next job, and a caller waiting for a job to
// end, sleep at once (the semaphore looks a few times first): looking on
// for long, giving the processor up between looks, took cores from the
// workers of a busy machine, this diff's own among them.
void KeptThreads::serve(Worker& w) {
  for (;;) {
    w.wake.acquire();
    SideJob* job = w.job;
    if (!job) return;
    SideJobRunner::run(*job);
    // From here the job may be gone.
    w.finished.release();
  }
}

bool SideJob::start_on_kept() {
  Worker* w = KeptThreads::shared().take();
  if (!w) return false;
  worker_ = w;
  w->job = this;
  w->wake.release();
  return true;
}

bool SideJob::start() {
  if (start_on_kept()) return true;
  try {
    own_.emplace(run_, context_);
    return true;
  } catch (...) {
    // No thread to be had: the caller runs it.
    return false;
  }
}

void SideJob::wait() {
  if (worker_) {
    worker_->finished.acquire();
    KeptThreads::shared().give_back(*worker_);
    worker_ = nullptr;
  }
  if (own_) {
    own_->join();
    own_.reset();
  }
}

unsigned kept_thread_count() { return KeptThreads::shared().count(); }

TaskThread::TaskThread()
    : job_([](void* self) { static_cast<TaskThread*>(self)->run(); }, this), started_(job_.start()) {}

TaskThread::~TaskThread() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  job_.wait();
}

void TaskThread::run() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace quaverlin::semantic_diff

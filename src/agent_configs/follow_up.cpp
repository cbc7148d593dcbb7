#include "agent_configs/follow_up.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "logging/logger.hpp"

namespace quaverlin::agent_configs {

namespace {

struct Queues {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> pending;  // a key exists while draining
};

Queues& queues() {
  static Queues instance;
  return instance;
}

void drain(const std::string& agent_type) {
  auto& q = queues();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(q.mutex);
      auto found = q.pending.find(agent_type);
      if (found->second.empty()) {
        q.pending.erase(found);
        q.idle.notify_all();
        return;
      }
      work = std::move(found->second.front());
      found->second.pop_front();
    }
    // The work logs its own failures; anything thrown past it must not stop
    // the queue, or later work of this agent type would never run.
    try {
      work();
    } catch (const std::exception& error) {
      logging::logger("quaverlin_lib::commands::agent_configs")->warn("Agent configuration follow-up failed: {}", error.what());
    } catch (...) {
      logging::logger("quaverlin_lib::commands::agent_configs")->warn("Agent configuration follow-up failed");
    }
  }
}

}  // namespace

void post_follow_up(runtime::Runtime& runtime, const std::string& agent_type, std::function<void()> work) {
  if (runtime.stopping()) return;
  auto& q = queues();
  {
    std::lock_guard lock(q.mutex);
    auto [slot, fresh] = q.pending.try_emplace(agent_type);
    slot->second.push_back(std::move(work));
    if (!fresh) return;  // the running drain takes it
  }
  runtime.spawn_detached_thread("agent configuration follow-up: " + agent_type,
                                [agent_type] { drain(agent_type); });
}

void wait_for_follow_ups() {
  auto& q = queues();
  std::unique_lock lock(q.mutex);
  q.idle.wait(lock, [&] { return q.pending.empty(); });
}

}  // namespace quaverlin::agent_configs

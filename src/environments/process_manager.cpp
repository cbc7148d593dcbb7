#include "environments/process_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/process_tag.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::environments {

using error::AppError;
using Key = std::pair<std::string, std::string>;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::process"); }
constexpr auto drain_after_exit = std::chrono::milliseconds(500);
}  // namespace

struct ProcessManager::Process {
  std::string session_id;
  std::string command_name;
  std::uint64_t generation = 0;
  std::optional<platform::ChildProcess> child;
  pid_t pgid = 0;
  // Carried by the command and every descendant, also those that left its group.
  std::string tag;
  std::unique_ptr<RotatingLog> log;
  std::atomic<bool> stopped{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

struct ProcessManager::Shared {
  ProcessManagerOptions options;
  mutable std::mutex mutex;  // processes
  std::map<Key, std::shared_ptr<Process>> processes;
  std::uint64_t next_generation = 1;

  mutable std::mutex logs_mutex;
  std::map<std::string, std::deque<LogLine>> logs;

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::deque<std::pair<std::string, LogLine>> events;
  bool closing = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread forwarder;

  // Process threads still running; the manager waits for them at its end.
  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  std::size_t live_threads = 0;

  void buffer_lines(const std::string& session_id, std::vector<LogLine>& lines) {
    {
      std::lock_guard lock(logs_mutex);
      if (auto it = logs.find(session_id); it != logs.end()) {
        for (const auto& line : lines) {
          it->second.push_back(line);
          if (it->second.size() > options.max_log_lines) it->second.pop_front();
        }
      }
    }
    if (!options.on_line) return;
    std::lock_guard lock(events_mutex);
    for (auto& line : lines) {
      if (events.size() >= options.event_queue_limit) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      events.emplace_back(session_id, std::move(line));
    }
    events_cv.notify_one();
  }

  // Takes what is queued in one go and hands it on outside the lock, in order.
  void forward() {
    std::unique_lock lock(events_mutex);
    std::deque<std::pair<std::string, LogLine>> taken;
    for (;;) {
      events_cv.wait(lock, [&] { return closing || !events.empty(); });
      if (events.empty()) return;
      taken.swap(events);
      lock.unlock();
      for (auto& [session_id, line] : taken) options.on_line(session_id, line);
      taken.clear();
      lock.lock();
    }
  }
};

// Cuts a stream's bytes into lines: at line feeds (one carriage return before
// it dropped), and every max_line_bytes within a longer line.
class LineSplitter {
 public:
  LineSplitter(std::string stream, std::size_t max_bytes) : stream_(std::move(stream)), max_(max_bytes) {}

  // The lines of one read share the instant they were read at.
  void feed(std::string_view bytes, const std::string& command, std::vector<LogLine>& out) {
    pending_.append(bytes);
    stamp_.clear();
    std::size_t start = 0;
    for (;;) {
      auto nl = pending_.find('\n', start);
      if (nl == std::string::npos) {
        while (pending_.size() - start >= max_) {
          emit(std::string_view(pending_).substr(start, max_), command, out);
          start += max_;
        }
        break;
      }
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (line.size() > max_) {
        emit(line.substr(0, max_), command, out);
        line.remove_prefix(max_);
      }
      emit(line, command, out);
      start = nl + 1;
    }
    pending_.erase(0, start);
  }

  void finish(const std::string& command, std::vector<LogLine>& out) {
    stamp_.clear();
    if (!pending_.empty()) emit(pending_, command, out);
    pending_.clear();
  }

 private:
  void emit(std::string_view line, const std::string& command, std::vector<LogLine>& out) {
    if (stamp_.empty()) stamp_ = time::now_rfc3339();
    out.push_back(LogLine{stamp_, stream_, command, text::lossy_utf8(line)});
  }
  std::string stream_;
  std::string stamp_;
  std::size_t max_;
  std::string pending_;
};

ProcessManager::ProcessManager(ProcessManagerOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  if (shared_->options.on_line) shared_->forwarder = std::thread([s = shared_] { s->forward(); });
}

ProcessManager::~ProcessManager() {
  stop_all(std::chrono::milliseconds(2000));
  {
    std::lock_guard lock(shared_->events_mutex);
    shared_->closing = true;
  }
  shared_->events_cv.notify_all();
  if (shared_->forwarder.joinable()) shared_->forwarder.join();
  std::unique_lock lock(shared_->threads_mutex);
  shared_->threads_cv.wait(lock, [&] { return shared_->live_threads == 0; });
}

Result<void> ProcessManager::start(ManagedCommand command) {
  Key key{command.session_id, command.command_name};
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->processes.contains(key)) {
      return std::unexpected(AppError::invalid_operation(
          fmt::format("Command '{}' is already running in this session", command.command_name)));
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(command.log_dir, ec);
  if (ec) return std::unexpected(AppError::io(fmt::format("Failed to create {}: {}", command.log_dir.string(), ec.message())));
  auto log_file = RotatingLog::open(command.log_dir / command_log_file_name(command.command_name), shared_->options.log_file_cap);
  if (!log_file) return std::unexpected(log_file.error());

  {
    // The session's buffer exists from its first command on.
    std::lock_guard lock(shared_->logs_mutex);
    shared_->logs.try_emplace(command.session_id);
  }
  command.spec.own_process_group = true;
  const std::string tag = platform::next_process_tag();
  command.spec.env[platform::kProcessTagVariable] = tag;
  auto child = platform::ChildProcess::spawn(command.spec, {.in = platform::Stdio::null(),
                                                            .out = platform::Stdio::pipe(),
                                                            .err = platform::Stdio::pipe()});
  if (!child) return std::unexpected(child.error());
  auto process = std::make_shared<Process>();
  process->session_id = command.session_id;
  process->command_name = command.command_name;
  process->pgid = child->pid();
  process->tag = tag;
  process->log = std::move(*log_file);
  process->child.emplace(std::move(*child));
  if (auto watched = platform::ExitWatchdog::instance().watch(platform::WatchTarget::process_group, process->pgid); !watched) {
    log()->warn("Command '{}' is not watched for the application's exit: {}", command.command_name,
                watched.error().display());
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->processes.contains(key)) {
      [[maybe_unused]] auto ended = process->child->terminate(std::chrono::milliseconds(0));
      platform::ExitWatchdog::instance().forget(platform::WatchTarget::process_group, process->pgid);
      return std::unexpected(AppError::invalid_operation(
          fmt::format("Command '{}' is already running in this session", command.command_name)));
    }
    process->generation = shared_->next_generation++;
    shared_->processes[key] = process;
  }
  {
    std::lock_guard lock(shared_->threads_mutex);
    ++shared_->live_threads;
  }
  std::thread([shared = shared_, process] {
    run_process(shared, process);
    std::lock_guard lock(shared->threads_mutex);
    --shared->live_threads;
    shared->threads_cv.notify_all();
  }).detach();
  return {};
}

void ProcessManager::run_process(const std::shared_ptr<Shared>& shared_, const std::shared_ptr<Process>& process) {
  auto& child = *process->child;
  int out_fd = child.stdout_pipe().get();
  int err_fd = child.stderr_pipe().get();
  const int exit_fd = child.exit_fd();
  LineSplitter out_lines("stdout", shared_->options.max_line_bytes);
  LineSplitter err_lines("stderr", shared_->options.max_line_bytes);
  std::vector<char> buffer(64 * 1024);
  bool exited = false;
  auto drain_deadline = std::chrono::steady_clock::time_point::max();

  auto deliver = [&](std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    std::string text;
    for (const auto& line : lines) line.append_file_line(text);
    if (auto written = process->log->write(text); !written) {
      log()->warn("Failed to write to log file: {}", written.error().text());
    }
    shared_->buffer_lines(process->session_id, lines);
    lines.clear();
  };

  std::vector<LogLine> lines;
  while (out_fd >= 0 || err_fd >= 0 || !exited) {
    pollfd fds[3];
    int n = 0;
    int out_index = -1;
    int err_index = -1;
    int exit_index = -1;
    if (out_fd >= 0) {
      out_index = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_index = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (!exited && exit_fd >= 0) {
      exit_index = n;
      fds[n++] = {exit_fd, POLLIN, 0};
    }
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (exit_fd < 0) {
      timeout = 100;  // no exit descriptor: look now and then
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (!exited && (exit_index >= 0 ? (fds[exit_index].revents != 0) : child.has_exited())) {
      exited = true;
      // The command's leader has ended: what it left running ends with it,
      // in its group or out of it (a daemon holding its output open too).
      child.signal(SIGKILL);
      platform::signal_tagged_processes(process->tag.c_str(), SIGKILL);
      drain_deadline = std::chrono::steady_clock::now() + drain_after_exit;
    }
    for (auto [index, fd, splitter] : {std::tuple{out_index, &out_fd, &out_lines}, std::tuple{err_index, &err_fd, &err_lines}}) {
      if (index < 0 || fds[index].revents == 0) continue;
      ssize_t got = ::read(*fd, buffer.data(), buffer.size());
      if (got > 0) {
        splitter->feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), process->command_name, lines);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        splitter->finish(process->command_name, lines);
        *fd = -1;
      }
    }
    deliver(lines);
  }
  out_lines.finish(process->command_name, lines);
  err_lines.finish(process->command_name, lines);
  deliver(lines);

  child.signal(SIGKILL);
  // Reached without the leader's exit seen (the wait for it failed): what
  // carries the command's tag ends here instead.
  if (!exited) platform::signal_tagged_processes(process->tag.c_str(), SIGKILL);
  auto status = child.wait();
  platform::ExitWatchdog::instance().forget(platform::WatchTarget::process_group, process->pgid);
  const bool stopped = process->stopped.load();
  log()->info("Process {} for session {} exited: {}", process->command_name, process->session_id,
              status ? status->describe() : status.error().display());
  if (status && !status->success() && !stopped) {
    std::string code = status->code ? std::to_string(*status->code) : "signal";
    std::vector<LogLine> exit_line{LogLine{time::now_rfc3339(), "exit", process->command_name,
                                           fmt::format("Process '{}' exited with code {}", process->command_name, code)}};
    shared_->buffer_lines(process->session_id, exit_line);
  }

  bool announce = false;
  {
    std::lock_guard lock(shared_->mutex);
    Key key{process->session_id, process->command_name};
    if (auto it = shared_->processes.find(key); it != shared_->processes.end() && it->second == process) {
      shared_->processes.erase(it);
    }
    if (!stopped) {
      announce = true;
      for (const auto& [k, p] : shared_->processes) {
        if (k.first == process->session_id) announce = false;
      }
    }
  }
  {
    std::lock_guard lock(process->done_mutex);
    process->done = true;
  }
  process->done_cv.notify_all();
  if (announce && shared_->options.on_session_exited) shared_->options.on_session_exited(process->session_id);
}

void ProcessManager::stop(const std::string& session_id, const std::string& command_name,
                          std::chrono::milliseconds grace) {
  stop_commands(session_id, {command_name}, grace);
}

void ProcessManager::stop_commands(const std::string& session_id, const std::vector<std::string>& command_names,
                                   std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Process>> stopping;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& name : command_names) {
      auto it = shared_->processes.find({session_id, name});
      if (it == shared_->processes.end()) continue;
      stopping.push_back(it->second);
      shared_->processes.erase(it);
    }
  }
  // Every command gets SIGTERM at once, so the grace runs once for all of
  // them rather than once per command.
  for (const auto& process : stopping) {
    process->stopped = true;
    process->child->signal(SIGTERM);
    platform::signal_tagged_processes(process->tag.c_str(), SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& process : stopping) {
    std::unique_lock lock(process->done_mutex);
    if (!process->done_cv.wait_until(lock, deadline, [&] { return process->done; })) {
      process->child->signal(SIGKILL);
      process->done_cv.wait(lock, [&] { return process->done; });
    }
  }
}

void ProcessManager::stop_session(const std::string& session_id, std::chrono::milliseconds grace) {
  stop_commands(session_id, running_commands(session_id), grace);
}

void ProcessManager::stop_all(std::chrono::milliseconds grace) {
  std::map<std::string, std::vector<std::string>> sessions;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, process] : shared_->processes) sessions[key.first].push_back(key.second);
  }
  // Every group gets SIGTERM at once, so the grace runs once for all.
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, process] : shared_->processes) {
      process->stopped = true;
      process->child->signal(SIGTERM);
      platform::signal_tagged_processes(process->tag.c_str(), SIGTERM);
    }
  }
  for (const auto& [session_id, names] : sessions) stop_commands(session_id, names, grace);
  // Commands that ended by themselves leave threads to collect.
}

bool ProcessManager::is_running(const std::string& session_id, const std::string& command_name) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->processes.contains({session_id, command_name});
}

std::vector<std::string> ProcessManager::running_commands(const std::string& session_id) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [key, process] : shared_->processes) {
    if (key.first == session_id) out.push_back(key.second);
  }
  return out;
}

pid_t ProcessManager::process_group(const std::string& session_id, const std::string& command_name) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->processes.find({session_id, command_name});
  return it == shared_->processes.end() ? 0 : it->second->pgid;
}

void ProcessManager::append_log(const std::string& session_id, LogLine line) {
  std::lock_guard lock(shared_->logs_mutex);
  auto& list = shared_->logs[session_id];
  list.push_back(std::move(line));
  if (list.size() > shared_->options.max_log_lines) list.pop_front();
}

void ProcessManager::clear_logs(const std::string& session_id) {
  std::lock_guard lock(shared_->logs_mutex);
  if (auto it = shared_->logs.find(session_id); it != shared_->logs.end()) it->second.clear();
}

std::vector<LogLine> ProcessManager::get_logs(const std::string& session_id) const {
  std::lock_guard lock(shared_->logs_mutex);
  auto it = shared_->logs.find(session_id);
  if (it == shared_->logs.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::uint64_t ProcessManager::dropped_events() const { return shared_->dropped.load(); }

}  // namespace quaverlin::environments

#include "environments/process_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "files/folders_without_links.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/process_children.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tag.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::environments {

using error::AppError;
using Key = std::pair<std::string, std::string>;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::process"); }
constexpr auto drain_after_exit = std::chrono::milliseconds(500);
// Room for "[<timestamp>] [<stream>] " before a line.
constexpr std::size_t kPrefixRoom = 48;
AppError shutting_down() { return AppError::invalid_operation("The application is shutting down"); }

// The command's log file at `path`, in its folder. Below a root, the folder
// is opened from the root on, each folder made where missing and none
// followed through a link, as the file is opened: a link put at one of them
// since the caller looked (the worktree is the agents' to write) leads no
// line of the log outside.
Result<std::unique_ptr<RotatingLog>> open_command_log(const ManagedCommand& command, const std::filesystem::path& path,
                                                      std::uint64_t cap) {
  if (command.log_root.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(command.log_dir, ec);
    if (ec) {
      return std::unexpected(
          AppError::io(fmt::format("Failed to create {}: {}", command.log_dir.string(), ec.message())));
    }
    return RotatingLog::open(path, cap);
  }
  auto relative = command.log_dir.lexically_relative(command.log_root);
  if (relative.empty() || *relative.begin() == "..") {
    return std::unexpected(AppError::invalid_operation(fmt::format(
        "The log folder {} is not inside {}", command.log_dir.string(), command.log_root.string())));
  }
  if (relative == ".") relative.clear();
  auto folder = files::open_folders_without_links(command.log_root, relative);
  if (!folder) return std::unexpected(folder.error());
  return RotatingLog::open_in(std::move(*folder), path, cap);
}
}  // namespace

namespace {

// The lines of one stream that one read gave, in the form the log file
// holds them ("[<timestamp>] [<stream>] <line>\n" each, the texts already
// valid UTF-8), cut at `ends`. One object per read rather than one per line,
// and the file's form is the only copy of the bytes, so that a chatty
// command costs one copy of its output and no allocation per line.
struct LineBatch {
  std::string session_id;
  std::string timestamp;
  std::string stream;
  std::string command_name;
  std::string text;
  // "[<timestamp>] [<stream>] ", before each line.
  std::string prefix;
  std::vector<std::size_t> ends;

  [[nodiscard]] std::size_t size() const { return ends.size(); }
  [[nodiscard]] std::string_view line(std::size_t i) const {
    const std::size_t begin = (i == 0 ? 0 : ends[i - 1]) + prefix.size();
    return std::string_view(text).substr(begin, ends[i] - 1 - begin);
  }
  // Stamps an empty batch with the instant its lines were read.
  void stamp(std::string instant) {
    timestamp = std::move(instant);
    prefix.assign("[").append(timestamp).append("] [").append(stream).append("] ");
  }
  // A line of the stamped batch, valid UTF-8.
  void append(std::string_view line_text) {
    text.append(prefix).append(line_text).push_back('\n');
    ends.push_back(text.size());
  }
  // Line `i` into `out`, reusing what its strings hold.
  void fill(std::size_t i, LogLine& out) const {
    out.timestamp.assign(timestamp);
    out.stream.assign(stream);
    out.command_name.assign(command_name);
    out.line.assign(line(i));
  }
  // The last `n` lines dropped: only the first `n` stay.
  void keep_first(std::size_t n) {
    if (n >= ends.size()) return;
    text.resize(n == 0 ? 0 : ends[n - 1]);
    ends.resize(n);
  }
};

}  // namespace

struct ProcessManager::Process {
  std::string session_id;
  std::string command_name;
  // The file its output goes to, its own while it is listed.
  std::filesystem::path log_path;
  std::uint64_t generation = 0;
  std::optional<platform::ChildProcess> child;
  pid_t pgid = 0;
  // Carried by the command and every descendant, also those that left its group.
  std::string tag;
  // Readable once a stop has sent the group SIGTERM: the reader then looks
  // for the descendants that left the group, while the stop does its own work.
  platform::UniqueFd stop_requested;
  // The leader's main thread's list of children, kept open while this
  // program adopts orphans (read at a stop, see children_at_stop).
  platform::UniqueFd leader_children;
  std::unique_ptr<RotatingLog> log;
  std::unique_ptr<Reading> reading;
  std::atomic<bool> stopped{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // `done` for a look without the lock.
  std::atomic<bool> ended{false};
  // The reader thread is done with the process (under done_mutex).
  bool reader_left = false;
  // The stop was over before the reader thread left, and left the closing
  // of the records to it (under done_mutex).
  bool close_on_leave = false;
  // The leader's children as a stop read them before its SIGTERM, and when
  // (start_time_clock_now), for the reader thread to claim (under done_mutex).
  std::vector<pid_t> children_at_stop;
  std::uint64_t children_listed_at = 0;
  // Whether the exit watchdog was told to forget the group.
  std::atomic<bool> watch_forgotten{false};
  // The sessions using this instance (under Shared::mutex).
  std::set<std::string> users;

  // The watchdog forgets the group, once, whichever thread gets here first.
  // Called after the group's SIGKILL and before the leader's reap: until the
  // reap the leader holds the group's id, so the id cannot have gone to
  // another group (which the watchdog would kill at the application's end,
  // or whose own watch a late forget would drop).
  // The ended command's log file, pipes, process handle and stop
  // descriptor, closed by whoever is last done with them of its stop and
  // its reader thread, never while the reader may still poll them.
  void close_records() {
    log.reset();
    child.reset();
    stop_requested.reset();
    leader_children.reset();
  }

  void forget_watch() {
    if (!watch_forgotten.exchange(true)) {
      platform::ExitWatchdog::instance().forget(platform::WatchTarget::process_group, pgid);
    }
  }
};

struct ProcessManager::Shared {
  ProcessManagerOptions options;
  mutable std::mutex mutex;  // processes, opening_logs
  std::map<Key, std::shared_ptr<Process>> processes;
  // The log files of the starts between their name's choice and their listing.
  std::set<std::filesystem::path> opening_logs;
  std::uint64_t next_generation = 1;
  // Set as stop_all begins, under mutex: a start that would list its
  // command later is refused.
  std::atomic<bool> closed{false};

  mutable std::mutex logs_mutex;
  std::map<std::string, std::deque<LogLine>> logs;

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::deque<LineBatch> events;
  std::size_t queued_lines = 0;
  bool closing = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread forwarder;

  // Process threads still running; the manager waits for them at its end.
  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  std::size_t live_threads = 0;

  // The newest lines of a batch into the session's buffer (those it would
  // drop again at once are never copied into it), then the batch to the
  // line events, as much of it as the queue takes.
  void buffer_lines(LineBatch batch) {
    if (batch.size() == 0) return;
    {
      std::lock_guard lock(logs_mutex);
      if (auto it = logs.find(batch.session_id); it != logs.end()) {
        auto& buffer = it->second;
        const std::size_t kept = std::min(batch.size(), options.max_log_lines);
        // The line that leaves the buffer carries the next one in, its
        // strings' room reused.
        for (std::size_t i = batch.size() - kept; i < batch.size(); ++i) {
          LogLine line;
          if (!buffer.empty() && buffer.size() >= options.max_log_lines) {
            line = std::move(buffer.front());
            buffer.pop_front();
          }
          batch.fill(i, line);
          buffer.push_back(std::move(line));
        }
      }
    }
    if (!options.on_line) return;
    std::lock_guard lock(events_mutex);
    const std::size_t room = options.event_queue_limit - std::min(queued_lines, options.event_queue_limit);
    if (batch.size() > room) {
      dropped.fetch_add(batch.size() - room, std::memory_order_relaxed);
      batch.keep_first(room);
    }
    if (batch.size() == 0) return;
    queued_lines += batch.size();
    events.push_back(std::move(batch));
    events_cv.notify_one();
  }

  void buffer_line(const std::string& session_id, const LogLine& line) {
    LineBatch batch{.session_id = session_id, .stream = line.stream, .command_name = line.command_name};
    batch.stamp(line.timestamp);
    batch.append(line.line);
    buffer_lines(std::move(batch));
  }

  // Takes what is queued in one go and hands it on outside the lock, in
  // order, through one line object whose strings are reused.
  void forward() {
    std::unique_lock lock(events_mutex);
    std::deque<LineBatch> taken;
    LogLine line;
    for (;;) {
      events_cv.wait(lock, [&] { return closing || !events.empty(); });
      if (events.empty()) return;
      taken.swap(events);
      queued_lines = 0;
      lock.unlock();
      for (const auto& batch : taken) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          batch.fill(i, line);
          options.on_line(batch.session_id, line);
        }
      }
      taken.clear();
      lock.lock();
    }
  }
};

// Whether no byte has its high bit set, eight at a time.
bool is_ascii(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    seen |= word;
  }
  for (; at < bytes.size(); ++at) seen |= static_cast<unsigned char>(bytes[at]);
  return (seen & high_bits) == 0;
}

// Cuts a stream's bytes into lines: at line feeds (one carriage return before
// it dropped), and into pieces of at most max_line_bytes within a longer
// line, each cut at the start of a character.
class LineSplitter {
 public:
  LineSplitter(std::string stream, std::size_t max_bytes) : stream_(std::move(stream)), max_(max_bytes) {}

  // The lines of one read share the instant they were read at. Only the
  // bytes past the last line feed are kept for the next read.
  void feed(std::string_view bytes, LineBatch& out) {
    if (!pending_.empty()) {
      pending_.append(bytes);
      const std::string taken = std::move(pending_);
      pending_.clear();
      cut(taken, out);
      return;
    }
    cut(bytes, out);
  }

  void finish(LineBatch& out) {
    ascii_ = false;
    if (!pending_.empty()) emit(pending_, out);
    pending_.clear();
  }

  // An empty batch of this stream's lines.
  void start(LineBatch& out, const std::string& session_id, const std::string& command) const {
    out.session_id = session_id;
    out.stream = stream_;
    out.command_name = command;
    out.timestamp.clear();
    out.prefix.clear();
    out.text.clear();
    out.ends.clear();
  }

 private:
  void cut(std::string_view bytes, LineBatch& out) {
    // Plain ASCII (most output) needs no look at each line's characters.
    ascii_ = is_ascii(bytes);
    // Room for the lines and their prefixes at once, rather than growing
    // through several copies.
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    out.text.reserve(out.text.size() + bytes.size() + lines * (kPrefixRoom + 1));
    out.ends.reserve(out.ends.size() + lines);
    std::size_t start = 0;
    for (;;) {
      auto nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) {
        // Only once a byte past the limit is there: it tells whether the
        // cut splits a character.
        while (bytes.size() - start > max_) {
          const std::size_t piece = text::utf8_piece_size(bytes.substr(start), max_);
          emit(bytes.substr(start, piece), out);
          start += piece;
        }
        break;
      }
      std::string_view line = bytes.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (line.size() > max_) {
        const std::size_t piece = text::utf8_piece_size(line, max_);
        emit(line.substr(0, piece), out);
        line.remove_prefix(piece);
      }
      emit(line, out);
      start = nl + 1;
    }
    pending_.assign(bytes.substr(start));
  }

  void emit(std::string_view line, LineBatch& out) {
    if (out.timestamp.empty()) out.stamp(time::now_rfc3339());
    if (ascii_ || text::is_valid_utf8(line)) {
      out.append(line);
    } else {
      out.append(text::lossy_utf8(line));
    }
  }

  std::string stream_;
  std::size_t max_;
  std::string pending_;
  bool ascii_ = false;
};

// A command's output as it is read, and the end after its leader's exit, in
// rounds under one lock: the command's reader thread takes them as output
// comes, waiting for it without the lock; a stop waiting for the end takes
// the rounds over from it, so that the leader's end and its last output
// wake the stop itself and its answer does not wait for the reader thread
// to be scheduled again on a busy machine.
struct ProcessManager::Reading {
  Reading(platform::ChildProcess& child, int stop, std::size_t max_line_bytes)
      : out_fd(child.stdout_pipe().get()),
        err_fd(child.stderr_pipe().get()),
        exit_fd(child.exit_fd()),
        stop_fd(stop),
        out_lines("stdout", max_line_bytes),
        err_lines("stderr", max_line_bytes),
        buffer(64 * 1024) {}

  // The batch into the file as it stands, then to the buffer and the
  // events; the batch starts empty again.
  void deliver(Shared& shared, const Process& process, LineBatch& batch, const LineSplitter& splitter) const {
    if (batch.size() == 0) return;
    if (auto written = process.log->write(batch.text); !written) {
      log()->warn("Failed to write to log file: {}", written.error().text());
    }
    shared.buffer_lines(std::move(batch));
    splitter.start(batch, process.session_id, process.command_name);
  }

  // All below, until the end is taken up: from then on only the one that
  // took it up writes them, and the reader thread reads them once it is done;
  // left_the_group alone may still grow after that, always under the lock,
  // by the reader's look at the stop's SIGTERM and by the end's own look.
  std::mutex mutex;
  int out_fd;
  int err_fd;
  const int exit_fd;
  const int stop_fd;
  bool stop_seen = false;
  bool exited = false;
  // The end has been taken up (by the reader or by a stop): nothing more is read.
  bool finished = false;
  // A stop waiting for the end reads the rest and ends the reading itself:
  // the reader thread reads no more from then on.
  bool taken_over = false;
  // The stop's last round read the end of the output while the leader's
  // end was not told yet.
  bool output_ended = false;
  LineSplitter out_lines;
  LineSplitter err_lines;
  LineBatch out_batch;
  LineBatch err_batch;
  std::vector<char> buffer;
  // Processes that left the group and were signalled through the tag: this
  // program reaps those that end as its children.
  int left_the_group = 0;
  // Set by the end, for the reader thread to tell once it is done: how the
  // leader ended, and whether every command of the session ended by itself.
  std::string exit_description;
  bool announce = false;
  std::chrono::steady_clock::time_point drain_deadline = std::chrono::steady_clock::time_point::max();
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
  std::filesystem::path log_path = command.log_dir / command_log_file_name(command.command_name);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed.load()) return std::unexpected(shutting_down());
    if (shared_->processes.contains(key)) {
      return std::unexpected(AppError::invalid_operation(
          fmt::format("Command '{}' is already running in this session", command.command_name)));
    }
    // Two names may slug alike ("Web", "web"): opened in turn, one file would
    // be truncated under the other, both writing over each other's lines.
    const auto taken = [&](const std::filesystem::path& path) {
      if (shared_->opening_logs.contains(path)) return true;
      return std::any_of(shared_->processes.begin(), shared_->processes.end(),
                         [&](const auto& entry) { return entry.second->log_path == path; });
    };
    if (taken(log_path)) log_path = command.log_dir / distinct_command_log_file_name(command.command_name);
    shared_->opening_logs.insert(log_path);
  }
  // Given back as the start leaves: listed by then, or failed.
  struct Opening {
    Shared& shared;
    const std::filesystem::path& path;
    ~Opening() {
      std::lock_guard lock(shared.mutex);
      shared.opening_logs.erase(path);
    }
  } const opening{*shared_, log_path};
  auto log_file = open_command_log(command, log_path, shared_->options.log_file_cap);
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
  process->log_path = log_path;
  process->pgid = child->pid();
  process->tag = tag;
  process->stop_requested.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (platform::adopts_orphans()) {
    // Opened while the leader is this program's unreaped child, so that the
    // list is its own.
    const std::string children = fmt::format("/proc/{0}/task/{0}/children", process->pgid);
    process->leader_children.reset(::open(children.c_str(), O_RDONLY | O_CLOEXEC));
  }
  process->log = std::move(*log_file);
  process->child.emplace(std::move(*child));
  process->reading = std::make_unique<Reading>(*process->child, process->stop_requested.get(),
                                               shared_->options.max_line_bytes);
  process->reading->out_lines.start(process->reading->out_batch, process->session_id, process->command_name);
  process->reading->err_lines.start(process->reading->err_batch, process->session_id, process->command_name);
  if (auto watched = platform::ExitWatchdog::instance().watch(platform::WatchTarget::process_group, process->pgid); !watched) {
    log()->warn("Command '{}' is not watched for the application's exit: {}", command.command_name,
                watched.error().display());
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Missed by a stop_all that has begun since the first check: ended here.
    const bool closed = shared_->closed.load();
    if (closed || shared_->processes.contains(key)) {
      // Forgotten before the reap, as at any command's end (forget_watch).
      process->child->signal(SIGKILL);
      process->forget_watch();
      [[maybe_unused]] auto ended = process->child->wait();
      if (closed) return std::unexpected(shutting_down());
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
  try {
    std::thread([shared = shared_, process] {
      run_process(shared, process);
      std::lock_guard lock(shared->threads_mutex);
      --shared->live_threads;
      shared->threads_cv.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No reader: nothing would ever end the reading, and a stop or the
    // manager's end would wait for it for ever. The command is undone.
    {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->processes.find(key); it != shared_->processes.end() && it->second == process) {
        shared_->processes.erase(it);
      }
    }
    {
      std::lock_guard lock(shared_->threads_mutex);
      --shared_->live_threads;
    }
    shared_->threads_cv.notify_all();
    process->child->signal(SIGKILL);
    platform::signal_tagged_descendants(process->tag.c_str(), process->pgid, SIGKILL);
    process->forget_watch();
    [[maybe_unused]] auto ended = process->child->wait();
    return std::unexpected(AppError::io(
        fmt::format("Failed to start the reader of command '{}': {}", command.command_name, error.what())));
  }
  return {};
}

void ProcessManager::run_process(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Process>& process) {
  auto& reading = *process->reading;
  std::unique_lock lock(reading.mutex);
  while (read_round(*shared, *process, lock, Reader::thread)) {
  }
  // A stop that took the reading over ends it itself.
  if (!reading.taken_over) end_reading(shared, *process, lock, Reader::thread);
  if (lock.owns_lock()) lock.unlock();
  // What follows the end is done here, whoever ended the reading, so that a
  // stop that ended it answers without waiting for it.
  std::vector<pid_t> children_at_stop;
  std::uint64_t children_listed_at = 0;
  {
    std::unique_lock done(process->done_mutex);
    process->done_cv.wait(done, [&] { return process->done; });
    children_at_stop.swap(process->children_at_stop);
    children_listed_at = process->children_listed_at;
  }
  // Here, after the answer, rather than on the stop's way to the signal.
  platform::claim_children(process->pgid, children_at_stop, children_listed_at);
  // What left the group has ended by now, as a rule, and waits to be reaped.
  if (reading.left_the_group > 0 || !children_at_stop.empty()) platform::reap_orphans_soon();
  log()->info("Process {} for session {} exited: {}", process->command_name, process->session_id,
              reading.exit_description);
  if (reading.announce && shared->options.on_session_exited) shared->options.on_session_exited(process->session_id);
  // Nothing of the process is read here any more: a stop over by now has
  // left its records to close here, one still under way closes them itself.
  bool close_here = false;
  {
    std::lock_guard done(process->done_mutex);
    process->reader_left = true;
    close_here = process->close_on_leave;
  }
  if (close_here) process->close_records();
}

bool ProcessManager::read_round(Shared& shared_state, Process& process, std::unique_lock<std::mutex>& lock,
                                Reader who, std::chrono::steady_clock::time_point until) {
  auto& r = *process.reading;
  auto& child = *process.child;
  // Only the one who reads (the reader thread, or the stop once it has
  // taken the reading over) changes what is read, so what the wait below
  // finds ready still holds once the lock is taken again, unless the
  // reading has gone to a stop meanwhile.
  auto over = [&] { return r.finished || (who == Reader::thread && r.taken_over); };
  if (over() || !(r.out_fd >= 0 || r.err_fd >= 0 || !r.exited)) return false;
  // What the round waits for, and how long.
  pollfd fds[4];
  int n = 0;
  int out_index = -1;
  int err_index = -1;
  int exit_index = -1;
  int stop_index = -1;
  if (r.out_fd >= 0) {
    out_index = n;
    fds[n++] = {r.out_fd, POLLIN, 0};
  }
  if (r.err_fd >= 0) {
    err_index = n;
    fds[n++] = {r.err_fd, POLLIN, 0};
  }
  if (!r.exited && r.exit_fd >= 0) {
    exit_index = n;
    fds[n++] = {r.exit_fd, POLLIN, 0};
  }
  // The reader thread watches the stop descriptor throughout: for the
  // stop's request, then for a stop that takes the reading over. A stop
  // reading itself watches it for a request its reader has not taken up.
  if (r.stop_fd >= 0 && (who == Reader::thread || (!r.exited && !r.stop_seen))) {
    stop_index = n;
    fds[n++] = {r.stop_fd, POLLIN, 0};
  }
  int timeout = -1;
  if (r.exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.drain_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timeout = static_cast<int>(left.count());
  } else {
    if (r.exit_fd < 0) timeout = 100;  // no exit descriptor: look now and then
    if (until != std::chrono::steady_clock::time_point::max()) {
      // A long grace is waited for in several rounds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      const int bounded = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, 60'000)));
      timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
    }
  }
  const bool look_first = who == Reader::stop && std::exchange(r.output_ended, false) && exit_index >= 0;
  // Waited for without the lock: a stop may take the reading over meanwhile.
  lock.unlock();
  if (look_first) {
    // The leader closes its output as it exits, a moment before its end is
    // told: the stop looks for the end for that moment before it sleeps, as
    // a second wake-up would cost more.
    const auto looked_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (::poll(fds, static_cast<nfds_t>(n), 0) == 0 && std::chrono::steady_clock::now() < looked_until) {
      std::this_thread::yield();
    }
  }
  int ready = 0;
  while ((ready = ::poll(fds, static_cast<nfds_t>(n), timeout)) < 0 && errno == EINTR) {
  }
  lock.lock();
  if (over() || ready < 0) return false;
  if (!r.exited && (exit_index >= 0 ? (fds[exit_index].revents != 0) : child.has_exited())) {
    r.exited = true;
    // The command's leader has ended: what it left running ends with it,
    // in its group or out of it (a daemon holding its output open too).
    // The kernel handed the leader's children to this program before it
    // told of the end, so they are among the adopted ones and the ended
    // leader's own list, empty by now, is not read.
    child.signal(SIGKILL);
    r.left_the_group += platform::signal_tagged_descendants(process.tag.c_str(), 0, SIGKILL);
    r.drain_deadline = std::chrono::steady_clock::now() + drain_after_exit;
  } else if (stop_index >= 0 && fds[stop_index].revents != 0) {
    // The reader thread takes in what the descriptor counts, so that the
    // next word of a stop (its taking over the reading) wakes it again.
    if (who == Reader::thread) {
      std::uint64_t words = 0;
      while (::read(r.stop_fd, &words, sizeof words) < 0 && errno == EINTR) {
      }
    }
    if (r.stop_seen || r.exited) return true;
    // The stop has sent the group SIGTERM: what left the group gets it
    // too, found below the leader while it still runs. Once the leader has
    // ended, the look above sends SIGKILL instead. The look reads /proc and
    // takes long, so it runs without the lock: a stop that takes the reading
    // over meanwhile goes on with it at once instead of waiting for it.
    // What the poll found ready is looked at again in the next round.
    r.stop_seen = true;
    lock.unlock();
    const int left = platform::signal_tagged_descendants(process.tag.c_str(), process.pgid, SIGTERM);
    lock.lock();
    r.left_the_group += left;
    return !r.finished;
  }
  bool closed = false;
  for (auto [index, fd, splitter, batch] : {std::tuple{out_index, &r.out_fd, &r.out_lines, &r.out_batch},
                                            std::tuple{err_index, &r.err_fd, &r.err_lines, &r.err_batch}}) {
    if (index < 0 || fds[index].revents == 0) continue;
    ssize_t got = ::read(*fd, r.buffer.data(), r.buffer.size());
    if (got > 0) {
      splitter->feed(std::string_view(r.buffer.data(), static_cast<std::size_t>(got)), *batch);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      splitter->finish(*batch);
      *fd = -1;
      closed = true;
    }
    r.deliver(shared_state, process, *batch, *splitter);
  }
  if (who == Reader::stop && closed && !r.exited && r.out_fd < 0 && r.err_fd < 0) r.output_ended = true;
  return true;
}

void ProcessManager::end_reading(const std::shared_ptr<Shared>& shared_, Process& process,
                                 std::unique_lock<std::mutex>& lock, Reader who) {
  auto& r = *process.reading;
  // Whoever gets here first ends the reading; the other one leaves it be.
  if (std::exchange(r.finished, true)) return;
  lock.unlock();
  auto& child = *process.child;
  r.out_lines.finish(r.out_batch);
  r.deliver(*shared_, process, r.out_batch, r.out_lines);
  r.err_lines.finish(r.err_batch);
  r.deliver(*shared_, process, r.err_batch, r.err_lines);

  // Reached without the leader's exit seen (the wait for it failed): the
  // group and what carries the command's tag end here instead. (Seen, the
  // leader's end had them killed, the leader still unreaped.)
  if (!r.exited) {
    child.signal(SIGKILL);
    const int left = platform::signal_tagged_descendants(process.tag.c_str(), process.pgid, SIGKILL);
    std::lock_guard guard(r.mutex);
    r.left_the_group += left;
  }
  process.forget_watch();
  // A stop waiting for the end may have reaped the leader already; its
  // status is kept for this wait.
  auto status = child.wait();
  const bool stopped = process.stopped.load();
  if (status && !status->success() && !stopped) {
    std::string code = status->code ? std::to_string(*status->code) : "signal";
    shared_->buffer_line(process.session_id,
                         LogLine{time::now_rfc3339(), "exit", process.command_name,
                                 fmt::format("Process '{}' exited with code {}", process.command_name, code)});
  }

  r.exit_description = status ? status->describe() : status.error().display();
  bool& announce = r.announce;
  {
    std::lock_guard guard(shared_->mutex);
    Key key{process.session_id, process.command_name};
    if (auto it = shared_->processes.find(key); it != shared_->processes.end() && it->second.get() == &process) {
      shared_->processes.erase(it);
    }
    if (!stopped) {
      announce = true;
      for (const auto& [k, p] : shared_->processes) {
        if (k.first == process.session_id) announce = false;
      }
    }
  }
  // The end as a stop waits for it: the leader has ended and is reaped, what
  // it left got its signal and every line is read and written.
  {
    std::lock_guard guard(process.done_mutex);
    process.done = true;
    process.ended.store(true, std::memory_order_release);
  }
  if (who == Reader::thread) process.done_cv.notify_all();
}

void ProcessManager::stop(const std::string& session_id, const std::string& command_name,
                          std::chrono::milliseconds grace) {
  stop_commands(session_id, {command_name}, grace);
}

void ProcessManager::stop_commands(const std::string& session_id, const std::vector<std::string>& command_names,
                                   std::chrono::milliseconds grace) {
  begin_stop(session_id, command_names, grace).wait();
}

ProcessManager::Stopping ProcessManager::begin_stop(const std::string& session_id,
                                                    const std::vector<std::string>& command_names,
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
  // Every group gets SIGTERM before any is looked through for the
  // descendants that left it, so the grace runs once for all of them rather
  // than once per command, and the commands end while the looks take place.
  for (const auto& process : stopping) {
    process->stopped = true;
    {
      // One read through the descriptor kept from the start: this is on the
      // stop's way to the signal.
      std::vector<pid_t> children;
      if (process->leader_children && platform::read_children(process->leader_children.get(), children) != 0) {
        children.clear();
      }
      // After the read: a process started later cannot be a listed child.
      const std::uint64_t listed_at = children.empty() ? 0 : platform::start_time_clock_now();
      std::lock_guard done(process->done_mutex);
      process->children_at_stop = std::move(children);
      process->children_listed_at = listed_at;
    }
    process->child->signal(SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Each command's reader looks for them, so that the caller goes on with
  // its own work at once; a reader that cannot be told is looked for here.
  for (const auto& process : stopping) {
    const std::uint64_t one = 1;
    if (!process->stop_requested || ::write(process->stop_requested.get(), &one, sizeof one) != sizeof one) {
      platform::signal_tagged_descendants(process->tag.c_str(), process->pgid, SIGTERM);
    }
  }
  return Stopping(shared_, std::move(stopping), deadline);
}

void ProcessManager::Stopping::wait() {
  for (const auto& process : processes_) {
    auto& reading = *process->reading;
    std::unique_lock lock(reading.mutex);
    if (!reading.finished) {
      // The stop reads what is left itself, and ends the reading, rather
      // than have the reader thread woken by the leader's end and its last
      // output and then wake the stop in turn: on a busy machine each
      // wake-up can come long after. The reader thread, told through its
      // stop descriptor, stands back meanwhile and waits for the end.
      if (!std::exchange(reading.taken_over, true) && process->stop_requested) {
        lock.unlock();
        const std::uint64_t one = 1;
        while (::write(process->stop_requested.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        lock.lock();
      }
      bool killed = false;
      while (read_round(*shared_, *process, lock, Reader::stop,
                        killed ? std::chrono::steady_clock::time_point::max() : deadline_)) {
        if (!killed && !reading.exited && std::chrono::steady_clock::now() >= deadline_) {
          // The grace has run out: the group is killed, and read to its end.
          process->child->signal(SIGKILL);
          killed = true;
        }
      }
      end_reading(shared_, *process, lock, Reader::stop);
    } else {
      lock.unlock();
      // The reader is ending it (its own kill and reap come next). What is
      // left of its end is short, so it is looked for a moment before the
      // stop sleeps: a wake-up would cost more.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (!process->ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    std::unique_lock done(process->done_mutex);
    if (!process->done_cv.wait_until(done, deadline_, [&] { return process->done; })) {
      process->child->signal(SIGKILL);
      process->done_cv.wait(done, [&] { return process->done; });
    }
  }
}

ProcessManager::Stopping::~Stopping() {
  wait();
  // The ended commands' files, pipes and process handles are closed at a
  // known point, not whenever the last holder lets go of them: here when the
  // reader thread is done with them, else by the reader as it leaves. The
  // stop never waits for a reader still busy (with its look for what left
  // the group, or not yet scheduled again on a busy machine): its caller may
  // hold the session's lock, or not have answered yet.
  for (const auto& process : processes_) {
    // A reader thread whose reading the stop ended learns of the end now.
    process->done_cv.notify_all();
    {
      std::lock_guard lock(process->done_mutex);
      if (!process->reader_left) {
        process->close_on_leave = true;
        continue;
      }
    }
    process->close_records();
  }
}

void ProcessManager::stop_session(const std::string& session_id, std::chrono::milliseconds grace) {
  stop_commands(session_id, running_commands(session_id), grace);
}

void ProcessManager::stop_all(std::chrono::milliseconds grace) {
  std::map<std::string, std::vector<std::string>> sessions;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed.store(true);
    for (const auto& [key, process] : shared_->processes) sessions[key.first].push_back(key.second);
  }
  // Every command gets SIGTERM, once, before any stop is waited for, so the
  // grace runs once for all. (A second SIGTERM would run a handler twice,
  // and many programs take it as the order to quit at once.)
  std::vector<Stopping> stopping;
  stopping.reserve(sessions.size());
  for (const auto& [session_id, names] : sessions) stopping.push_back(begin_stop(session_id, names, grace));
  for (auto& stop : stopping) stop.wait();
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

bool ProcessManager::add_user(const std::string& session_id, const std::string& command_name,
                              const std::string& user) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->processes.find({session_id, command_name});
  if (it == shared_->processes.end()) return false;
  it->second->users.insert(user);
  return true;
}

std::vector<std::string> ProcessManager::command_users(const std::string& session_id,
                                                       const std::string& command_name) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->processes.find({session_id, command_name});
  if (it == shared_->processes.end()) return {};
  return {it->second->users.begin(), it->second->users.end()};
}

std::vector<Key> ProcessManager::used_by(const std::string& user) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<Key> used;
  for (const auto& [key, process] : shared_->processes) {
    if (process->users.contains(user)) used.push_back(key);
  }
  return used;
}

std::vector<Key> ProcessManager::remove_user(const std::string& user) {
  std::lock_guard lock(shared_->mutex);
  std::vector<Key> used;
  for (const auto& [key, process] : shared_->processes) {
    if (process->users.erase(user) > 0) used.push_back(key);
  }
  return used;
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

void ProcessManager::forget_session(const std::string& session_id) {
  std::lock_guard lock(shared_->logs_mutex);
  shared_->logs.erase(session_id);
}

std::vector<LogLine> ProcessManager::get_logs(const std::string& session_id) const {
  std::lock_guard lock(shared_->logs_mutex);
  auto it = shared_->logs.find(session_id);
  if (it == shared_->logs.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::uint64_t ProcessManager::dropped_events() const { return shared_->dropped.load(); }

}  // namespace quaverlin::environments

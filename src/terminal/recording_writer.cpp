#include "terminal/recording_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "events/event_emitter.hpp"
#include "events/event_name.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/live_tape.hpp"
#include "terminal/owner_only_files.hpp"

namespace quaverlin::terminal {
namespace {

constexpr std::size_t kBufferBytes = 8192;
constexpr std::uint64_t kFlushEveryEvents = 256;
constexpr auto kQuietFlush = std::chrono::seconds(2);
constexpr auto kRotateRetryPause = std::chrono::milliseconds(50);

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty::recording"); }

struct EventCommand {
  char code;  // 'o', 'i', 's', 'r', 'k'
  std::string data;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct StopCommand {};
// A capture's reply. A requester that stopped waiting marks it abandoned;
// the writer then puts the captured bytes back in front of the tape rather
// than dropping them.
struct CaptureReply {
  std::mutex mutex;
  std::promise<Result<std::filesystem::path>> promise;
  bool abandoned = false;
};
struct CaptureCommand {
  std::shared_ptr<CaptureReply> reply;
};
struct RestoreCommand {
  std::filesystem::path captured;
  std::shared_ptr<std::promise<void>> reply;
};
// Writes out what the writer holds back for a quiet moment, then answers.
struct FlushCommand {
  std::shared_ptr<std::promise<void>> reply;
};
using Command = std::variant<EventCommand, StopCommand, CaptureCommand, RestoreCommand, FlushCommand>;

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(errno_text(errno)));
    }
    if (wrote == 0) return fail(AppError::io("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Whether the file starts with a header line.
bool starts_with_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char first = 0;
  return in.get(first) && first == '{';
}

std::int64_t whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<std::int64_t>(std::floor(seconds));
}

// Output waiting for the disk beyond this holds its producer back: a disk
// slower than the terminal must not grow memory without bound. The pty
// reader then waits, and the child with it; no output is dropped.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

// A capture is answered after everything queued ahead of it is written and
// the tape is read and rewritten, so its wait grows with both. The rates are
// far below what a loaded machine still manages: only a writer that is stuck
// makes a capture time out.
constexpr auto kCaptureWaitPerQueuedMiB = std::chrono::milliseconds(1000);
constexpr auto kCaptureWaitPerTapeMiB = std::chrono::milliseconds(250);

std::chrono::milliseconds capture_wait(std::chrono::milliseconds base, std::size_t queued, std::uintmax_t tape) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const auto extra = std::chrono::duration<double, std::milli>(
      static_cast<double>(queued) / kMiB * static_cast<double>(kCaptureWaitPerQueuedMiB.count()) +
      static_cast<double>(tape) / kMiB * static_cast<double>(kCaptureWaitPerTapeMiB.count()));
  return base + std::chrono::ceil<std::chrono::milliseconds>(extra);
}

// What a test runs on a writer's thread before the writer's first step.
struct WriterStartHook {
  std::mutex mutex;
  std::function<void(const std::filesystem::path&)> hook;
};

WriterStartHook& writer_start_hook() {
  static WriterStartHook held;
  return held;
}

void run_writer_start_hook(const std::filesystem::path& tape) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    auto& held = writer_start_hook();
    std::lock_guard lock(held.mutex);
    hook = held.hook;
  }
  if (hook) hook(tape);
}

std::size_t queued_size(const Command& command) {
  if (const auto* event = std::get_if<EventCommand>(&command)) return event->data.size();
  return 0;
}

}  // namespace

struct RecordingChannel {
  std::filesystem::path tape;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;
  std::deque<Command> queue;
  std::size_t queued_bytes = 0;
  std::size_t held_bytes = 0;  // room held for sends that never wait (RecordingRoom)
  std::size_t senders = 0;
  bool receiver_gone = false;  // the writer has ended; sends fail
  bool finished = false;       // the writer thread has returned

  // False when the writer has ended.
  bool push(Command command) { return push_counting(std::move(command)).has_value(); }

  // Without waiting, on room held before (`held`, less what it takes).
  bool push_held(Command command, std::size_t& held) {
    const std::size_t size = queued_size(command);
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      const std::size_t used = std::min(size, held);
      held -= used;
      held_bytes -= used;
      queued_bytes += size;
      queue.push_back(std::move(command));
    }
    wake.notify_one();
    return true;
  }

  bool hold(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (!receiver_gone && queued_bytes + held_bytes + bytes > kMaxQueuedBytes) return false;
    held_bytes += bytes;
    return true;
  }

  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      held_bytes -= bytes;
    }
    room.notify_all();
  }

  // The bytes queued ahead of the command, or none when the writer has ended.
  std::optional<std::size_t> push_counting(Command command) {
    const std::size_t size = queued_size(command);
    std::size_t ahead = 0;
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] {
        return receiver_gone || queued_bytes + held_bytes + size <= kMaxQueuedBytes ||
               (queue.empty() && held_bytes == 0);
      });
      if (receiver_gone) return std::nullopt;
      ahead = queued_bytes;
      queued_bytes += size;
      queue.push_back(std::move(command));
    }
    wake.notify_one();
    return ahead;
  }

  // Caller holds `mutex`.
  Command pop_locked() {
    Command command = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= queued_size(command);
    room.notify_all();
    return command;
  }
};

namespace {

class RecordingWriter {
 public:
  // `file`: the tape as open_session_recording opened and checked it, for
  // appending; the writer goes on in it and never opens the tape's name
  // again until a rotation makes a fresh tape. `header_present`: whether the
  // tape starts with a header; without one, the writer writes one before
  // its first event.
  RecordingWriter(events::EventEmitter* app, std::filesystem::path tape, platform::UniqueFd file,
                  std::string terminal_id, RecordingHeader header, bool header_present,
                  std::shared_ptr<RecordingChannel> channel)
      : app_(app),
        tape_(std::move(tape)),
        id_(std::move(terminal_id)),
        header_(std::move(header)),
        channel_(std::move(channel)),
        file_(std::move(file)),
        header_present_(header_present) {}

  void run() {
    run_loop();
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->queue.clear();
    channel_->queued_bytes = 0;
    channel_->finished = true;
    channel_->wake.notify_all();
    channel_->room.notify_all();
  }

 private:
  void run_loop() {
    run_writer_start_hook(tape_);
    buffer_.reserve(kBufferBytes);
    while (true) {
      std::optional<Command> command;
      {
        std::unique_lock lock(channel_->mutex);
        const bool ready = channel_->wake.wait_for(
            lock, kQuietFlush, [this] { return !channel_->queue.empty() || channel_->senders == 0; });
        if (!ready) {
          lock.unlock();
          if (dirty_) {
            if (!flush_or_log()) return;
            dirty_ = false;
          }
          continue;
        }
        if (channel_->queue.empty()) break;  // every sender gone
        command = channel_->pop_locked();
      }
      if (auto* event = std::get_if<EventCommand>(&*command)) {
        if (!handle_event(*event)) return;
      } else if (std::holds_alternative<StopCommand>(*command)) {
        if (!flush_or_log()) return;
        break;
      } else if (auto* capture = std::get_if<CaptureCommand>(&*command)) {
        auto captured = capture_and_rotate();
        std::lock_guard lock(capture->reply->mutex);
        if (capture->reply->abandoned && captured) {
          log()->info("Recording writer: capture for session {} was abandoned; keeping its bytes in the tape", id_);
          restore_after_failed_capture(*captured);
        } else {
          capture->reply->promise.set_value(std::move(captured));
        }
      } else if (auto* restore = std::get_if<RestoreCommand>(&*command)) {
        restore_after_failed_capture(restore->captured);
        restore->reply->set_value();
      } else if (auto* flush = std::get_if<FlushCommand>(&*command)) {
        const bool flushed = flush_or_log();
        dirty_ = false;
        flush->reply->set_value();
        if (!flushed) return;
      }
    }
    if (!flush_or_log()) return;
    log()->info("Recording writer finished for session {} ({} events)", id_, events_this_cycle_);
  }

  Result<void> flush() {
    auto written = write_all(file_.get(), buffer_);
    buffer_.clear();
    return written;
  }

  bool flush_or_log() {
    if (auto flushed = flush(); !flushed) {
      log()->error("Recording writer error for session {}: {}", id_, flushed.error().text());
      return false;
    }
    return true;
  }

  Result<void> buffered_write(std::string_view line) {
    if (buffer_.size() + line.size() > kBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (line.size() >= kBufferBytes) return write_all(file_.get(), line);
    buffer_.append(line);
    return {};
  }

  std::string format(const EventCommand& event, double now) {
    switch (event.code) {
      case 's':
        return format_event_line(now, "s", event.data);
      case 'r':
        return format_resize_event(now, event.cols, event.rows);
      default:
        return format_bytes_event(now, std::string_view(&event.code, 1), event.data);
    }
  }

  // False when the writer must end.
  bool handle_event(const EventCommand& event) {
    const double now = recording_clock_seconds();
    if (event.code == 'r') {
      header_.width = event.cols;
      header_.height = event.rows;
    }
    const std::string line = format(event, now);
    if (!header_present_) {
      if (auto wrote = buffered_write(write_recording_header(header_, whole_seconds(now))); !wrote) {
        log()->debug("Recording writer: header recovery still failing for session {}: {}; skipping this event", id_,
                     wrote.error().text());
        return true;
      }
      header_present_ = true;
      log()->info(
          "Recording writer: recovered headerless tape for session {} by writing a fresh header before the next "
          "event",
          id_);
    }
    if (auto wrote = buffered_write(line); !wrote) {
      log()->error("Recording writer error for session {}: {}", id_, wrote.error().text());
      return false;
    }
    ++events_this_cycle_;
    dirty_ = true;
    if (app_ != nullptr) events::emit_event(*app_, events::recording_event_name(id_), line);
    if (events_this_cycle_ % kFlushEveryEvents == 0) {
      if (!flush_or_log()) return false;
      dirty_ = false;
    }
    return true;
  }

  Result<std::filesystem::path> capture_and_rotate() {
    auto result = try_capture_and_rotate();
    if (result) {
      std::error_code ec;
      log()->info("Recording writer: rotated session {} after {} bytes ({} events this cycle)", id_,
                  std::filesystem::file_size(*result, ec), events_this_cycle_);
      rotation_failures_ = 0;
      header_present_ = true;
      events_this_cycle_ = 0;
      dirty_ = false;
      return result;
    }
    const std::uint32_t before = rotation_failures_;
    if (rotation_failures_ < std::numeric_limits<std::uint32_t>::max()) ++rotation_failures_;
    if (before == 0) {
      log()->warn(
          "Recording writer: rotate failed for session {}: {}; failing checkpoint capture (further failures logged "
          "at debug)",
          id_, result.error().text());
    } else {
      log()->debug("Recording writer: rotate failure #{} for session {}: {}", rotation_failures_, id_,
                   result.error().text());
    }
    header_present_ = starts_with_header(tape_);
    events_this_cycle_ = 0;
    dirty_ = false;
    return result;
  }

  // The tape moves aside whole (nothing is read) and a fresh one with its
  // header takes its place; the writer goes on in the fresh one.
  Result<std::filesystem::path> try_capture_and_rotate() {
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    ::fdatasync(file_.get());
    const std::filesystem::path captured = capture_file_for(tape_);
    if (::rename(tape_.c_str(), captured.c_str()) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        return fail(AppError::io(fmt::format("failed to take tape {}: {}", tape_.string(), errno_text(error))));
      }
      // The tape's name was removed under the writer: what it wrote since the
      // last rotation is still in the file it holds open, and is taken from
      // there. A fresh tape then takes the name again.
      if (auto copied = copy_removed_tape(file_.get(), captured); !copied) {
        std::error_code ec;
        std::filesystem::remove(captured, ec);
        return fail(AppError::io(
            fmt::format("failed to take tape {}: it is gone, and so is {}", tape_.string(), copied.error().text())));
      }
      log()->warn("Recording writer: the tape of session {} was removed under it; its bytes were taken from the open file",
                  id_);
    }
    const std::string header = write_recording_header(header_, whole_seconds(recording_clock_seconds()));
    auto fresh = open_fresh_tape(header);
    if (!fresh) {
      log()->warn("capture_and_rotate: fresh tape write failed ({}); retrying once after 50ms backoff",
                  fresh.error().text());
      std::this_thread::sleep_for(kRotateRetryPause);
      fresh = open_fresh_tape(header);
    }
    if (fresh) {
      file_ = std::move(*fresh);
      return captured;
    }
    // The old tape comes back; the writer's descriptor still points at it.
    if (::rename(captured.c_str(), tape_.c_str()) != 0) {
      return fail(AppError::io(fmt::format("rotate header write failed: {}; putting the tape back also failed: {}",
                                           fresh.error().text(), errno_text(errno))));
    }
    return fail(AppError::io(fmt::format("rotate header write failed: {}; the tape was kept", fresh.error().text())));
  }

  Result<platform::UniqueFd> open_fresh_tape(std::string_view header) {
    const int fd =
        ::open(tape_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
    if (fd < 0) return fail(AppError::io(errno_text(errno)));
    platform::UniqueFd file{fd};
    if (const auto kept = restrict_to_owner(fd)) return fail(AppError::io(kept.message()));
    if (auto wrote = write_all(fd, header); !wrote) return fail(wrote.error());
    return file;
  }

  void restore_after_failed_capture(const std::filesystem::path& captured) {
    Result<void> outcome = flush();
    if (outcome) outcome = put_back_captured_tape(tape_, captured);
    if (outcome) {
      const int fd = ::open(tape_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        outcome = fail(AppError::io(errno_text(errno)));
      } else {
        file_.reset(fd);
      }
    }
    if (!outcome) {
      log()->warn("Recording writer: failed to restore rotated bytes for session {} after checkpoint failure: {}", id_,
                  outcome.error().text());
      return;
    }
    dirty_ = false;
    header_present_ = true;
    std::error_code ec;
    log()->info("Recording writer: restored {} captured bytes for session {} after checkpoint failure",
                std::filesystem::file_size(tape_, ec), id_);
  }

  events::EventEmitter* app_;
  std::filesystem::path tape_;
  std::string id_;
  RecordingHeader header_;
  std::shared_ptr<RecordingChannel> channel_;
  platform::UniqueFd file_;
  std::string buffer_;
  std::uint64_t events_this_cycle_ = 0;
  bool dirty_ = false;
  bool header_present_ = true;
  std::uint32_t rotation_failures_ = 0;
};

}  // namespace

RecordingSender::RecordingSender(std::shared_ptr<RecordingChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

RecordingSender::RecordingSender(const RecordingSender& other) : RecordingSender(other.channel_) {}

RecordingSender::~RecordingSender() {
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->wake.notify_all();
}

RecordingRoom::RecordingRoom(std::shared_ptr<RecordingChannel> channel, std::size_t bytes)
    : channel_(std::move(channel)), bytes_(bytes) {}

RecordingRoom::RecordingRoom(RecordingRoom&& other) noexcept
    : channel_(std::move(other.channel_)), bytes_(std::exchange(other.bytes_, 0)) {}

RecordingRoom::~RecordingRoom() {
  if (channel_) channel_->release(bytes_);
}

std::optional<RecordingRoom> RecordingSender::hold_room(std::size_t bytes) const {
  if (!channel_->hold(bytes)) return std::nullopt;
  return RecordingRoom(channel_, bytes);
}

bool RecordingSender::output(std::string bytes, RecordingRoom& room) const {
  return channel_->push_held(EventCommand{'o', std::move(bytes)}, room.bytes_);
}

bool RecordingSender::state(std::string state_name, RecordingRoom& room) const {
  return channel_->push_held(EventCommand{'s', std::move(state_name)}, room.bytes_);
}

bool RecordingSender::output(std::string bytes) const { return channel_->push(EventCommand{'o', std::move(bytes)}); }
bool RecordingSender::input(std::string bytes) const { return channel_->push(EventCommand{'i', std::move(bytes)}); }
bool RecordingSender::state(std::string state_name) const {
  return channel_->push(EventCommand{'s', std::move(state_name)});
}
bool RecordingSender::resize(std::uint16_t cols, std::uint16_t rows) const {
  return channel_->push(EventCommand{'r', {}, cols, rows});
}
bool RecordingSender::keyframe(std::string bytes) const { return channel_->push(EventCommand{'k', std::move(bytes)}); }
bool RecordingSender::stop() const { return channel_->push(StopCommand{}); }

std::optional<Result<std::filesystem::path>> RecordingSender::capture_for(std::chrono::milliseconds base) const {
  auto reply = std::make_shared<CaptureReply>();
  auto future = reply->promise.get_future();
  const auto ahead = channel_->push_counting(CaptureCommand{reply});
  if (!ahead) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t tape = std::filesystem::file_size(channel_->tape, ec);
  const auto timeout = capture_wait(base, *ahead, ec ? 0 : tape);
  if (future.wait_for(timeout) == std::future_status::ready) return future.get();
  std::lock_guard lock(reply->mutex);
  // The reply may have come in just now.
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
  reply->abandoned = true;
  return fail(AppError::io(fmt::format("recording capture timed out after {} ms", timeout.count())));
}

bool RecordingSender::flush_for(std::chrono::milliseconds base) const {
  auto reply = std::make_shared<std::promise<void>>();
  auto future = reply->get_future();
  const auto ahead = channel_->push_counting(FlushCommand{std::move(reply)});
  if (!ahead) return false;
  return future.wait_for(capture_wait(base, *ahead, 0)) == std::future_status::ready;
}

std::optional<std::future<void>> RecordingSender::restore_after_failed_capture(
    std::filesystem::path captured) const {
  auto reply = std::make_shared<std::promise<void>>();
  auto future = reply->get_future();
  if (!channel_->push(RestoreCommand{std::move(captured), std::move(reply)})) return std::nullopt;
  return future;
}

bool RecordingSender::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mutex);
  return channel_->wake.wait_for(lock, timeout, [this] { return channel_->finished; });
}

void set_writer_start_hook_for_testing(std::function<void(const std::filesystem::path& tape)> hook) {
  auto& held = writer_start_hook();
  std::lock_guard lock(held.mutex);
  held.hook = std::move(hook);
}

Result<void> overwrite_recording_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(AppError::io(errno_text(errno)));
  platform::UniqueFd file{fd};
  if (bytes.empty()) return fail(AppError::io("failed to write whole buffer"));
  return write_all(fd, bytes);
}

Result<std::shared_ptr<RecordingSender>> open_session_recording(const OpenRecordingRequest& request) {
  namespace fs = std::filesystem;
  const fs::path tape = session_recording_path(request.recordings, request.terminal_id);
  std::error_code ec;
  if (tape.has_parent_path()) {
    ec = create_owner_only_folders(tape.parent_path());
    if (ec) return fail(AppError::internal(fmt::format("Failed to create recording dir: {}", ec.message())));
  }
  // What a killed checkpoint had taken but not stored goes back in first,
  // so that the next checkpoint has it.
  put_back_leftover_captures(tape);
  RecordingHeader header{fmt::format("Session {}", request.terminal_id), request.agent_type, request.cols,
                         request.rows};
  // O_NOFOLLOW: a link planted at the tape's place is never written through.
  // O_EXCL tells whether this start made the tape, which a failed first
  // write then takes away again.
  bool created = true;
  int fd = ::open(tape.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(tape.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return fail(AppError::internal(fmt::format("Failed to open recording file: {}", errno_text(errno))));
  platform::UniqueFd file{fd};
  // A tape made before tapes were kept to their owner is kept so from now.
  if (const auto kept = restrict_to_owner(fd)) {
    return fail(AppError::internal(fmt::format("Failed to open recording file: {}", kept.message())));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(AppError::internal(fmt::format("Failed to open recording file: {}", errno_text(errno))));
  }
  // A tape left empty (a failed start, a crash right after the create) is
  // begun as a new one. One with lines but no header gets its header from
  // the writer, before the next event.
  std::string bytes;
  std::uint64_t chapter = 1;
  bool header_present = true;
  if (info.st_size == 0) {
    bytes = write_recording_header(header, whole_seconds(recording_clock_seconds()));
  } else {
    header_present = starts_with_header(tape);
    const std::string existing = read_whole(tape).value_or(std::string{});
    std::size_t pos = 0;
    while (pos < existing.size()) {
      const auto end = existing.find('\n', pos);
      const std::string_view line =
          std::string_view(existing).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (line.find("\"c\"") != std::string_view::npos) ++chapter;
      pos = end == std::string::npos ? existing.size() : end + 1;
    }
  }
  bytes += format_chapter_event(recording_clock_seconds(), chapter);
  if (auto wrote = write_all(fd, bytes); !wrote) {
    // Nothing of a part written is left for the next start to take up.
    if (created) {
      ::unlink(tape.c_str());
    } else {
      [[maybe_unused]] const int kept = ::ftruncate(fd, info.st_size);
    }
    return fail(AppError::internal(fmt::format("Failed to write recording header: {}", wrote.error().text())));
  }
  // The writer appends through this same descriptor: opened again by name,
  // the tape could by then be a link planted in its place.
  auto channel = std::make_shared<RecordingChannel>();
  channel->tape = tape;
  auto sender = std::make_shared<RecordingSender>(channel);
  std::thread([writer = RecordingWriter(request.app, tape, std::move(file), request.terminal_id, std::move(header),
                                        header_present, channel)]() mutable { writer.run(); })
      .detach();
  return sender;
}

}  // namespace quaverlin::terminal

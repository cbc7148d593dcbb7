#include "terminal/pty_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "events/event_emitter.hpp"
#include "events/event_name.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "events/payloads/terminals.hpp"
#include "events/pty_output.hpp"
#include "events/terminal_output.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/reader_faults.hpp"
#include "terminal/reader_poll.hpp"
#include "terminal/recording_writer.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal/worktree_branch.hpp"
#include "text/utf8.hpp"

namespace quaverlin::terminal {
namespace {

// One pass of the reader takes what the program has written, up to this: a
// burst then travels in a few large pieces rather than thousands of 4 KiB ones.
constexpr std::size_t kReadBatch = 64 * 1024;
// What a web-remote connection reads of the output at a time (an echo, a
// prompt); output that fills it is a burst, which the reader thread reads.
constexpr std::size_t kConnectionRead = 4 * 1024;
// Room for the state changes one piece of output may bring to the recording.
constexpr std::size_t kStateRoom = 64;
// While a connection reads the output first, output that comes is left to
// it for this long; the reader thread then reads whatever it has not taken.
constexpr auto kConnectionLook = std::chrono::milliseconds(10);
constexpr std::size_t kLiveOutputCap = 2 * 1024 * 1024;
// Input the program has not read yet is kept up to this; a write past it is
// refused rather than held without bound (or holding its caller).
constexpr std::size_t kInputBacklogCap = 8 * 1024 * 1024;
constexpr auto kExitPollPeriod = std::chrono::milliseconds(250);
// How long hung-up programs are given to end (git removes its lock files on
// a hang-up, an agent writes out its conversation) before they are killed;
// one deadline for every terminal stopped together.
constexpr auto kKillGrace = std::chrono::milliseconds(2500);
// The same at exit, where every step of the application's shutdown shares a
// bound of its own: what the terminals hand over once they are stopped (the
// output for the stored scrollback, the end of the tapes) must still fit.
constexpr auto kExitGrace = std::chrono::milliseconds(500);
constexpr auto kReaderDrain = std::chrono::milliseconds(1000);
// After a read of the output failed for a reason that is not its end (in
// practice no memory left), it is tried again after this, not at once: a
// failure that lasts must not spin the reader.
constexpr auto kReadRetry = std::chrono::milliseconds(100);
constexpr auto kWriterStopWait = std::chrono::seconds(5);
// The end of the output usually comes a moment before the child can be
// waited for: the kernel closes its files before it reports its exit.
constexpr auto kExitStatusWait = std::chrono::milliseconds(1000);

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty"); }

// The length of `bytes` without a character its end cuts short: the lead
// byte of a multi-byte character in the last three bytes whose
// continuation bytes are not all there. Bytes that are no UTF-8 are left
// for the validity check.
std::size_t whole_characters(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    return length > back ? size - back : size;
  }
  return size;
}

// Terminal output is mostly ASCII, which needs no decoding to be valid.
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return text::is_valid_utf8(bytes);
  }
  for (; i < bytes.size(); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) != 0) return text::is_valid_utf8(bytes);
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

void emit_state(events::EventEmitter* app, std::string_view id, AgentState state) {
  if (app == nullptr) return;
  events::emit_event(*app, events::names::session_state_changed,
                     events::payloads::SessionStateTextPayload{std::string{id}, std::string{agent_state_name(state)}});
}

// The terminal's program has ended: input would still be taken by the
// terminal, counted as a command and show the dead agent working.
AppError ended_terminal(std::string_view id, std::string_view refused) {
  return AppError::invalid_operation(
      fmt::format("The terminal's program has ended (session {}); it takes no {}", id, refused));
}

void emit_branch(events::EventEmitter* app, std::string_view id, const std::optional<std::string>& branch) {
  if (app == nullptr) return;
  events::emit_event(*app, events::names::session_branch_changed,
                     events::payloads::SessionBranchChangedPayload{std::string{id}, branch});
}

}  // namespace

struct PtyManager::Terminal {
  std::string id;
  std::string agent_type;
  std::optional<std::string> worktree_path;
  // What its program was started with, for the terminal_ended hook.
  std::map<std::string, std::string> environment;
  events::EventEmitter* app = nullptr;
  std::shared_ptr<const PtyManagerHooks> hooks;

  PtyChild child;
  std::mutex writer_mutex;
  // Input the terminal could not take yet (its program is not reading): the
  // reader thread writes it as room comes, before any later input. Guarded
  // by writer_mutex.
  std::string input_backlog;
  platform::UniqueFd input_waiting;  // eventfd: the backlog has bytes
  // The terminal's output stream: the live scrollback and what web-remote
  // clients read.
  std::shared_ptr<events::TerminalStream> output;
  mutable std::mutex tracker_mutex;
  StateDetector tracker;
  // The start of a character the last read cut off (at most three bytes),
  // for the tracker; under read_mutex.
  std::string tracker_carry;
  // The input modes the program has set, followed under read_mutex and
  // published (modes) for the scrollback's replay.
  InputModeTracker mode_tracker;
  mutable std::mutex modes_mutex;
  InputModes modes;
  mutable std::mutex counters_mutex;
  TurnCounters counters;
  // Whether the snapshots of `counters` are stored as the session's: not for
  // a terminal beside the session's running one, whose counts are a copy
  // that the running terminal's own moves past.
  bool stores_counters = true;
  std::mutex branch_mutex;
  std::optional<std::string> current_branch;
  std::shared_ptr<RecordingSender> recording;

  // Held while output is read and handed on, by the reader thread or by a
  // web-remote connection (read_waiting, which only tries it): one read at a
  // time, each handed on whole before the next, so the output keeps its
  // order; the stream has one writer.
  std::mutex read_mutex;
  bool reading_ended = false;  // guarded by read_mutex: nothing is read after the end
  std::string connection_chunk;  // guarded by read_mutex
  // A connection watches the output and reads it first: the reader thread
  // then does not read output as it comes (it would win the race to every
  // echo); it gives the connection kConnectionLook to take it and reads what
  // is left, until the connection leaves the reading to it again (a burst,
  // no room, its end) and wakes it.
  std::atomic<bool> connection_reads{false};
  platform::UniqueFd reader_wake;  // eventfd: the connection left the reading
  // What the reader thread waits on: the output (registered before any
  // connection watches it, so that output wakes a connection first), then
  // reader_stop, input_waiting and reader_wake.
  std::unique_ptr<ReaderPoll> reader_poll;
  std::atomic<bool> read_failure_logged{false};
  std::atomic<std::uint64_t> reader_wakes{0};  // how often the reader thread woke

  // The child has ended: seen by the watch thread, or at the end of the
  // output. Its end is announced once (exit_announced), after its output.
  std::atomic<bool> exited{false};
  std::atomic<bool> exit_announced{false};
  mutable std::mutex exit_mutex;
  std::optional<platform::ExitStatus> exit_status;
  platform::UniqueFd reader_stop;  // eventfd (non-blocking): makes the reader give up
  std::mutex threads_mutex;
  std::condition_variable threads_wake;
  bool stop_watch = false;
  bool reader_done = false;
  std::thread reader_thread;
  std::thread watch_thread;

  Terminal(std::string id_, std::string agent_type_, PtyChild child_)
      : id(std::move(id_)), agent_type(agent_type_), child(std::move(child_)), tracker(std::move(agent_type_)) {}

  static events::payloads::PtyExitPayload exit_payload(std::optional<platform::ExitStatus> status) {
    events::payloads::PtyExitPayload payload;
    if (status) payload = {status->code, status->signal};
    return payload;
  }

  // The one announcement of the terminal's end, by whoever claims it first.
  bool claim_exit() { return !exit_announced.exchange(true); }

  void announce_exit(std::optional<platform::ExitStatus> status) {
    {
      std::lock_guard lock(exit_mutex);
      exit_status = status;
    }
    if (app != nullptr) events::emit_event(*app, events::pty_exit_event_name(id), exit_payload(status));
    if (hooks && hooks->terminal_ended) hooks->terminal_ended(EndedTerminal{id, environment});
  }

  // A change of state from working to idle or permission ends a pending turn.
  // Caller holds tracker_mutex.
  void complete_turn_locked(AgentState previous, AgentState next) {
    if (previous != AgentState::working || (next != AgentState::idle && next != AgentState::permission)) return;
    TurnCounters after;
    {
      std::lock_guard lock(counters_mutex);
      if (counters.pending_turns == 0) return;
      --counters.pending_turns;
      counters.agent_turn_seq = counters.agent_turn_seq.value_or(0) + 1;
      after = counters;
    }
    if (app != nullptr && stores_counters && hooks && hooks->record_agent_turn) hooks->record_agent_turn(id, after);
  }

  void state_changed(AgentState state, RecordingRoom* room = nullptr) {
    emit_state(app, id, state);
    if (!recording) return;
    if (room != nullptr) {
      recording->state(std::string{agent_state_name(state)}, *room);
    } else {
      recording->state(std::string{agent_state_name(state)});
    }
  }

  // Writes what the terminal takes of `bytes` without waiting; returns how
  // much it took. Caller holds writer_mutex.
  std::expected<std::size_t, int> write_some_locked(std::string_view bytes) const {
    std::size_t wrote = 0;
    while (wrote < bytes.size()) {
      const ssize_t n = ::write(child.master_fd(), bytes.data() + wrote, bytes.size() - wrote);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return std::unexpected(errno);
      wrote += static_cast<std::size_t>(n);
    }
    return wrote;
  }

  // Takes `bytes` as the program's next input: written now as far as the
  // terminal takes it, the rest kept for the reader thread. Never waits.
  Result<void> take_input(std::string_view bytes) {
    std::lock_guard lock(writer_mutex);
    if (input_backlog.size() + bytes.size() > kInputBacklogCap) {
      return fail(AppError::invalid_operation(
          fmt::format("The terminal's program is not reading its input: {} bytes still wait for it",
                      input_backlog.size())));
    }
    if (input_backlog.empty()) {
      auto wrote = write_some_locked(bytes);
      if (!wrote) return fail(AppError::internal(fmt::format("PTY write error: {}", std::strerror(wrote.error()))));
      bytes.remove_prefix(*wrote);
      if (bytes.empty()) return {};
    }
    const bool was_empty = input_backlog.empty();
    input_backlog.append(bytes);
    if (was_empty) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto told = ::write(input_waiting.get(), &one, sizeof one);
    }
    return {};
  }

  // The reader thread's share of the input: what the terminal now takes of
  // the backlog. Whether some is still waiting.
  bool write_backlog() {
    std::lock_guard lock(writer_mutex);
    if (input_backlog.empty()) return false;
    auto wrote = write_some_locked(input_backlog);
    if (!wrote) {
      // The terminal is going away; its program reads nothing more.
      log()->debug("pty write: {} bytes of input for session {} dropped: {}", input_backlog.size(), id,
                   std::strerror(wrote.error()));
      input_backlog.clear();
      return false;
    }
    input_backlog.erase(0, *wrote);
    return !input_backlog.empty();
  }

  // Makes what the reader thread waits on. It cannot fail: without epoll
  // it waits all the same (see ReaderPoll).
  void watch_reader_fds() {
    const int fds[4] = {child.master_fd(), reader_stop.get(), input_waiting.get(), reader_wake.get()};
    reader_poll = std::make_unique<ReaderPoll>(fds, id);
  }

  void read_output() {
    std::string chunk(kReadBatch, '\0');
    bool ended = false;
    bool backlog = false;
    // Output came while the connection reads first: when the reader thread
    // looks whether the connection has taken it (none: no output came). Till
    // then the output is not waited on (it stays readable until it is read).
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point no_look = Clock::time_point::max();
    Clock::time_point look_at = no_look;
    // A read failed (not at the end): when the output is read again. Till
    // then it is not waited on at all, not even for a hang-up: a terminal
    // whose program has closed its side (and runs on) is hung up for good,
    // and would end every wait at once.
    Clock::time_point read_again_at = no_look;
    // Reads failing after the program ended: when the reader gives up on
    // what the terminal may still hold.
    Clock::time_point give_up_at = no_look;
    // The eventfds, in the places ReaderPoll reports them at.
    const int wakes[4] = {-1, reader_stop.get(), input_waiting.get(), reader_wake.get()};
    while (!ended) {
      const bool connection_first = connection_reads.load();
      if (!connection_first) look_at = no_look;
      const bool looking = look_at != no_look;
      const bool read_failed = read_again_at != no_look;
      if (read_failed) {
        // Room for input is not waited for either (a hung-up terminal has
        // room all the time): the backlog is written on at the retry.
        reader_poll->ignore_output();
      } else {
        reader_poll->watch_output((looking ? 0U : std::uint32_t{POLLIN}) | (backlog ? std::uint32_t{POLLOUT} : 0U));
      }
      int timeout = -1;
      if (looking || read_failed) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(look_at, read_again_at) - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      std::array<ReaderPoll::Ready, ReaderPoll::kMaxDescriptors> ready;
      const std::size_t count = reader_poll->wait(ready, timeout);
      reader_wakes.fetch_add(1, std::memory_order_relaxed);
      std::uint32_t output_ready = 0;
      bool stop = false;
      // The connection gave the reading back: what waits is read now, even
      // if the connection has since taken the first read again (it does so
      // as soon as its client has what it sent), or a burst would go on in
      // the connection's small reads.
      bool handed_back = false;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = ready[i].index;
        if (at == 0) {
          output_ready = ready[i].events;
          continue;
        }
        // Each wake is read off its eventfd; one that was not written (a
        // wait that could not tell) reads nothing.
        std::uint64_t value = 0;
        if (::read(wakes[at], &value, sizeof value) != sizeof value || value == 0) continue;
        if (at == 1) stop = true;
        if (at == 2) backlog = true;
        if (at == 3) handed_back = true;
      }
      if (stop) break;
      if (backlog) backlog = write_backlog();
      const bool came = (output_ready & (POLLIN | POLLHUP | POLLERR)) != 0;
      bool unread = false;
      if (read_failed) {
        // Whoever reads, the next read waits for the time set.
        if (Clock::now() < read_again_at) continue;
        read_again_at = no_look;
        look_at = no_look;
        unread = true;
      } else if (connection_reads.load() && !handed_back) {
        // The connection has the output first; whatever it has not taken
        // by the look (it may be starved, or gone) is read here. The end
        // (always reported) is the reader thread's at once.
        if (!looking) {
          if (came) look_at = Clock::now() + kConnectionLook;
          continue;
        }
        const bool hung_up = (output_ready & (POLLHUP | POLLERR)) != 0;
        if (!hung_up && Clock::now() < look_at) continue;
        look_at = no_look;
        unread = hung_up || output_waiting();
      } else {
        // Left to the reader thread again: what waits is read at once, also
        // what came while the connection had it first.
        unread = came || ((connection_first || handed_back) && output_waiting());
        look_at = no_look;
      }
      if (!unread) continue;
      // A connection may have read it meanwhile: the read then finds nothing.
      std::lock_guard lock(read_mutex);
      std::size_t filled = 0;
      const OutputRead read = read_batch(chunk, filled);
      if (filled > 0) handle_output(std::string_view(chunk.data(), filled));
      if (read == OutputRead::ended) ended = true;
      if (read == OutputRead::failed) {
        // The program may run on and write more: the output is read again
        // shortly. Once the program has ended nothing else would end the
        // output, so failing reads end it, though only after the reader's
        // drain time: a passing failure must not lose what is still held.
        const auto now = Clock::now();
        if (exited.load() && give_up_at == no_look) give_up_at = now + kReaderDrain;
        if (now >= give_up_at) {
          log()->warn("Reading the output of terminal {} still fails after its program ended; its output ends here",
                      id);
          ended = true;
        } else {
          read_again_at = now + kReadRetry;
        }
      }
    }
    {
      std::lock_guard lock(read_mutex);
      reading_ended = true;
    }
    // The stream ends here, after its last byte, so that a client reading it
    // learns of the end only once it holds all of the output.
    const auto status = child.wait_exit(kExitStatusWait);
    exited = true;
    if (claim_exit()) announce_exit(status);
    output->close(events::payload_json(exit_payload(status)));
    std::lock_guard lock(threads_mutex);
    reader_done = true;
    threads_wake.notify_all();
  }

  // Whether output waits to be read; true also when that cannot be told (a
  // read, which never waits, finds out).
  bool output_waiting() const {
    pollfd ready{child.master_fd(), POLLIN, 0};
    const int got = ::poll(&ready, 1, 0);
    if (got < 0) return errno != EINTR;
    return got > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // The connection leaves the reading to the reader thread, which reads at
  // once what waits.
  void leave_reading_to_reader() {
    if (!connection_reads.exchange(false)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto told = ::write(reader_wake.get(), &one, sizeof one);
  }

  // How a read of the output went: it may go on (all that waited was read,
  // or `chunk` is full), the output has ended, or a read failed otherwise.
  enum class OutputRead { open, ended, failed };

  // Reads once, then again while more is waiting, until `chunk` is full.
  // The end is EIO once every holder of the terminal's other side is gone
  // (or nothing read from a hung-up terminal, which never gives more); any
  // other failure is logged once and leaves the output open, since the
  // program may well run on.
  OutputRead read_batch(std::string& chunk, std::size_t& filled) {
    const int fd = child.master_fd();
    while (filled < chunk.size()) {
      const ssize_t got = read_step(fd, chunk.data() + filled, chunk.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return OutputRead::open;
      if (got == 0 || (got < 0 && errno == EIO)) return OutputRead::ended;
      if (got < 0) {
        if (!read_failure_logged.exchange(true)) {
          log()->warn("Reading the output of terminal {} failed ({}); it is read again shortly", id,
                      std::strerror(errno));
        }
        return OutputRead::failed;
      }
      filled += static_cast<std::size_t>(got);
      pollfd more{fd, POLLIN, 0};
      if (::poll(&more, 1, 0) <= 0 || (more.revents & POLLIN) == 0) return OutputRead::open;
    }
    return OutputRead::open;
  }

  // A read of the output, which the test build may make fail.
  ssize_t read_step(int fd, char* into, std::size_t size) const {
    if (auto error = injected_output_read_failure(exited.load())) {
      errno = *error;
      return -1;
    }
    return ::read(fd, into, size);
  }

  // Room held for output handed on without waiting (see read_waiting).
  struct HeldRoom {
    std::optional<RecordingRoom> recording;
    std::size_t web_view = 0;
  };

  // Caller holds read_mutex.
  void handle_output(std::string_view bytes, HeldRoom* held = nullptr) {
    // Published before the bytes reach the stream: a replay that has them
    // has the modes they leave too.
    const InputModes before = mode_tracker.modes();
    mode_tracker.feed(bytes);
    if (mode_tracker.modes() != before) {
      std::lock_guard lock(modes_mutex);
      modes = mode_tracker.modes();
    }
    // The recording first: whatever the scrollback or the front end has seen
    // is then already queued for the tape, ahead of any later capture.
    if (recording) {
      if (held != nullptr && held->recording) {
        recording->output(std::string{bytes}, *held->recording);
      } else {
        recording->output(std::string{bytes});
      }
    }
    const std::span output_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (app == nullptr) {
      output->append(bytes);
    } else if (held != nullptr) {
      events::emit_held_pty_output(*app, *output, output_bytes, std::exchange(held->web_view, 0));
    } else {
      events::emit_pty_output(*app, *output, output_bytes);
    }
    // A character cut between two reads (a read ends where it was asked to,
    // not where the program's write did) is put back together before the
    // tracker reads the text.
    std::string joined;
    std::string_view text = bytes;
    if (!tracker_carry.empty()) {
      joined = std::exchange(tracker_carry, {});
      joined.append(bytes);
      text = joined;
    }
    const std::size_t whole = whole_characters(text);
    if (whole < text.size()) {
      tracker_carry.assign(text.substr(whole));
      text = text.substr(0, whole);
    }
    if (text.empty()) return;
    // A stray byte that is not UTF-8 must not hide the rest of the batch
    // (a prompt, or just the fact that the program is printing).
    std::string repaired;
    if (!is_utf8(text)) {
      repaired = text::lossy_utf8(text);
      text = repaired;
    }
    std::optional<AgentState> changed;
    {
      std::lock_guard lock(tracker_mutex);
      const AgentState previous = tracker.state();
      changed = tracker.process_output(text);
      if (changed) complete_turn_locked(previous, *changed);
    }
    if (changed) state_changed(*changed, held != nullptr && held->recording ? &*held->recording : nullptr);
  }

  // A web-remote connection's read (events::TerminalOutputSource): never
  // waits, neither for the reader thread nor for room.
  events::TerminalOutputSource::Read read_waiting() {
    using Read = events::TerminalOutputSource::Read;
    const Read read = read_waiting_once();
    if (read == Read::left || read == Read::ended) {
      leave_reading_to_reader();
    } else if (!connection_reads.load(std::memory_order_relaxed)) {
      // A connection that still follows reads first again: another one's
      // end (a reloaded page's old socket) may have left it to the reader.
      connection_reads.store(true);
    }
    return read;
  }

  events::TerminalOutputSource::Read read_waiting_once() {
    using Read = events::TerminalOutputSource::Read;
    std::unique_lock lock(read_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return Read::left;
    if (reading_ended) return Read::ended;
    // The room is held before anything is read: what is read must go on.
    // Only the holder of read_mutex appends, so the stream's room holds.
    if (!output->has_room(kConnectionRead)) return Read::left;
    HeldRoom held;
    if (recording) {
      auto room = recording->hold_room(kConnectionRead + kStateRoom);
      if (!room) return Read::left;
      held.recording.emplace(std::move(*room));
    }
    if (app != nullptr) {
      auto web_view = app->hold_terminal_output_room(kConnectionRead);
      if (!web_view) return Read::left;
      held.web_view = *web_view;
    }
    if (connection_chunk.empty()) connection_chunk.assign(kConnectionRead, '\0');
    std::size_t filled = 0;
    const OutputRead read = read_batch(connection_chunk, filled);
    if (filled > 0) handle_output(std::string_view(connection_chunk.data(), filled), &held);
    if (app != nullptr && held.web_view > 0) app->release_terminal_output_room(held.web_view);
    // The end is the reader thread's to hand on, after the last byte; so is
    // a failed read, which it tries again.
    if (read == OutputRead::ended) return Read::ended;
    if (read == OutputRead::failed) return Read::left;
    if (filled == connection_chunk.size()) return Read::left;
    return filled > 0 ? Read::took : Read::nothing;
  }

  void watch() {
    for (int tick = 1;; ++tick) {
      {
        std::unique_lock lock(threads_mutex);
        if (threads_wake.wait_for(lock, kExitPollPeriod, [this] { return stop_watch; })) return;
      }
      if (exit_announced.load()) return;
      if (child.has_exited()) {
        if (!exited.exchange(true)) {
          log()->info("Child process exited for session {} (detected by waiter)", id);
          if (agent_type == "codex" && hooks && hooks->repair_codex_config) hooks->repair_codex_config();
        }
        announce_exit_after_output();
        return;
      }
      if (tick % 2 == 0) state_tick();
    }
  }

  // The web view hears of the end after the program's last output, which
  // may still wait in the terminal (or in a reader held up by a slow web
  // view) when the child is seen to have ended. The reader announces the
  // end once the output ends, as it does when the terminal hangs up with
  // its program. Something else may hold the terminal open (a job that
  // ignores the hang-up), and then the output never ends: the end is
  // announced here once nothing of the output waits to be read while no
  // read is under way (read_mutex): every read before has been handed on.
  void announce_exit_after_output() {
    for (;;) {
      {
        std::unique_lock lock(threads_mutex);
        if (threads_wake.wait_for(lock, kExitPollPeriod, [this] { return stop_watch || reader_done; })) return;
      }
      if (exit_announced.load()) return;
      {
        std::unique_lock read_lock(read_mutex, std::try_to_lock);
        // A hang-up counts as waiting: the reader then reads the end itself.
        if (!read_lock.owns_lock() || output_waiting()) continue;
      }
      if (claim_exit()) announce_exit(child.exit_status());
      return;
    }
  }

  void state_tick() {
    std::optional<AgentState> changed;
    {
      std::lock_guard lock(tracker_mutex);
      const AgentState previous = tracker.state();
      changed = tracker.check_idle_timeout();
      if (changed) complete_turn_locked(previous, *changed);
    }
    if (!changed) return;
    state_changed(*changed);
    if (*changed != AgentState::idle || !worktree_path) return;
    auto branch = current_worktree_branch(*worktree_path);
    {
      std::lock_guard lock(branch_mutex);
      if (branch == current_branch) return;
      current_branch = branch;
    }
    emit_branch(app, id, branch);
  }

  // Ends the watch thread: from now on the child ends because it is being
  // stopped, not by itself.
  void stop_watching() {
    {
      std::lock_guard lock(threads_mutex);
      stop_watch = true;
    }
    threads_wake.notify_all();
    if (watch_thread.joinable()) watch_thread.join();
  }

  // Stops the child (what hang_up left of the grace, see PtyChild::terminate)
  // and the threads; the reader is given a moment to read the last output
  // and announce the end itself.
  void stop(std::chrono::milliseconds grace) {
    stop_watching();
    child.terminate(grace);
    // A client that reads slowly must not hold up the end of the terminal.
    // Only now: with the child gone, what is left to read is the little the
    // terminal still holds, which the stream keeps for that client too.
    output->stop_waiting();
    {
      std::unique_lock lock(threads_mutex);
      if (!threads_wake.wait_for(lock, kReaderDrain, [this] { return reader_done; })) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(reader_stop.get(), &one, sizeof one);
      }
    }
    if (reader_thread.joinable()) reader_thread.join();
    if (recording) {
      recording->stop();
      recording->wait_finished(kWriterStopWait);
    }
    if (app != nullptr) app->terminal_output().forget(output);
  }

  // The end of a terminal that is forgotten: stopped, its output handed to
  // the keep_scrollback hook, as nothing else keeps it from now on.
  void stop_and_hand_over_output(std::chrono::milliseconds grace = kKillGrace) {
    stop(grace);
    if (hooks && hooks->keep_scrollback) hooks->keep_scrollback(id, output->tail(kLiveOutputCap).bytes);
  }
};

namespace {

using Ending = std::vector<std::pair<std::string, std::shared_ptr<PtyManager::Terminal>>>;

// Stops terminals taken out of the map, together: every one is hung up at
// once, then all share one grace (however many there are), then whatever
// still runs is killed and each terminal stopped and its output handed over.
// `each`: say of every one that ended in time that it did. Whether all did.
bool stop_together(const Ending& ending, std::chrono::milliseconds grace, bool each) {
  for (const auto& [id, terminal] : ending) {
    terminal->stop_watching();
    if (terminal->child.hang_up()) log()->info("Sent hang-up to agent for session {}", id);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& [id, terminal] : ending) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)terminal->child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
  }
  bool all_ended = true;
  for (const auto& [id, terminal] : ending) {
    if (!terminal->child.has_exited()) {
      all_ended = false;
      log()->warn("Force-killing agent for session {}", id);
    } else if (each) {
      log()->info("Agent exited gracefully for session {}", id);
    }
    // The grace is over: what still runs is killed at once.
    terminal->stop_and_hand_over_output(std::chrono::milliseconds(0));
    log()->info("Shut down PTY for session {}", id);
  }
  return all_ended;
}

// The terminal's side of a web-remote connection that reads its output.
class ConnectionReading final : public events::TerminalOutputSource {
 public:
  explicit ConnectionReading(const std::shared_ptr<PtyManager::Terminal>& terminal) : terminal_(terminal) {}

  int duplicate_output_descriptor() const override {
    auto terminal = terminal_.lock();
    return terminal ? ::fcntl(terminal->child.master_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  }
  Read read_waiting() override {
    auto terminal = terminal_.lock();
    return terminal ? terminal->read_waiting() : Read::ended;
  }
  void watch(bool watching) override {
    auto terminal = terminal_.lock();
    if (!terminal) return;
    if (watching) {
      terminal->connection_reads = true;
    } else {
      terminal->leave_reading_to_reader();
    }
  }

 private:
  std::weak_ptr<PtyManager::Terminal> terminal_;
};

}  // namespace

PtyManager::PtyManager() : hooks_(std::make_shared<const PtyManagerHooks>()) {}

PtyManager::~PtyManager() { shutdown_all(); }

void PtyManager::set_app(events::EventEmitter* app) {
  std::unique_lock lock(app_mutex_);
  app_ = app;
}

void PtyManager::set_hooks(PtyManagerHooks hooks) {
  std::unique_lock lock(app_mutex_);
  hooks_ = std::make_shared<const PtyManagerHooks>(std::move(hooks));
}

events::EventEmitter* PtyManager::app() const {
  std::shared_lock lock(app_mutex_);
  return app_;
}

std::shared_ptr<PtyManager::Terminal> PtyManager::find(std::string_view terminal_id) const {
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(terminal_id);
  return found == sessions_.end() ? nullptr : found->second;
}

bool PtyManager::contains(std::string_view terminal_id) const { return find(terminal_id) != nullptr; }

bool PtyManager::running_or_starting(std::string_view terminal_id) const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.find(terminal_id) != sessions_.end() || spawning_.contains(terminal_id);
}

std::size_t PtyManager::size() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

Result<void> PtyManager::spawn(const PtySpawnRequest& request) {
  const std::string& id = request.session_id;
  const std::string cwd_text = request.command_line.cwd.string();
  const std::string_view trimmed = trim_ascii(cwd_text);
  std::error_code ec;
  if (trimmed.empty() || !std::filesystem::is_directory(std::filesystem::path(trimmed), ec)) {
    return fail(AppError::invalid_operation(fmt::format(
        "PTY spawn refused: cwd is missing or not a directory (session={}, cwd={:?}). Refusing to fall through to "
        "the user's home folder.",
        id, trimmed)));
  }
  // The id is reserved for the whole spawn: a second spawn of the same id
  // that overlaps it is refused, so no child ever runs unregistered.
  {
    std::lock_guard lock(sessions_mutex_);
    if (closed_.load()) return fail(AppError::invalid_operation("The application is shutting down"));
    if (sessions_.contains(id) || spawning_.contains(id)) {
      return fail(AppError::invalid_operation(fmt::format("PTY already running for session {}", id)));
    }
    spawning_.insert(id);
  }
  struct Release {
    PtyManager& manager;
    const std::string& id;
    ~Release() {
      {
        std::lock_guard lock(manager.sessions_mutex_);
        manager.spawning_.erase(id);
      }
      manager.spawn_ended_.notify_all();
    }
  } release{*this, id};

  auto child = PtyChild::spawn(request.command_line, request.size);
  if (!child) return fail(child.error());

  platform::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::UniqueFd input_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd || !input_fd || !wake_fd) {
    return fail(AppError::internal(fmt::format("Failed to clone PTY reader: {}", std::strerror(errno))));
  }
  // Neither reads nor writes of the terminal ever wait: input it cannot take
  // yet is kept for the reader thread.
  const int flags = ::fcntl(child->master_fd(), F_GETFL);
  if (flags < 0 || ::fcntl(child->master_fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(AppError::internal(fmt::format("Failed to set up the PTY: {}", std::strerror(errno))));
  }

  auto terminal = std::make_shared<Terminal>(id, request.agent_type, std::move(*child));
  terminal->reader_stop = std::move(stop_fd);
  terminal->input_waiting = std::move(input_fd);
  terminal->reader_wake = std::move(wake_fd);
  terminal->watch_reader_fds();
  terminal->worktree_path = request.worktree_path;
  terminal->environment = request.command_line.env;
  terminal->app = app();
  {
    std::shared_lock lock(app_mutex_);
    terminal->hooks = hooks_;
  }
  if (terminal->app != nullptr) {
    const std::string_view base = base_session_id(id);
    if (auto running = find(base)) {
      std::lock_guard lock(running->counters_mutex);
      terminal->counters.agent_turn_seq = running->counters.agent_turn_seq;
      terminal->counters.command_seq = running->counters.command_seq;
      terminal->stores_counters = base == id;
    } else if (terminal->hooks->read_turn_counters) {
      const TurnCounters stored = terminal->hooks->read_turn_counters(base);
      terminal->counters.agent_turn_seq = stored.agent_turn_seq;
      terminal->counters.command_seq = stored.command_seq;
    }
  }
  if (request.worktree_path) terminal->current_branch = current_worktree_branch(*request.worktree_path);

  // Only a session's own terminal is recorded: its tape is the one that
  // checkpoints capture (and rotate) and that is played back. Nothing reads
  // the tape of a shell or a guest agent beside it, which would only grow,
  // keeping everything typed there (passwords too), until the session goes.
  if (base_session_id(id) != id) {
    log()->debug("No recording for terminal {}: not a session's own terminal", id);
  } else if (request.data_dir && !request.data_dir->empty()) {
    auto recording = open_session_recording(OpenRecordingRequest{terminal->app, id, request.agent_type,
                                                                 *request.data_dir / "recordings",
                                                                 request.size.cols, request.size.rows});
    if (recording) {
      terminal->recording = std::move(*recording);
      log()->info("Recording started for session {}", id);
    } else {
      log()->warn("Failed to start recording for session {}: {}", id, recording.error().text());
    }
  } else {
    log()->warn("Recording enabled but no data_dir for session {}", id);
  }

  // Opened once the terminal is whole, before the reader starts, so that a
  // client following the hub gets the run's output from its first byte. A
  // connection that follows the stream may try to read at once: it finds
  // the stream in place once it holds read_mutex.
  {
    std::lock_guard lock(terminal->read_mutex);
    terminal->output = terminal->app != nullptr
                           ? terminal->app->terminal_output().open(id, std::make_shared<ConnectionReading>(terminal))
                           : std::make_shared<events::TerminalStream>(id, 0);
  }
  terminal->reader_thread = std::thread([terminal] { terminal->read_output(); });
  terminal->watch_thread = std::thread([terminal] { terminal->watch(); });

  std::optional<std::string> branch;
  if (request.worktree_path) branch = current_worktree_branch(*request.worktree_path);
  std::shared_ptr<Terminal> replaced;
  {
    std::lock_guard lock(sessions_mutex_);
    auto& slot = sessions_[id];
    replaced = std::move(slot);
    slot = terminal;
  }
  if (replaced) replaced->stop_and_hand_over_output();
  if (branch) emit_branch(terminal->app, id, branch);
  log()->info("Spawned PTY for session {}: {} {}", id, request.command,
              fmt::format("[{}]", fmt::join(request.command_line.args, ", ")));
  return {};
}

Result<void> PtyManager::write(std::string_view terminal_id, std::string_view bytes, bool submitted) {
  auto terminal = find(terminal_id);
  if (!terminal) {
    log()->debug("pty write: no PTY for session {}; dropping input (teardown race)", terminal_id);
    return {};
  }
  if (terminal->exited.load()) return fail(ended_terminal(terminal_id, "more input"));
  if (auto taken = terminal->take_input(bytes); !taken) return taken;
  if (submitted) {
    TurnCounters snapshot;
    {
      std::lock_guard lock(terminal->counters_mutex);
      terminal->counters.command_seq = terminal->counters.command_seq.value_or(0) + 1;
      ++terminal->counters.pending_turns;
      snapshot = terminal->counters;
    }
    if (app() != nullptr && terminal->stores_counters && terminal->hooks->persist_continuity_snapshot) {
      terminal->hooks->persist_continuity_snapshot(terminal_id, snapshot);
    }
  }
  if (terminal->recording) terminal->recording->input(std::string{bytes});
  std::optional<AgentState> changed;
  {
    std::lock_guard lock(terminal->tracker_mutex);
    changed = terminal->tracker.note_input(submitted);
  }
  if (changed) terminal->state_changed(*changed);
  return {};
}

Result<void> PtyManager::resize(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(terminal_id);
  if (found == sessions_.end()) {
    log()->debug("pty resize: no PTY for session {}; ignoring (teardown race)", terminal_id);
    return {};
  }
  Terminal& terminal = *found->second;
  if (terminal.exited.load()) return fail(ended_terminal(terminal_id, "new size"));
  if (auto resized = terminal.child.resize(PtySize{cols, rows}); !resized) {
    return fail(AppError::internal(fmt::format("PTY resize error: {}", resized.error().text())));
  }
  {
    std::lock_guard tracker_lock(terminal.tracker_mutex);
    terminal.tracker.note_resize();
  }
  if (terminal.recording) terminal.recording->resize(cols, rows);
  log()->debug("Resized PTY for session {} to {}x{}", terminal_id, cols, rows);
  return {};
}

void PtyManager::note_user_typing(std::string_view terminal_id) {
  auto terminal = find(terminal_id);
  if (!terminal || terminal->exited.load()) return;
  std::optional<AgentState> changed;
  {
    std::lock_guard lock(terminal->tracker_mutex);
    changed = terminal->tracker.note_user_typing();
  }
  if (changed) terminal->state_changed(*changed);
}

Result<void> PtyManager::kill(std::string_view terminal_id) {
  std::shared_ptr<Terminal> terminal;
  {
    std::unique_lock lock(sessions_mutex_);
    spawn_ended_.wait(lock, [&] { return !spawning_.contains(terminal_id); });
    const auto found = sessions_.find(terminal_id);
    if (found == sessions_.end()) return {};
    terminal = std::move(found->second);
    sessions_.erase(found);
  }
  stop_together(Ending{{std::string(terminal_id), std::move(terminal)}}, kKillGrace, true);
  return {};
}

std::size_t PtyManager::kill_session_terminals(std::string_view session_id) {
  std::vector<std::pair<std::string, std::shared_ptr<Terminal>>> ending;
  {
    std::unique_lock lock(sessions_mutex_);
    // A terminal of the session still starting (a shell beside the agent
    // has a spawn of its own) is waited for: registered after the sweep, it
    // would run on in an ended session.
    spawn_ended_.wait(lock, [&] {
      return std::ranges::none_of(spawning_, [&](const std::string& id) { return base_session_id(id) == session_id; });
    });
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (base_session_id(it->first) == session_id) {
        ending.emplace_back(it->first, std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Hung up together, so that they use their grace at once.
  stop_together(ending, kKillGrace, true);
  return ending.size();
}

void PtyManager::shutdown_all() {
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> all;
  {
    std::unique_lock lock(sessions_mutex_);
    closed_.store(true);
    // A terminal still starting is waited for: registered after the sweep,
    // it would run on without its hang-up.
    spawn_ended_.wait(lock, [&] { return spawning_.empty(); });
    all.swap(sessions_);
  }
  if (all.empty()) return;
  // Hang up every terminal first, so that all of them use their grace at once.
  if (stop_together(Ending(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())), kExitGrace,
                    false)) {
    log()->info("All agents exited gracefully");
  }
}

std::optional<AgentState> PtyManager::get_agent_status(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  std::lock_guard lock(terminal->tracker_mutex);
  return terminal->tracker.state();
}

bool PtyManager::has_exited(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  return terminal && terminal->exited.load();
}

std::optional<std::string> reported_agent_state(const PtyManager& manager, std::string_view terminal_id) {
  if (manager.has_exited(terminal_id)) return std::string("exited");
  auto status = manager.get_agent_status(terminal_id);
  if (!status) return std::nullopt;
  return std::string(agent_state_name(*status));
}

std::vector<std::string> PtyManager::active_agent_lines() const {
  std::vector<std::string> lines;
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, terminal] : sessions_) {
    // An ended agent keeps its last state, but does nothing any more.
    if (terminal->exited.load()) continue;
    std::lock_guard tracker_lock(terminal->tracker_mutex);
    const AgentState state = terminal->tracker.state();
    if (state == AgentState::working) lines.push_back(id.substr(0, 8) + " (working)");
    if (state == AgentState::permission) lines.push_back(id.substr(0, 8) + " (waiting for input)");
  }
  return lines;
}

void PtyManager::set_branch(std::string_view terminal_id, std::optional<std::string> branch) {
  auto terminal = find(terminal_id);
  if (!terminal) return;
  std::lock_guard lock(terminal->branch_mutex);
  terminal->current_branch = std::move(branch);
}

std::string PtyManager::get_live_scrollback(std::string_view terminal_id) const {
  auto snapshot = live_output_snapshot(terminal_id);
  return snapshot ? std::move(snapshot->bytes) : std::string{};
}

std::optional<events::TerminalSnapshot> PtyManager::live_output_snapshot(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  return terminal->output->tail(kLiveOutputCap);
}

std::optional<LiveReplay> PtyManager::live_output_replay(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  LiveReplay replay;
  replay.ended = terminal->exited.load();
  {
    std::lock_guard lock(terminal->modes_mutex);
    replay.modes = terminal->modes;
  }
  replay.output = terminal->output->tail(kLiveOutputCap);
  return replay;
}

std::string replayed_bytes(const InputModes& before, const LiveReplay& live) {
  std::string bytes = switch_input_modes(before, live.modes);
  bytes += live.output.bytes;
  if (live.ended) bytes += switch_input_modes(live.modes, {});
  return bytes;
}

std::optional<events::TerminalSnapshot> PtyManager::live_output_since(std::string_view terminal_id, std::uint64_t run,
                                                                      std::uint64_t from) const {
  auto terminal = find(terminal_id);
  if (!terminal || terminal->output->run() != run) return std::nullopt;
  return terminal->output->since(from);
}

std::optional<pid_t> PtyManager::child_pid(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  return terminal->child.pid();
}

std::optional<platform::ExitStatus> PtyManager::exit_status(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  std::lock_guard lock(terminal->exit_mutex);
  return terminal->exit_status;
}

std::optional<TurnCounters> PtyManager::turn_counters(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  std::lock_guard lock(terminal->counters_mutex);
  return terminal->counters;
}

std::optional<std::uint64_t> PtyManager::reader_wakes(std::string_view terminal_id) const {
  auto terminal = find(terminal_id);
  if (!terminal) return std::nullopt;
  return terminal->reader_wakes.load(std::memory_order_relaxed);
}

bool PtyManager::send_recording_keyframe(std::string_view terminal_id, std::string bytes) {
  auto terminal = find(terminal_id);
  return terminal && terminal->recording && terminal->recording->keyframe(std::move(bytes));
}

std::optional<Result<std::filesystem::path>> PtyManager::capture_recording(std::string_view terminal_id,
                                                                           std::chrono::milliseconds timeout) {
  auto terminal = find(terminal_id);
  if (!terminal || !terminal->recording) return std::nullopt;
  return terminal->recording->capture_for(timeout);
}

bool PtyManager::flush_recording(std::string_view terminal_id, std::chrono::milliseconds timeout) {
  auto terminal = find(terminal_id);
  if (!terminal || !terminal->recording) return false;
  return terminal->recording->flush_for(timeout);
}

bool PtyManager::restore_recording_after_failed_capture(std::string_view terminal_id,
                                                        std::filesystem::path captured) {
  auto terminal = find(terminal_id);
  if (!terminal || !terminal->recording) return false;
  auto reply = terminal->recording->restore_after_failed_capture(std::move(captured));
  if (!reply) return false;
  reply->wait_for(std::chrono::seconds(2));
  return true;
}

}  // namespace quaverlin::terminal

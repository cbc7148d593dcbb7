#pragma once
// Terminal output as one ordered byte stream per run of a terminal, for the
// web remote. Every byte has an offset (counted from the run's start), so a
// client drops what it already holds and sees a hole as a jump in offsets.
//
// The stream keeps its newest bytes in a ring. Each reader (one per client)
// has its own position in it; nothing is copied per reader until it reads.
// The writer (the terminal's output reader) waits while a reader that keeps
// up would be overrun, so a fast client loses nothing and the terminal's
// program is slowed to what the clients take. A reader that holds the writer
// back longer than the stall limit (a paused or vanished client) is let go:
// the writer runs on, and that reader next reads from the oldest byte still
// held, so its client sees the hole and resyncs from the scroll-back. The
// end of the output (with how the process ended) comes after the last byte.
// Once the terminal is being stopped the writer waits for nobody: its last
// output (bounded: the child is gone) is kept in a ring grown for it rather
// than written over what a reader that was held for has not read yet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::events {

class TerminalStream;

// The terminal behind a stream, for a web-remote connection that watches the
// terminal's output itself: an echo then reaches the client's socket on the
// thread that saw it come, with no hand-over from the terminal's reader
// thread. A moment after output came the reader thread reads whatever the
// connection has not taken, so nothing depends on the connection reading at
// all; the two never read at once, and each read goes through the same
// steps (recording, stream, web view) in the order it was read.
class TerminalOutputSource {
 public:
  // took: output was read and handed on; nothing: none waited; left: left to
  // the reader thread (it is reading, a burst, or no room was free); ended:
  // the output has ended.
  enum class Read { took, nothing, left, ended };

  virtual ~TerminalOutputSource() = default;
  // A descriptor of the caller's own (it closes it), readable when output
  // waits; -1 when there is none.
  [[nodiscard]] virtual int duplicate_output_descriptor() const = 0;
  // Never waits: reads a little of what waits when the reader thread is not
  // reading and room for it is held first in the stream, the recording and
  // the web view. After left or ended the reader thread reads at once again.
  virtual Read read_waiting() = 0;
  // true: the caller watches the output, and the reader thread lets it read
  // first (reading itself what is still there a moment after it came, so
  // that nothing waits for long if the caller does not come); false: the
  // reader thread reads at once. A caller sets it once while it reads first;
  // after read_waiting gave left or ended it sets it again to read first.
  virtual void watch(bool watching) = 0;
};

// The newest bytes of a run and where they end.
struct TerminalSnapshot {
  std::uint64_t run = 0;
  std::uint64_t end = 0;  // the offset just past the last byte
  std::string bytes;      // starts at a line (or at least a character) boundary
};

// What a reader takes: bytes from `offset` on (a hole when `offset` is past
// where the reader was), or, once, the end of the output.
struct TerminalRead {
  std::uint64_t offset = 0;
  std::string bytes;
  std::optional<std::string> exit_payload;  // compact JSON, set once after the last byte
};

// One reader's position. Destroying it (or detach) stops it holding the writer.
class TerminalReader {
 public:
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;
  ~TerminalReader();

  [[nodiscard]] const std::string& terminal_id() const;
  [[nodiscard]] std::uint64_t run() const;
  // Never waits: at most `max_bytes` from the reader's position; nothing
  // when it has read everything (and the end, if any, was taken).
  [[nodiscard]] std::optional<TerminalRead> take(std::size_t max_bytes);
  // Whether take() would give something now.
  [[nodiscard]] bool has_more() const;
  // Whether the output has ended, whether or not this reader has taken all
  // of it (and the end) yet.
  [[nodiscard]] bool output_ended() const;
  void detach();

 private:
  friend class TerminalStream;
  struct Private {};

 public:
  TerminalReader(Private, std::shared_ptr<TerminalStream> stream, std::uint64_t position, bool ended);

 private:
  std::shared_ptr<TerminalStream> stream_;
  // Guarded by the stream's lock.
  std::uint64_t position_;
  bool let_go_ = false;   // no longer holds the writer back
  bool holds_ = true;     // false: never holds the writer back
  bool ended_ = false;    // the end was taken, or came before the reader
  bool attached_ = true;
  std::function<void()> wake_;
};

class TerminalStream : public std::enable_shared_from_this<TerminalStream> {
 public:
  static constexpr std::size_t kCapacity = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kReaderStall{5000};
  // How far the ring may grow for the output that comes after stop_waiting,
  // as a multiple of its capacity.
  static constexpr std::size_t kStoppedGrowth = 4;

  TerminalStream(std::string terminal_id, std::uint64_t run, std::size_t capacity = kCapacity,
                 std::chrono::milliseconds reader_stall = kReaderStall,
                 std::shared_ptr<TerminalOutputSource> source = nullptr);
  TerminalStream(const TerminalStream&) = delete;
  TerminalStream& operator=(const TerminalStream&) = delete;

  [[nodiscard]] const std::string& terminal_id() const { return terminal_id_; }
  [[nodiscard]] std::uint64_t run() const { return run_; }
  // The terminal's side, for a connection that reads the output itself; none
  // when the stream is fed otherwise.
  [[nodiscard]] const std::shared_ptr<TerminalOutputSource>& source() const { return source_; }

  // Appends the bytes; waits for the readers that keep up (see above).
  // Returns the offset of the first of them.
  std::uint64_t append(std::string_view bytes);
  // The output has ended: readers get `exit_payload_json` after the last byte.
  void close(std::string exit_payload_json);
  // From now on append never waits (the terminal is being stopped).
  void stop_waiting();
  // Whether `count` more bytes would be appended without waiting. With one
  // writer the room it sees only grows until it appends: readers move on,
  // and a new one starts at the end.
  [[nodiscard]] bool has_room(std::size_t count) const;

  // The newest bytes, at most `limit`, cut so that they start after a line
  // break, or at the start of a character when no line break is near.
  [[nodiscard]] TerminalSnapshot tail(std::size_t limit) const;
  // The bytes from offset `from` to the end, when the ring still holds all
  // of them (a client repairing a hole); `bytes` then starts at `from`.
  [[nodiscard]] std::optional<TerminalSnapshot> since(std::uint64_t from) const;
  [[nodiscard]] std::uint64_t end() const;

  // Whether a reader holds the writer back while it keeps up (see above), or
  // never does: the writer then runs on past it, and it next reads past a
  // hole (a reader whose consumer must never slow the terminal).
  enum class Pace { held, never_held };

  // A reader from the current end on; `wake` is called (from the writer's
  // thread, without any lock held) when it has something new to take.
  [[nodiscard]] std::shared_ptr<TerminalReader> attach(std::function<void()> wake, Pace pace = Pace::held);

 private:
  friend class TerminalReader;
  [[nodiscard]] std::uint64_t oldest_locked() const;
  void copy_out_locked(std::uint64_t from, std::size_t count, std::string& out) const;
  [[nodiscard]] bool room_for_locked(std::size_t count) const;
  void append_piece(std::string_view piece, std::vector<std::function<void()>>& wakes);
  void grow_locked(std::size_t count);
  void place_locked(std::uint64_t offset, std::string_view bytes);

  const std::string terminal_id_;
  const std::uint64_t run_;
  const std::chrono::milliseconds reader_stall_;
  const std::shared_ptr<TerminalOutputSource> source_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  const std::size_t capacity_;
  std::vector<char> ring_;
  std::uint64_t head_ = 0;    // offset of the next byte appended
  std::uint64_t oldest_ = 0;  // offset of the oldest byte held
  std::optional<std::string> exit_payload_;
  bool stop_waiting_ = false;
  std::vector<TerminalReader*> readers_;
};

// Where a terminal's cut scroll-back starts in `bytes` when at most `limit`
// of its newest bytes are kept: after the first line break of the kept part,
// or, when none comes within its first 64 KiB, at the first byte that starts
// a character. Shared by every cap on terminal output.
[[nodiscard]] std::size_t scrollback_cut(std::string_view bytes, std::size_t limit);

// Every terminal stream of the application, and the web-remote clients that
// follow them. A listener hears of every stream open now and of each one
// opened later, before the stream gets its first byte.
class TerminalOutputHub {
 public:
  using Opened = std::function<void(const std::shared_ptr<TerminalStream>&)>;

  struct State;

  // Stops the listener; harmless after the hub is gone.
  class Listening {
   public:
    Listening(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
  };

  TerminalOutputHub();

  // A new run under `terminal_id`, replacing the stream of an earlier run.
  [[nodiscard]] std::shared_ptr<TerminalStream> open(std::string terminal_id,
                                                     std::shared_ptr<TerminalOutputSource> source = nullptr);
  // Forgets the stream (when it is still the one under its id); readers keep it.
  void forget(const std::shared_ptr<TerminalStream>& stream);
  [[nodiscard]] std::unique_ptr<Listening> listen(Opened opened);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::events

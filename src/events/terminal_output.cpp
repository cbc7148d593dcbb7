#include "events/terminal_output.hpp"

#include <algorithm>

namespace quaverlin::events {
namespace {

// How far past the cut a line break is looked for before a character
// boundary is taken instead (a single line of megabytes).
constexpr std::size_t kLineSearch = 64 * 1024;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t scrollback_cut(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return 0;
  const std::size_t begin = bytes.size() - limit;
  if (bytes[begin - 1] == '\n') return begin;
  const std::string_view window = bytes.substr(begin, kLineSearch);
  if (const auto newline = window.find('\n'); newline != std::string_view::npos) return begin + newline + 1;
  std::size_t at = begin;
  // A UTF-8 character has at most three continuation bytes.
  for (int i = 0; i < 3 && at < bytes.size() && is_continuation(bytes[at]); ++i) ++at;
  return at;
}

TerminalReader::TerminalReader(Private, std::shared_ptr<TerminalStream> stream, std::uint64_t position, bool ended)
    : stream_(std::move(stream)), position_(position), ended_(ended) {}

TerminalReader::~TerminalReader() { detach(); }

const std::string& TerminalReader::terminal_id() const { return stream_->terminal_id(); }
std::uint64_t TerminalReader::run() const { return stream_->run(); }

void TerminalReader::detach() {
  {
    std::lock_guard lock(stream_->mutex_);
    if (!attached_) return;
    attached_ = false;
    std::erase(stream_->readers_, this);
  }
  stream_->room_.notify_all();
}

bool TerminalReader::has_more() const {
  std::lock_guard lock(stream_->mutex_);
  return attached_ && (position_ < stream_->head_ || (stream_->exit_payload_ && !ended_));
}

bool TerminalReader::output_ended() const {
  std::lock_guard lock(stream_->mutex_);
  return stream_->exit_payload_.has_value();
}

std::optional<TerminalRead> TerminalReader::take(std::size_t max_bytes) {
  TerminalStream& stream = *stream_;
  std::optional<TerminalRead> read;
  {
    std::lock_guard lock(stream.mutex_);
    if (!attached_) return std::nullopt;
    position_ = std::max(position_, stream.oldest_locked());
    if (position_ < stream.head_) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, stream.head_ - position_));
      read.emplace();
      read->offset = position_;
      stream.copy_out_locked(position_, count, read->bytes);
      position_ += count;
    } else if (stream.exit_payload_ && !ended_) {
      ended_ = true;
      read.emplace();
      read->offset = position_;
      read->exit_payload = stream.exit_payload_;
    }
    // Caught up: from now on it holds the writer back again.
    if (position_ == stream.head_) let_go_ = false;
    if (!read) return std::nullopt;
  }
  stream.room_.notify_all();
  return read;
}

TerminalStream::TerminalStream(std::string terminal_id, std::uint64_t run, std::size_t capacity,
                               std::chrono::milliseconds reader_stall,
                               std::shared_ptr<TerminalOutputSource> source)
    : terminal_id_(std::move(terminal_id)),
      run_(run),
      reader_stall_(reader_stall),
      source_(std::move(source)),
      capacity_(std::max<std::size_t>(capacity, 16)),
      ring_(capacity_) {}

std::uint64_t TerminalStream::oldest_locked() const { return oldest_; }

void TerminalStream::copy_out_locked(std::uint64_t from, std::size_t count, std::string& out) const {
  const std::size_t at = static_cast<std::size_t>(from % ring_.size());
  const std::size_t first = std::min(count, ring_.size() - at);
  out.append(ring_.data() + at, first);
  out.append(ring_.data(), count - first);
}

bool TerminalStream::room_for_locked(std::size_t count) const {
  return std::ranges::all_of(readers_, [&](const TerminalReader* reader) {
    return !reader->holds_ || reader->let_go_ || reader->ended_ || head_ + count - reader->position_ <= ring_.size();
  });
}

std::uint64_t TerminalStream::append(std::string_view bytes) {
  // The stream has one writer: nobody else moves its end meanwhile.
  const std::uint64_t first = end();
  // Pieces of a quarter of the ring, so that a reader that keeps up always
  // has room to be waited for.
  const std::size_t piece = capacity_ / 4;
  std::vector<std::function<void()>> wakes;
  while (!bytes.empty()) {
    const std::size_t count = std::min(piece, bytes.size());
    append_piece(bytes.substr(0, count), wakes);
    bytes.remove_prefix(count);
    for (const auto& wake : wakes) wake();
    wakes.clear();
  }
  return first;
}

void TerminalStream::place_locked(std::uint64_t offset, std::string_view bytes) {
  const std::size_t at = static_cast<std::size_t>(offset % ring_.size());
  const std::size_t first = std::min(bytes.size(), ring_.size() - at);
  std::copy_n(bytes.data(), first, ring_.data() + at);
  std::copy_n(bytes.data() + first, bytes.size() - first, ring_.data());
}

void TerminalStream::grow_locked(std::size_t count) {
  // The unread part of every reader still held for, and the new bytes.
  std::uint64_t lowest = head_;
  for (const TerminalReader* reader : readers_) {
    if (reader->holds_ && !reader->let_go_ && !reader->ended_) lowest = std::min(lowest, reader->position_);
  }
  const auto needed = static_cast<std::size_t>(head_ + count - lowest);
  const std::size_t size = std::min(needed, capacity_ * kStoppedGrowth);
  if (size <= ring_.size()) return;
  std::string held;
  copy_out_locked(oldest_, static_cast<std::size_t>(head_ - oldest_), held);
  ring_.assign(size, '\0');
  place_locked(oldest_, held);
}

void TerminalStream::append_piece(std::string_view piece, std::vector<std::function<void()>>& wakes) {
  std::unique_lock lock(mutex_);
  if (!stop_waiting_ && !room_for_locked(piece.size())) {
    const auto deadline = std::chrono::steady_clock::now() + reader_stall_;
    while (!stop_waiting_ && !room_for_locked(piece.size())) {
      if (room_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
      for (TerminalReader* reader : readers_) {
        if (!reader->ended_ && head_ + piece.size() - reader->position_ > ring_.size()) reader->let_go_ = true;
      }
      break;
    }
  }
  // Also when the stop came while this piece waited.
  if (stop_waiting_ && !room_for_locked(piece.size())) grow_locked(piece.size());
  place_locked(head_, piece);
  head_ += piece.size();
  if (head_ - oldest_ > ring_.size()) oldest_ = head_ - ring_.size();
  for (const TerminalReader* reader : readers_) {
    if (reader->wake_) wakes.push_back(reader->wake_);
  }
}

void TerminalStream::close(std::string exit_payload_json) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (exit_payload_) return;
    exit_payload_ = std::move(exit_payload_json);
    for (const TerminalReader* reader : readers_) {
      if (reader->wake_) wakes.push_back(reader->wake_);
    }
  }
  for (const auto& wake : wakes) wake();
}

bool TerminalStream::has_room(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return stop_waiting_ || room_for_locked(count);
}

void TerminalStream::stop_waiting() {
  {
    std::lock_guard lock(mutex_);
    stop_waiting_ = true;
  }
  room_.notify_all();
}

TerminalSnapshot TerminalStream::tail(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  TerminalSnapshot snapshot{run_, head_, {}};
  const std::uint64_t held = head_ - oldest_locked();
  // One byte before the kept part, when held, tells whether it starts a line.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(held, limit + 1));
  std::string bytes;
  copy_out_locked(head_ - count, count, bytes);
  const bool from_start = head_ - count == 0 && count <= limit;
  const std::size_t cut = from_start ? 0 : scrollback_cut(bytes, std::min(limit, count - 1));
  snapshot.bytes = bytes.substr(cut);
  return snapshot;
}

std::optional<TerminalSnapshot> TerminalStream::since(std::uint64_t from) const {
  std::lock_guard lock(mutex_);
  if (from < oldest_ || from > head_) return std::nullopt;
  TerminalSnapshot range{run_, head_, {}};
  copy_out_locked(from, static_cast<std::size_t>(head_ - from), range.bytes);
  return range;
}

std::uint64_t TerminalStream::end() const {
  std::lock_guard lock(mutex_);
  return head_;
}

std::shared_ptr<TerminalReader> TerminalStream::attach(std::function<void()> wake, Pace pace) {
  std::lock_guard lock(mutex_);
  auto reader = std::make_shared<TerminalReader>(TerminalReader::Private{}, shared_from_this(), head_,
                                                 exit_payload_.has_value());
  reader->wake_ = std::move(wake);
  reader->holds_ = pace == Pace::held;
  readers_.push_back(reader.get());
  return reader;
}

struct TerminalOutputHub::State {
  std::mutex mutex;
  std::uint64_t next_run = 1;
  std::uint64_t next_listener = 1;
  std::map<std::string, std::shared_ptr<TerminalStream>, std::less<>> streams;
  std::map<std::uint64_t, Opened> listeners;
};

TerminalOutputHub::TerminalOutputHub() : state_(std::make_shared<State>()) {}

TerminalOutputHub::Listening::~Listening() {
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->listeners.erase(id_);
}

std::shared_ptr<TerminalStream> TerminalOutputHub::open(std::string terminal_id,
                                                       std::shared_ptr<TerminalOutputSource> source) {
  std::lock_guard lock(state_->mutex);
  auto stream = std::make_shared<TerminalStream>(terminal_id, state_->next_run++, TerminalStream::kCapacity,
                                                 TerminalStream::kReaderStall, std::move(source));
  state_->streams[std::move(terminal_id)] = stream;
  for (const auto& [id, opened] : state_->listeners) opened(stream);
  return stream;
}

void TerminalOutputHub::forget(const std::shared_ptr<TerminalStream>& stream) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->streams.find(stream->terminal_id());
  if (found != state_->streams.end() && found->second == stream) state_->streams.erase(found);
}

std::unique_ptr<TerminalOutputHub::Listening> TerminalOutputHub::listen(Opened opened) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_listener++;
  for (const auto& [name, stream] : state_->streams) opened(stream);
  state_->listeners.emplace(id, std::move(opened));
  return std::make_unique<Listening>(state_, id);
}

}  // namespace quaverlin::events

/*
 * Keeps a session's state in a folder derived from its worktree path: scrollback as one raw file,
 * histories and recordings as numbered, encoded chunk files. Text too long for one chunk is cut at
 * line ends, every chunk is encoded and renamed into place, and numbering goes on after the
 * largest ordinal found in the folder. Recordings pass line by line, from memory or from a file,
 * through one shared writer that repeats the header in each chunk and removes its finished chunks
 * when it fails. Snapshots keep the stored bytes as they are, so restoring them needs no codec.
 */
#include "substrate/zorv/state_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "substrate/file_bytes.hpp"
#include "substrate/zorv/codec.hpp"
#include "text/utf8.hpp"

namespace quaverlin::substrate::zorv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::zorv";

// What differs between the two kinds of history: the folder under the state folder, the error for
// a line that fits no chunk, and the text for running out of ordinals.
struct HistoryNames {
  std::string_view folder;
  PayloadError::Kind too_large;
  std::string_view overflow;
};

HistoryNames names_of(HistoryKind kind) {
  if (kind == HistoryKind::agent) {
    return {"agent-history", PayloadError::Kind::agent_history_too_large, "agent history chunk ordinal overflow"};
  }
  return {"terminal-history", PayloadError::Kind::terminal_history_too_large,
          "terminal history chunk ordinal overflow"};
}

// Pads to at least four digits and grows beyond that: 7 in "recording" gives
// "recording/0007.cast", 12345 gives "recording/12345.cast". The name is relative to the state
// folder, and parse_chunk_ordinal reads its last part back.
std::string chunk_name(std::string_view folder, std::uint64_t ordinal, std::string_view extension) {
  return fmt::format("{}/{:04}.{}", folder, ordinal, extension);
}

// Cuts after every line feed; the last piece may lack one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // The line feed stays with its line, so the pieces lie end to end and add up to the input:
    // "a\nb" gives "a\n" and "b". The pieces are views and live only as long as the text.
    const auto line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    lines.push_back(line);
    text.remove_prefix(line.size());
  }
  return lines;
}

PayloadResult<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return payload_fail(payload_io_error(dir, ec));
  return {};
}

}  // namespace

// Finds the folder from the path alone, without touching the disk. "/a/w/repo" gives
// "/a/session-state/repo"; any other place, such as "/src/repo", gives
// "/src/.quaverlin-session-state/repo".
fs::path session_state_dir(const fs::path& worktree) {
  // A path with a trailing slash has an empty filename; taking its parent makes "/a/w/repo/" and
  // "/a/w/repo" lead to the same folder.
  const fs::path clean = worktree.has_filename() ? worktree : worktree.parent_path();
  std::string name = clean.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "unknown";
  const fs::path parent = clean.parent_path();
  if (parent.filename() == "w" && parent.has_parent_path() && parent.parent_path() != parent) {
    return parent.parent_path() / "session-state" / name;
  }
  return (parent.empty() ? fs::path(".") : parent) / ".quaverlin-session-state" / name;
}

// Accepts at least four digits, a dot and exactly this extension: "0007.cast" gives 7, while
// "12.cast" and "0007.tmp" give none. None therefore means "not a chunk", and callers skip such
// files without an error.
std::optional<std::uint32_t> parse_chunk_ordinal(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size() + 1) return std::nullopt;
  const auto suffix = name.substr(name.size() - extension.size() - 1);
  if (suffix[0] != '.' || suffix.substr(1) != extension) return std::nullopt;
  const auto digits = name.substr(0, name.size() - extension.size() - 1);
  if (digits.size() < 4) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits that do not fit 32 bits end up here: "4294967296.cast" is not taken as a chunk.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Returns one more than the largest ordinal present, so gaps are not filled: 1 and 3 give 4, and a
// folder without chunks gives 1. The folder has to exist already.
PayloadResult<std::uint64_t> next_chunk_ordinal(const fs::path& folder, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return payload_fail(payload_io_error(folder, ec));
  // Held in 64 bits so that adding one to the largest 32-bit ordinal gives 4294967296 and does not
  // wrap to 0; the writers then refuse it.
  std::uint64_t largest = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (auto ordinal = parse_chunk_ordinal(name, extension)) largest = std::max<std::uint64_t>(largest, *ordinal);
  }
  if (ec) return payload_fail(payload_io_error(folder, ec));
  return largest + 1;
}

// The bytes go to a neighbour in the same folder first, so the rename stays on one file system and
// the final name never shows a half-written file. For a chunk "0007.cast" the neighbour is
// "0007.tmp", which no chunk listing picks up.
PayloadResult<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  if (auto ec = write_file_bytes(temporary, bytes)) return payload_fail(payload_io_error(temporary, ec));
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return payload_fail(payload_io_error(path, ec));
  return {};
}

// Empty bytes mean "no scrollback" and remove the file; it is no error if there was none.
// Otherwise the returned name is relative to the state folder. The size is checked before anything
// is created, so a refused scrollback leaves the earlier file as it was.
PayloadResult<std::optional<std::string>> write_scrollback_state(const fs::path& worktree, std::string_view bytes) {
  const fs::path file = session_state_dir(worktree) / "scrollback";
  if (bytes.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return payload_fail(payload_io_error(file, ec));
    return std::optional<std::string>{};
  }
  if (bytes.size() > kScrollbackLimit) return payload_fail(PayloadError::of(PayloadError::Kind::scrollback_too_large));
  if (auto r = create_dirs(file.parent_path()); !r) return payload_fail(r.error());
  if (auto ec = write_file_bytes(file, bytes)) return payload_fail(payload_io_error(file, ec));
  return std::optional<std::string>("scrollback");
}

// A missing file is a valid state and leaves bytes unset, which differs from a file that exists
// and is empty. The path is kept with it, so the restore needs no worktree.
PayloadResult<ScrollbackSnapshot> read_scrollback_state(const fs::path& worktree) {
  ScrollbackSnapshot snapshot{session_state_dir(worktree) / "scrollback", std::nullopt};
  auto bytes = read_file_bytes(snapshot.path);
  if (bytes) {
    snapshot.bytes = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return payload_fail(payload_io_error(snapshot.path, bytes.error()));
  }
  return snapshot;
}

PayloadResult<void> restore_scrollback_state(const ScrollbackSnapshot& snapshot) {
  // Nothing was there when the snapshot was taken, so a file written since has to go.
  if (!snapshot.bytes) {
    std::error_code ec;
    fs::remove(snapshot.path, ec);
    if (ec) return payload_fail(payload_io_error(snapshot.path, ec));
    return {};
  }
  if (auto r = create_dirs(snapshot.path.parent_path()); !r) return r;
  if (auto ec = write_file_bytes(snapshot.path, *snapshot.bytes)) {
    return payload_fail(payload_io_error(snapshot.path, ec));
  }
  return {};
}

// Adds the text after the chunks already in the folder and returns the new names relative to the
// state folder. The limit counts plain bytes before encoding. Empty text writes nothing and does
// not create the folder.
PayloadResult<std::vector<std::string>> write_history_chunks(HistoryKind kind, const fs::path& worktree,
                                                             std::string_view bytes) {
  std::vector<std::string> written;
  if (bytes.empty()) return written;
  const auto names = names_of(kind);
  const fs::path state = session_state_dir(worktree);
  const fs::path dir = state / names.folder;
  if (auto r = create_dirs(dir); !r) return payload_fail(r.error());
  auto first = next_chunk_ordinal(dir, "jsonl");
  if (!first) return payload_fail(first.error());
  std::vector<std::string_view> chunks;
  if (bytes.size() <= kHistoryChunkLimit) {
    chunks.push_back(bytes);
  } else {
    const char* start = nullptr;
    std::size_t length = 0;
    // Packs whole lines greedily as one growing view, which works because the lines adjoin in
    // memory. With a limit of 10 and lines of 4, 5 and 3 bytes, the first two make a chunk of 9
    // and the third starts a new one.
    for (auto line : split_lines(bytes)) {
      // All cutting happens before the first file is written, so a line too long for any chunk is
      // refused with no new chunk on disk.
      if (line.size() > kHistoryChunkLimit) return payload_fail(PayloadError::of(names.too_large));
      if (start != nullptr && length + line.size() <= kHistoryChunkLimit) {
        length += line.size();
        continue;
      }
      if (start != nullptr) chunks.emplace_back(start, length);
      start = line.data();
      length = line.size();
    }
    if (start != nullptr) chunks.emplace_back(start, length);
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::uint64_t ordinal = *first + i;
    // parse_chunk_ordinal reads 32 bits only; a chunk numbered higher would be written but never
    // found again.
    if (ordinal > std::numeric_limits<std::uint32_t>::max()) return payload_fail(payload_io_error(dir, names.overflow));
    auto name = chunk_name(names.folder, ordinal, "jsonl");
    auto encoded = encode_payload_blob(chunks[i]);
    if (!encoded) return payload_fail(PayloadError::codec(encoded.error()));
    if (auto r = write_file_atomically(state / name, *encoded); !r) return payload_fail(r.error());
    written.push_back(std::move(name));
  }
  return written;
}

PayloadResult<void> clear_history_state(HistoryKind kind, const fs::path& worktree) {
  const fs::path dir = session_state_dir(worktree) / names_of(kind).folder;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return payload_fail(payload_io_error(dir, ec));
  return {};
}

// The folder is gone when writing starts, so numbering begins at 1. With empty bytes the folder
// stays away altogether.
PayloadResult<void> write_history_state(HistoryKind kind, const fs::path& worktree, std::string_view bytes) {
  if (auto r = clear_history_state(kind, worktree); !r) return r;
  auto written = write_history_chunks(kind, worktree, bytes);
  if (!written) return payload_fail(written.error());
  return {};
}

// Descends through folder while root stays fixed, so each name is relative to the top, with "/"
// between parts on every platform. Links are skipped; bytes are taken as stored, without decoding.
PayloadResult<void> read_state_dir_snapshot(const fs::path& root, const fs::path& folder, HistorySnapshot& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return payload_fail(payload_io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return payload_fail(payload_io_error(it->path(), ec));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto r = read_state_dir_snapshot(root, it->path(), out); !r) return r;
      continue;
    }
    auto bytes = read_file_bytes(it->path());
    if (!bytes) return payload_fail(payload_io_error(it->path(), bytes.error()));
    const auto relative = it->path().lexically_relative(root);
    // restore_history_state joins these names to its own folder, and a name that starts with ".."
    // would lead out of it.
    if (relative.empty() || *relative.begin() == "..") {
      return payload_fail(payload_io_error(it->path(), "file lies outside the snapshot folder"));
    }
    out.emplace_back(relative.generic_string(), std::move(*bytes));
  }
  if (ec) return payload_fail(payload_io_error(folder, ec));
  return {};
}

// A missing folder gives none, and an existing empty one gives an empty list. Restoring either
// leaves no history folder behind.
PayloadResult<std::optional<HistorySnapshot>> snapshot_history_state(HistoryKind kind, const fs::path& worktree) {
  const fs::path dir = session_state_dir(worktree) / names_of(kind).folder;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return std::optional<HistorySnapshot>{};
  HistorySnapshot snapshot;
  if (auto r = read_state_dir_snapshot(dir, dir, snapshot); !r) return payload_fail(r.error());
  return std::optional<HistorySnapshot>(std::move(snapshot));
}

PayloadResult<void> restore_history_state(HistoryKind kind, const std::optional<HistorySnapshot>& snapshot,
                                          const fs::path& worktree) {
  // Clearing comes first so that chunks written after the snapshot do not remain beside the
  // restored ones.
  if (auto r = clear_history_state(kind, worktree); !r) return r;
  if (!snapshot) return {};
  const fs::path dir = session_state_dir(worktree) / names_of(kind).folder;
  for (const auto& [relative, bytes] : *snapshot) {
    const fs::path file = dir / relative;
    if (auto r = create_dirs(file.parent_path()); !r) return r;
    if (auto ec = write_file_bytes(file, bytes)) return payload_fail(payload_io_error(file, ec));
  }
  return {};
}

// Takes names as the recording writer collects them, relative to the state folder. A chunk that
// cannot be removed is only logged, so the caller can still report the error that led here.
void clean_partial_recording_chunks(const fs::path& worktree, const std::vector<std::string>& names) {
  const fs::path state = session_state_dir(worktree);
  for (const auto& name : names) {
    std::error_code ec;
    fs::remove(state / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      logging::logger(kLogTarget)->warn("failed to clean partial recording chunk {} after write error: {}",
                                        (state / name).string(), ec.message());
    }
  }
}

namespace {

// Writes the recording whose lines `next` gives one at a time (true with a
// line, false at the end; a line views storage that lives until the next
// call) as chunk files: each chunk the header and as many whole lines as fit
// the chunk limit. Only the chunk being filled is held in memory.
template <class Next>
PayloadResult<std::vector<std::string>> write_recording_lines(const fs::path& worktree, Next&& next) {
  std::vector<std::string> written;
  const fs::path state = session_state_dir(worktree);
  const fs::path dir = state / "recording";
  std::optional<std::uint64_t> ordinal;
  std::string header;
  std::string current;
  std::size_t lines_size = 0;
  bool first_line = true;
  bool blank = true;
  auto failed = [&](PayloadError error) -> PayloadResult<std::vector<std::string>> {
    clean_partial_recording_chunks(worktree, written);
    return payload_fail(std::move(error));
  };
  auto emit = [&]() -> PayloadResult<void> {
    // The folder is created and scanned at the first chunk only. A recording that is just a header
    // therefore leaves no empty folder, and later chunks count on without another scan.
    if (!ordinal) {
      if (auto r = create_dirs(dir); !r) return payload_fail(r.error());
      auto first = next_chunk_ordinal(dir, "cast");
      if (!first) return payload_fail(first.error());
      ordinal = *first;
    }
    if (*ordinal > std::numeric_limits<std::uint32_t>::max()) {
      return payload_fail(payload_io_error(dir, "recording chunk ordinal overflow"));
    }
    auto name = chunk_name("recording", (*ordinal)++, "cast");
    auto encoded = encode_recording_plan(current);
    if (!encoded) return payload_fail(PayloadError::codec(encoded.error()));
    if (auto r = write_file_atomically(state / name, *encoded); !r) return payload_fail(r.error());
    // Recorded only after the rename has succeeded, so the list names exactly the finished chunks
    // that a later failure has to remove.
    written.push_back(std::move(name));
    current.clear();
    lines_size = 0;
    return {};
  };
  std::string_view line;
  for (;;) {
    auto got = next(line);
    if (!got) return failed(got.error());
    if (!*got) break;
    if (first_line) {
      first_line = false;
      // Only the first line can be the header. It is copied because the view ends with the next
      // call, and it is held back from the output until a line follows. A first line without a
      // brace is an ordinary line, and the chunks then carry no header.
      if (!line.empty() && line.front() == '{') {
        header.assign(line);
        continue;
      }
    }
    // The header counts against every chunk. With a limit of 100 and a header of 20, 80 bytes
    // remain: lines of 50 and 40 would make 90, so the first is written alone and the second opens
    // a new chunk behind its own copy of the header. A header that fills the limit leaves 0, and
    // the next line is refused.
    const std::size_t budget = header.size() < kRecordingChunkLimit ? kRecordingChunkLimit - header.size() : 0;
    if (line.size() > budget) return failed(PayloadError::of(PayloadError::Kind::recording_event_too_large));
    if (lines_size > 0 && lines_size + line.size() > budget) {
      if (auto r = emit(); !r) return failed(r.error());
    }
    if (lines_size == 0) current.assign(header);
    current.append(line);
    lines_size += line.size();
    if (blank && line.find_first_not_of(" \t\n\f\r") != std::string_view::npos) blank = false;
  }
  // A blank recording, or one that is only its header, writes nothing.
  if (blank) {
    // Whitespace alone can exceed the chunk limit and have been written by now, so those chunks
    // are taken back.
    clean_partial_recording_chunks(worktree, written);
    return std::vector<std::string>{};
  }
  if (lines_size > 0) {
    if (auto r = emit(); !r) return failed(r.error());
  }
  return written;
}

// The lines of a file, read in blocks. A line longer than the chunk limit
// is cut one byte past it (enough to be refused).
class FileLines {
 public:
  // Borrows the descriptor; whoever opened it closes it, after the last call.
  explicit FileLines(int fd) : fd_(fd) {}

  // Gathers one line in line_, possibly over several blocks, and hands out a view that the next
  // call overwrites. A last line without a line feed is still returned, and the call after it
  // gives false.
  PayloadResult<bool> operator()(std::string_view& line, const fs::path& path) {
    line_.clear();
    for (;;) {
      if (pos_ == end_) {
        if (eof_) {
          if (line_.empty()) return false;
          line = line_;
          return true;
        }
        const ssize_t n = ::read(fd_, block_.data(), block_.size());
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return payload_fail(payload_io_error(path, std::error_code(errno, std::generic_category())));
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (n == 0) eof_ = true;
        continue;
      }
      const char* start = block_.data() + pos_;
      const void* newline = std::memchr(start, '\n', end_ - pos_);
      const std::size_t take =
          newline == nullptr ? end_ - pos_ : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
      if (line_.size() <= kRecordingChunkLimit) {
        // The size test above keeps this subtraction from wrapping below zero. With a limit of
        // 100, at most 101 bytes of a line are kept, however long it is.
        line_.append(start, std::min(take, kRecordingChunkLimit + 1 - line_.size()));
      }
      // Moves past everything looked at, including bytes that were cut off, so the next call
      // starts at a true line start.
      pos_ += take;
      if (newline != nullptr) {
        line = line_;
        return true;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> block_ = std::vector<char>(65536);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
};

}  // namespace

PayloadResult<std::vector<std::string>> write_recording_state(const fs::path& worktree, std::string_view text) {
  const auto lines = split_lines(text);
  std::size_t at = 0;
  return write_recording_lines(worktree, [&](std::string_view& line) -> PayloadResult<bool> {
    if (at == lines.size()) return false;
    line = lines[at++];
    return true;
  });
}

PayloadResult<std::vector<std::string>> write_recording_state_from(const fs::path& worktree, const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return payload_fail(payload_io_error(file, std::error_code(errno, std::generic_category())));
  // Closes the descriptor on every way out, including a failed write; the reader only uses it
  // within the call below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FileLines lines(fd);
  return write_recording_lines(worktree, [&](std::string_view& line) { return lines(line, file); });
}

}  // namespace quaverlin::substrate::zorv

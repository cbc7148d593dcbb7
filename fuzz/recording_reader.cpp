// The readers of terminal recordings on any bytes: the payload codec's
// decoders (within their size caps), an asciicast tape's header and length,
// a recording cut into chunk files and joined again, and a terminal history
// file (JSON Lines). They never crash; what the codec writes it reads back
// unchanged, a recording written as chunks, from text or from a file, joins
// back to its text, and history lines read are written back the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::substrate::zorv;
namespace fs = std::filesystem;

// A worktree under the fuzzer's own temporary folder; its session-state
// folder holds the chunks of one input at a time.
struct Scratch {
  fs::path root;
  fs::path worktree;
  fs::path recordings;
  fs::path file;
  Scratch() {
    root = fuzz::scratch_folder("recording");
    worktree = root / "w" / "session";
    recordings = root / "recordings";
    file = root / "input.cast";
    fs::create_directories(worktree);
    fs::create_directories(recordings);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::optional<std::string> joined_chunks() {
  auto chunks = list_chunk_files(session_state_dir(scratch().worktree) / "recording", "cast");
  fuzz::check(chunks.has_value(), "written chunks can be listed");
  auto joined = join_recording_chunks(*chunks, "");
  fuzz::check(joined.has_value(), "written chunks decode");
  return *joined;
}

void clear_chunks() {
  std::error_code ec;
  fs::remove_all(session_state_dir(scratch().worktree), ec);
}

bool blank(std::string_view text) {
  std::string_view events = text;
  if (!events.empty() && events.front() == '{') {
    const auto nl = events.find('\n');
    events = nl == std::string_view::npos ? std::string_view() : events.substr(nl + 1);
  }
  return events.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

void check_chunked(std::string_view text) {
  clear_chunks();
  auto written = write_recording_state(scratch().worktree, text);
  fuzz::check(written.has_value(), "a short recording is written as chunks");
  const auto from_text = joined_chunks();
  if (blank(text)) {
    fuzz::check(!from_text.has_value(), "a blank recording writes no chunk");
  } else {
    fuzz::check(from_text.has_value() && *from_text == text, "chunks join back to the recording");
  }
  clear_chunks();
  {
    std::ofstream out(scratch().file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto from_file = write_recording_state_from(scratch().worktree, scratch().file);
  fuzz::check(from_file.has_value(), "a short recording file is written as chunks");
  fuzz::check(joined_chunks() == from_text, "a file is chunked as its text is");
  clear_chunks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = decode_payload_blob(bytes)) {
    fuzz::check(decoded->size() <= kMaxDecodedPayloadBytes, "a blob decodes within its cap");
  }
  if (auto decoded = decode_recording_plan(bytes)) {
    fuzz::check(decoded->size() <= kMaxDecodedPayloadBytes, "a recording plan decodes within its cap");
  }
  for (auto kind : {PayloadBlobKind::recording, PayloadBlobKind::blob, PayloadBlobKind::other}) {
    (void)recompact_payload_blob(kind, bytes);
  }
  if (auto blob = encode_payload_blob(bytes)) {
    auto back = decode_payload_blob(*blob);
    fuzz::check(back.has_value() && *back == bytes, "an encoded blob decodes to its bytes");
  }
  if (auto plan = encode_recording_plan(bytes)) {
    auto back = decode_recording_plan(*plan);
    fuzz::check(back.has_value() && *back == bytes, "an encoded recording decodes to its text");
  }

  (void)terminal::recording_duration_ms(bytes);
  {
    std::ofstream out(scratch().recordings / "fuzz-terminal" / "live.cast", std::ios::binary | std::ios::trunc);
    if (!out) fs::create_directories(scratch().recordings / "fuzz-terminal");
  }
  {
    std::ofstream out(scratch().recordings / "fuzz-terminal" / "live.cast", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  (void)terminal::read_recording_header_timestamp(scratch().recordings, "fuzz-terminal");

  {
    const auto history = scratch().root / "history.jsonl";
    {
      std::ofstream out(history, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto lines = terminal::read_history_lines(history);
    fuzz::check(lines.has_value(), "a history file is read");
    const auto again = scratch().root / "again.jsonl";
    std::filesystem::remove(again);
    fuzz::check(terminal::append_history_lines(again, *lines).has_value(), "history lines are written");
    auto reread = terminal::read_history_lines(again);
    fuzz::check(reread.has_value() && reread->size() == lines->size(), "written history lines read back");
    for (std::size_t i = 0; i < lines->size(); ++i) {
      fuzz::check((*reread)[i].ts == (*lines)[i].ts && (*reread)[i].text == (*lines)[i].text,
                  "written history lines read back the same");
    }
  }

  // Bytes with a codec magic are not recording text.
  if (!has_magic(bytes, kBlobMagic) && !has_magic(bytes, kRecordingMagic)) check_chunked(bytes);
  return 0;
}

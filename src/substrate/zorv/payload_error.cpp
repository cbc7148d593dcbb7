/*
 * Builds the error values of the payload code, each a kind to branch on and a finished display
 * text. The text is formatted when the error is made, so no path, git code or codec error has to
 * be kept. Git failures with a return code first get libgit2's text and then share git_text.
 */
#include "substrate/zorv/payload_error.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::zorv {

// `operation` appears in the zstd text alone; a malformed chunk is described by `detail`.
std::string RecordingCodecError::display() const {
  if (kind == Kind::zstd) return fmt::format("zstd {} failed: {}", operation, detail);
  return fmt::format("malformed compacted recording chunk: {}", detail);
}

PayloadError PayloadError::git(std::string_view operation, int rc) {
  return git_text(operation, environment::git2_error_text(rc));
}

PayloadError PayloadError::git_text(std::string_view operation, std::string message) {
  return {Kind::git, fmt::format("git op {} failed: {}", operation, message)};
}

PayloadError PayloadError::state_dir_missing(std::string_view checkpoint, const std::filesystem::path& dir) {
  return {Kind::state_dir_missing,
          fmt::format("payload state directory is missing for checkpoint {}: {}", checkpoint, dir.string())};
}

PayloadError PayloadError::state_dir_empty(std::string_view checkpoint, const std::filesystem::path& dir) {
  return {Kind::state_dir_empty,
          fmt::format("payload state directory has no files for checkpoint {}: {}", checkpoint, dir.string())};
}

PayloadError PayloadError::serialize_metadata(std::string message) {
  return {Kind::serialize_metadata, fmt::format("serialize payload metadata: {}", message)};
}

// Kinds that need details, such as io or git, fall to the default: the kind is kept but the text
// is just "payload error". A new kind without fields needs its own case here.
PayloadError PayloadError::of(Kind kind) {
  switch (kind) {
    case Kind::recording_event_too_large:
      return {kind, "recording event is too large to store in a Git provider-compatible checkpoint"};
    case Kind::scrollback_too_large:
      return {kind, "scrollback is too large to store in a Git provider-compatible checkpoint"};
    case Kind::agent_history_too_large:
      return {kind, "agent history is too large to store in a Git provider-compatible checkpoint"};
    case Kind::terminal_history_too_large:
      return {kind, "terminal history is too large to store in a Git provider-compatible checkpoint"};
    case Kind::round_trip_mismatch:
      return {kind, "recording codec round-trip mismatch; refusing to replace raw payload data"};
    default:
      return {kind, "payload error"};
  }
}

// Texts nest, as in "recording codec: zstd encode payload blob failed: ...".
PayloadError PayloadError::codec(const RecordingCodecError& error) {
  return {Kind::codec, fmt::format("recording codec: {}", error.display())};
}

PayloadError payload_io_error(const std::filesystem::path& path, const std::error_code& error) {
  return {PayloadError::Kind::io, fmt::format("io error at {}: {}", path.string(), error.message())};
}

// For failures that come without an error_code, such as those of file streams.
PayloadError payload_io_error(const std::filesystem::path& path, std::string_view message) {
  return {PayloadError::Kind::io, fmt::format("io error at {}: {}", path.string(), message)};
}

}  // namespace quaverlin::substrate::zorv

#pragma once
// The one error of the payload code: the session-state folder, payload trees
// and commits, their readers and the codec. Its display texts reach users.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quaverlin::substrate::zorv {

// The error of the payload codec.
struct RecordingCodecError {
  enum class Kind { zstd, malformed };
  Kind kind = Kind::zstd;
  std::string operation;  // zstd: "encode payload blob", ...
  std::string detail;     // zstd: the library's message; malformed: the fixed text
  [[nodiscard]] std::string display() const;
};

class PayloadError {
 public:
  enum class Kind {
    io,
    git,
    state_dir_missing,
    state_dir_empty,
    serialize_metadata,
    recording_event_too_large,
    scrollback_too_large,
    agent_history_too_large,
    terminal_history_too_large,
    codec,
    round_trip_mismatch,
  };
  static PayloadError git(std::string_view operation, int rc);
  static PayloadError git_text(std::string_view operation, std::string message);
  static PayloadError state_dir_missing(std::string_view checkpoint, const std::filesystem::path& dir);
  static PayloadError state_dir_empty(std::string_view checkpoint, const std::filesystem::path& dir);
  static PayloadError serialize_metadata(std::string message);
  static PayloadError of(Kind kind);  // the variants without fields
  static PayloadError codec(const RecordingCodecError& error);
  friend PayloadError payload_io_error(const std::filesystem::path& path, const std::error_code& error);
  friend PayloadError payload_io_error(const std::filesystem::path& path, std::string_view message);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& display() const { return text_; }

 private:
  PayloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "io error at {}: {}" with the path's display text at this moment.
PayloadError payload_io_error(const std::filesystem::path& path, const std::error_code& error);
PayloadError payload_io_error(const std::filesystem::path& path, std::string_view message);

template <class T>
using PayloadResult = std::expected<T, PayloadError>;

inline std::unexpected<PayloadError> payload_fail(PayloadError e) { return std::unexpected<PayloadError>(std::move(e)); }

}  // namespace quaverlin::substrate::zorv

#pragma once
// The bodies of the recording commands: play back, summarise, export, import
// and extend a session's recording. A session's recording is what the
// substrate holds for it (captured with its checkpoints) followed by the live
// tape; without a substrate source the live tape alone answers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

class PtyManager;

// Refuses ids that cannot name exactly one tape: "Invalid session ID".
Result<void> validate_recording_session_id(std::string_view id);

struct RecordingInfo {
  bool exists = false;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::uint64_t> file_size;
};

struct RecordingSources {
  // The recordings folder; none while the data folder is not known.
  std::optional<std::filesystem::path> recordings;
  // The substrate's recording of the session with `live_tail` placed after
  // it; none when it holds nothing. Errors are logged and the live tape used.
  std::function<Result<std::optional<std::string>>(std::string_view session_id, const std::string& live_tail)>
      substrate_recording;
  // Has a running terminal's writer put out what it still holds back, so
  // that a reading ends at what was recorded until now; none when nothing
  // is recorded in this process.
  std::function<void(std::string_view session_id)> flush_live;
};

// Largest recording file `import_recording` reads.
inline constexpr std::uintmax_t kMaxImportedRecordingBytes = 256ull * 1024 * 1024;

Result<std::string> get_recording_data(const RecordingSources& sources, std::string_view session_id);
Result<RecordingInfo> get_recording_info(const RecordingSources& sources, std::string_view session_id);
// Writes the recording to the file the user chose (an absolute path; a link
// there is replaced by the file, never written through).
Result<void> export_recording(const RecordingSources& sources, std::string_view session_id,
                              const std::filesystem::path& destination);
// Reads a recording file the user chose; nothing else is touched.
Result<std::string> import_recording(const std::filesystem::path& file);
Result<void> write_recording_keyframe(const RecordingSources& sources, PtyManager& ptys, std::string_view session_id,
                                      std::string_view data);

}  // namespace quaverlin::terminal

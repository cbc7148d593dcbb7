/*
 * Turns detected version managers into JSON text, checking every executable path before anything
 * is written.
 */
#include "config_records/detection.hpp"

#include "text/utf8.hpp"

namespace quaverlin::config_records {

Result<std::string> write_detected_managers_json(std::span<const DetectedManager> managers) {
  for (const auto& m : managers) {
    // `config_files` needs no such check, since its record field is never written.
    if (!text::is_valid_utf8(m.executable_path)) {
      return fail(AppError::serialization("path contains invalid UTF-8 characters"));
    }
  }
  return records::to_json(std::vector<DetectedManager>(managers.begin(), managers.end()));
}

}  // namespace quaverlin::config_records

#include "config_records/detection.hpp"

#include "text/unicode_chars.hpp"

namespace quaverlin::config_records {

namespace {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text::next_utf8_char(text, pos).code_point < 0) return false;
  }
  return true;
}

}  // namespace

Result<std::string> write_detected_managers_json(std::span<const DetectedManager> managers) {
  for (const auto& m : managers) {
    if (!is_valid_utf8(m.executable_path)) {
      return fail(AppError::serialization("path contains invalid UTF-8 characters"));
    }
  }
  return records::to_json(std::vector<DetectedManager>(managers.begin(), managers.end()));
}

}  // namespace quaverlin::config_records

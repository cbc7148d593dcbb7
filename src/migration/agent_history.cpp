#include "migration/agent_history.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::migration {

void rewrite_agent_history_value(json::Value& value, const std::optional<std::string>& old_id,
                                 const std::string& new_id, const std::string& new_folder) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) rewrite_agent_history_value(element, old_id, new_id, new_folder);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.as_object();
  if (auto* session = object.find("sessionId"); session != nullptr && session->is_string()) {
    if (!old_id || session->as_string() == *old_id) *session = json::Value(new_id);
  }
  if (auto* cwd = object.find("cwd"); cwd != nullptr && cwd->is_string()) *cwd = json::Value(new_folder);
  const auto* type = object.find("type");
  if (type != nullptr && type->is_string() && type->as_string() == "session_meta") {
    if (auto* payload = object.find("payload"); payload != nullptr && payload->is_object()) {
      payload->as_object().insert_or_assign("id", json::Value(new_id));
      payload->as_object().insert_or_assign("cwd", json::Value(new_folder));
    }
  }
  for (auto& [key, member] : object) rewrite_agent_history_value(member, old_id, new_id, new_folder);
}

Result<std::string> rewrite_agent_history_jsonl(std::string_view content, const std::optional<std::string>& old_id,
                                                const std::string& new_id, const std::string& new_folder) {
  std::string out;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const auto line = content.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\n\f\r") == std::string_view::npos) continue;
    auto value = json::parse(line);
    if (!value) return fail(AppError::serialization(value.error().to_string()));
    rewrite_agent_history_value(*value, old_id, new_id, new_folder);
    json::write_compact(out, *value);
    out.push_back('\n');
  }
  return out;
}

std::string_view complete_jsonl_records(std::string_view content) {
  if (content.empty() || content.back() == '\n') return content;
  const auto last_feed = content.rfind('\n');
  const std::size_t start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const auto last = content.substr(start);
  if (last.find_first_not_of(" \t\f\r") == std::string_view::npos || json::parse(last)) return content;
  return content.substr(0, start);
}

}  // namespace quaverlin::migration

#pragma once
// Reading back what a tracker received: query values decoded, JSON bodies
// in compact form.

#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::trackers::testing {

inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded value of `key` in the target's query ("" when absent).
inline std::string query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(std::string(key) + "=")) return percent_decode(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

inline std::string compact(std::string_view json_text) {
  auto value = json::parse(json_text);
  return value ? json::to_string(*value) : "unreadable: " + std::string(json_text);
}

}  // namespace quaverlin::trackers::testing

#include "projects/project_env.hpp"

#include <map>

namespace quaverlin::projects {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines split at "\n", a "\r" before it dropped; a final "\n" opens no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The position just behind the unescaped closing quote of a value that
// begins with a double quote.
std::optional<std::size_t> find_closing_double_quote(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> comment_in(std::string_view text) {
  const auto at = text.find(" #");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at));
}

}  // namespace

std::vector<EnvEntry> parse_env_file(std::string_view text) {
  std::vector<EnvEntry> entries;
  for (auto raw : split_lines(text)) {
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto raw_value = trim_start(line.substr(eq + 1));
    std::string value;
    if (raw_value.size() > 1 && raw_value.front() == '\'') {
      const auto close = raw_value.find('\'', 1);
      value = close == std::string_view::npos ? std::string(raw_value) : std::string(raw_value.substr(1, close - 1));
    } else if (!raw_value.empty() && raw_value.front() == '"') {
      if (auto close = find_closing_double_quote(raw_value)) {
        const auto inner = raw_value.substr(1, *close - 2);
        std::string unescaped_quotes;
        for (std::size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
            unescaped_quotes.push_back('"');
            ++i;
          } else {
            unescaped_quotes.push_back(inner[i]);
          }
        }
        for (std::size_t i = 0; i < unescaped_quotes.size(); ++i) {
          value.push_back(unescaped_quotes[i]);
          if (unescaped_quotes[i] == '\\' && i + 1 < unescaped_quotes.size() && unescaped_quotes[i + 1] == '\\') ++i;
        }
      } else {
        value = std::string(raw_value);
      }
    } else {
      const auto cut = raw_value.find(" #");
      value = std::string(trim_end(cut == std::string_view::npos ? raw_value : raw_value.substr(0, cut)));
    }
    if (key.empty()) continue;
    entries.push_back(EnvEntry{std::string(key), std::move(value)});
  }
  return entries;
}

std::string quote_env_value(std::string_view value) {
  if (value.find_first_of(" #\"'") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> extract_env_inline_comment(std::string_view after_equals) {
  const auto trimmed = trim_start(after_equals);
  if (!trimmed.empty() && trimmed.front() == '\'') {
    const auto close = trimmed.size() > 1 ? trimmed.find('\'', 1) : std::string_view::npos;
    if (close == std::string_view::npos) return std::nullopt;
    return comment_in(trimmed.substr(close + 1));
  }
  if (!trimmed.empty() && trimmed.front() == '"') {
    const auto close = find_closing_double_quote(trimmed);
    if (!close) return std::nullopt;
    return comment_in(trimmed.substr(*close));
  }
  return comment_in(after_equals);
}

std::string merge_env_file(std::string_view previous, const std::vector<EnvEntry>& entries) {
  std::map<std::string, std::string, std::less<>> remaining;
  for (const auto& entry : entries) remaining[entry.key] = entry.value;
  std::vector<std::string> out;
  for (auto line : split_lines(previous)) {
    const auto t = trim(line);
    const auto eq = t.find('=');
    if (t.empty() || t.front() == '#' || eq == std::string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    const auto key = trim(t.substr(0, eq));
    const auto found = remaining.find(key);
    if (found == remaining.end()) continue;  // a variable no longer given
    std::string written = std::string(key) + "=" + quote_env_value(found->second);
    if (auto comment = extract_env_inline_comment(t.substr(eq + 1))) written += *comment;
    out.push_back(std::move(written));
    remaining.erase(found);
  }
  for (const auto& entry : entries) {
    const auto found = remaining.find(entry.key);
    if (found == remaining.end()) continue;
    out.push_back(entry.key + "=" + quote_env_value(entry.value));
    remaining.erase(found);
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += out[i];
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace quaverlin::projects

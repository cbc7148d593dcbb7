#include "workspace_delta/text_patch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quaverlin::workspace_delta {
namespace {

// The lines of `text`, each with its line feed; the last may have none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

bool read_number(std::string_view& rest, std::size_t& out) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Far beyond any file's line count; keeps the position arithmetic small.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 40;
  if (ec != std::errc{} || end == rest.data() || value > kLargest) return false;
  out = static_cast<std::size_t>(value);
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

// "-start[,count]" or "+start[,count]"; a missing count is 1.
bool read_range(std::string_view& rest, char sign, std::size_t& start, std::size_t& count) {
  if (rest.empty() || rest.front() != sign) return false;
  rest.remove_prefix(1);
  if (!read_number(rest, start)) return false;
  count = 1;
  if (!rest.empty() && rest.front() == ',') {
    rest.remove_prefix(1);
    if (!read_number(rest, count)) return false;
  }
  return true;
}

// "@@ -a,b +c,d @@" with anything after the closing marks.
std::optional<PatchHunk> read_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ ")) return std::nullopt;
  std::string_view rest = line.substr(3);
  PatchHunk hunk;
  if (!read_range(rest, '-', hunk.old_start, hunk.old_count)) return std::nullopt;
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  if (!read_range(rest, '+', hunk.new_start, hunk.new_count)) return std::nullopt;
  if (!rest.starts_with(" @@")) return std::nullopt;
  return hunk;
}

bool is_header_line(std::string_view line) {
  return line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("diff ") ||
         line.starts_with("index ");
}

void strip_line_feed(std::string& text) {
  if (text.ends_with('\n')) text.pop_back();
}

}  // namespace

std::optional<TextPatch> parse_text_patch(std::string_view patch) {
  auto lines = split_lines(patch);
  std::size_t i = 0;
  while (i < lines.size() && is_header_line(lines[i])) ++i;
  TextPatch out;
  while (i < lines.size()) {
    auto hunk = read_hunk_header(lines[i++]);
    if (!hunk) return std::nullopt;
    std::size_t old_seen = 0;
    std::size_t new_seen = 0;
    while (old_seen < hunk->old_count || new_seen < hunk->new_count) {
      if (i == lines.size()) return std::nullopt;
      std::string_view line = lines[i++];
      PatchLine entry;
      // A blank line stands for an empty context line, as some tools write it.
      char marker = line == "\n" ? ' ' : line.front();
      std::string_view body = line == "\n" ? line : line.substr(1);
      switch (marker) {
        case ' ': entry.kind = PatchLine::Kind::context; ++old_seen; ++new_seen; break;
        case '-': entry.kind = PatchLine::Kind::removed; ++old_seen; break;
        case '+': entry.kind = PatchLine::Kind::added; ++new_seen; break;
        default: return std::nullopt;
      }
      if (old_seen > hunk->old_count || new_seen > hunk->new_count) return std::nullopt;
      entry.text = std::string(body);
      hunk->lines.push_back(std::move(entry));
      if (i < lines.size() && lines[i].starts_with("\\ ")) {
        strip_line_feed(hunk->lines.back().text);
        ++i;
      }
    }
    out.hunks.push_back(std::move(*hunk));
  }
  return out;
}

std::optional<std::string> apply_text_patch(std::string_view text, const TextPatch& patch) {
  std::vector<std::string> image;
  for (auto line : split_lines(text)) image.emplace_back(line);
  std::size_t first_free = 0;      // lines before it were written by a hunk
  std::ptrdiff_t shift = 0;        // lines the hunks so far added, less those removed
  for (const auto& hunk : patch.hunks) {
    std::vector<std::string> old_side;
    std::vector<std::string> new_side;
    for (const auto& line : hunk.lines) {
      if (line.kind != PatchLine::Kind::added) old_side.push_back(line.text);
      if (line.kind != PatchLine::Kind::removed) new_side.push_back(line.text);
    }
    if (old_side.size() > image.size()) return std::nullopt;
    const auto last = static_cast<std::ptrdiff_t>(image.size() - old_side.size());
    const auto lowest = static_cast<std::ptrdiff_t>(first_free);
    // An empty old side ("-5,0") inserts after the named line.
    std::ptrdiff_t named = static_cast<std::ptrdiff_t>(hunk.old_count == 0 ? hunk.old_start
                                                                            : hunk.old_start - (hunk.old_start > 0));
    // Clamped, so that a far-off line number in a header costs no long search.
    const std::ptrdiff_t expected = std::clamp(named + shift, lowest, std::max(lowest, last));
    const auto matches = [&](std::ptrdiff_t at) {
      for (std::size_t k = 0; k < old_side.size(); ++k) {
        if (image[static_cast<std::size_t>(at) + k] != old_side[k]) return false;
      }
      return true;
    };
    std::optional<std::ptrdiff_t> found;
    for (std::ptrdiff_t distance = 0;; ++distance) {
      const std::ptrdiff_t before = expected - distance;
      const std::ptrdiff_t after = expected + distance;
      const bool before_in = before >= lowest && before <= last;
      const bool after_in = after >= lowest && after <= last;
      if (before_in && matches(before)) { found = before; break; }
      if (distance > 0 && after_in && matches(after)) { found = after; break; }
      if (before < lowest && after > last) break;
    }
    if (!found) return std::nullopt;
    const auto at = static_cast<std::size_t>(*found);
    image.erase(image.begin() + *found, image.begin() + *found + static_cast<std::ptrdiff_t>(old_side.size()));
    image.insert(image.begin() + *found, new_side.begin(), new_side.end());
    first_free = at + new_side.size();
    shift += static_cast<std::ptrdiff_t>(new_side.size()) - static_cast<std::ptrdiff_t>(old_side.size());
    shift += *found - expected;
  }
  std::string out;
  for (const auto& line : image) out += line;
  return out;
}

}  // namespace quaverlin::workspace_delta

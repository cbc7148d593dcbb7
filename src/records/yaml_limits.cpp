#include "records/yaml_limits.hpp"

#include <vector>

#include <fmt/format.h>

namespace quaverlin::records::yaml {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class NestingScan {
 public:
  explicit NestingScan(std::size_t max_depth) : max_depth_(max_depth) {}

  // The position where the depth first goes over the limit, if it does.
  std::optional<json::Position> run(std::string_view text) {
    std::size_t line_no = 0;
    while (!text.empty()) {
      ++line_no;
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto column = scan_line(line)) return json::Position{line_no, *column + 1};
    }
    return std::nullopt;
  }

 private:
  enum class Quote { none, single, dbl };

  // The column where the depth goes over the limit on this line, if it does.
  std::optional<std::size_t> scan_line(std::string_view line) {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (in_block_scalar_) {
      if (indent == line.size() || indent > block_scalar_indent_) return std::nullopt;
      in_block_scalar_ = false;
    }
    std::size_t pos = 0;
    content_start_ = indent;
    if (quote_ == Quote::none && flow_ == 0) {
      if (indent == line.size() || line[indent] == '#') return std::nullopt;
      pos = indent;
      std::string_view rest = line.substr(indent);
      if (indent == 0 && (rest.starts_with("---") || rest.starts_with("...")) &&
          (rest.size() == 3 || is_blank(rest[3]))) {
        block_.clear();
        pos = 3;
      } else {
        while (!block_.empty() && block_.back() >= indent) block_.pop_back();
        block_.push_back(indent);
        // "- - x", "- key: v", "? x": each indicator opens one more level.
        while (pos < line.size() && (line[pos] == '-' || line[pos] == '?' || line[pos] == ':') &&
               (pos + 1 == line.size() || is_blank(line[pos + 1]))) {
          ++pos;
          while (pos < line.size() && is_blank(line[pos])) ++pos;
          if (pos == line.size() || line[pos] == '#') break;
          block_.push_back(pos);
        }
        if (too_deep()) return indent;
      }
      content_start_ = pos;
    }
    for (std::size_t i = pos; i < line.size(); ++i) {
      const char c = line[i];
      if (quote_ == Quote::dbl) {
        if (c == '\\') ++i;
        else if (c == '"') quote_ = Quote::none;
        continue;
      }
      if (quote_ == Quote::single) {
        if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
        else if (c == '\'') quote_ = Quote::none;
        continue;
      }
      switch (c) {
        case '#':
          if (i == 0 || is_blank(line[i - 1])) return std::nullopt;
          break;
        case '"':
        case '\'':
          if (starts_node(line, i)) quote_ = c == '"' ? Quote::dbl : Quote::single;
          break;
        case '[':
        case '{':
          if (flow_ > 0 || starts_node(line, i)) {
            ++flow_;
            if (too_deep()) return i;
          }
          break;
        case ']':
        case '}':
          if (flow_ > 0) --flow_;
          break;
        case '|':
        case '>':
          if (flow_ == 0 && starts_node(line, i) && block_scalar_header(line.substr(i + 1))) {
            in_block_scalar_ = true;
            block_scalar_indent_ = indent;
            return std::nullopt;
          }
          break;
        default: break;
      }
    }
    return std::nullopt;
  }

  // Whether a node may begin at `i`: in a flow collection after an
  // indicator, in block context at the start of the line's content or after
  // an indicator and a blank, or after an anchor or a tag. Inside a plain
  // scalar ("echo ${{ x }}", "it's") brackets and quotes are text.
  bool starts_node(std::string_view line, std::size_t i) const {
    std::size_t j = i;
    for (;;) {
      bool blank = false;
      while (j > content_start_ && is_blank(line[j - 1])) --j, blank = true;
      if (j <= content_start_) return true;
      const char prev = line[j - 1];
      if (flow_ > 0 && (prev == '[' || prev == '{' || prev == ',' || prev == ':')) return true;
      if (!blank) return false;
      if (prev == ':' || prev == '-' || prev == '?') return true;
      // Step over an anchor or a tag written before the node.
      std::size_t k = j;
      while (k > content_start_ && !is_blank(line[k - 1])) --k;
      if (line[k] != '&' && line[k] != '!') return false;
      j = k;
    }
  }

  // "|", ">", with indentation and chomping indicators, then a comment or nothing.
  static bool block_scalar_header(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '-' || rest[i] == '+' || (rest[i] >= '0' && rest[i] <= '9'))) ++i;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    return i == rest.size() || (rest[i] == '#' && i > 0 && is_blank(rest[i - 1]));
  }

  bool too_deep() const { return block_.size() + flow_ > max_depth_; }

  const std::size_t max_depth_;
  std::vector<std::size_t> block_;  // indentation of the open block levels
  std::size_t flow_ = 0;
  Quote quote_ = Quote::none;
  bool in_block_scalar_ = false;
  std::size_t block_scalar_indent_ = 0;
  std::size_t content_start_ = 0;
};

}  // namespace

std::optional<ReadError> check_document_limits(std::string_view text, const DocumentLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return ReadError{fmt::format("YAML document of {} bytes is larger than the limit of {} bytes", text.size(),
                                 limits.max_bytes),
                     std::nullopt};
  }
  if (auto where = NestingScan{limits.max_depth}.run(text)) {
    return ReadError{fmt::format("YAML document nested deeper than {} levels", limits.max_depth), *where};
  }
  return std::nullopt;
}

}  // namespace quaverlin::records::yaml

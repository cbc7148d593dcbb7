#include "agent_configs/json_text_edit.hpp"

#include <optional>

#include <fmt/format.h>

#include "json/comments.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::agent_configs {

namespace {

using json::blank_comments;
using json::comment_end;
using json::starts_comment;

// Where one member or element sits in the text. For an array element the key
// fields are unused.
struct Slot {
  std::string key;
  std::size_t begin = 0;  // the key's opening quote, or the element's first byte
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// An object or array in the text: its brackets and its slots. The scanned
// text is known to be valid JSON (it was parsed before every scan; comments
// are blanked out of it), so the scanner only has to find boundaries.
struct Container {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<Slot> slots;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

std::size_t skip_string(std::string_view text, std::size_t pos) {
  ++pos;  // the opening quote
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  return pos + 1;
}

// One past the end of the value starting at `pos`. Iterative, so nesting
// depth costs no stack (the parser has capped it anyway).
std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (text[pos] == '"') return skip_string(text, pos);
  if (text[pos] != '{' && text[pos] != '[') {
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') {
      ++pos;
    }
    return pos;
  }
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_string(text, pos);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
    ++pos;
  }
  return pos;
}

// Past whitespace and comments from `pos` (outside any string or comment).
std::size_t skip_blank(std::string_view text, std::size_t pos) {
  for (pos = skip_space(text, pos); starts_comment(text, pos); pos = skip_space(text, pos)) {
    pos = comment_end(text, pos);
  }
  return pos;
}

// One past the last byte of [begin, end) that is not whitespace (`begin` when
// there is none).
std::size_t content_end(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin && is_space(text[end - 1])) --end;
  return end;
}

std::string decode_key(std::string_view quoted) {
  auto parsed = json::parse(quoted);
  return parsed && parsed->is_string() ? parsed->as_string() : std::string{};
}

Container scan_container(std::string_view text, std::size_t open) {
  Container container{open, open, {}};
  const bool object = text[open] == '{';
  std::size_t pos = skip_space(text, open + 1);
  while (pos < text.size() && text[pos] != '}' && text[pos] != ']') {
    Slot slot;
    slot.begin = pos;
    if (object) {
      const std::size_t key_end = skip_string(text, pos);
      slot.key = decode_key(text.substr(pos, key_end - pos));
      pos = skip_space(text, key_end) + 1;  // past ':'
      pos = skip_space(text, pos);
    }
    slot.value_begin = pos;
    slot.value_end = skip_value(text, pos);
    container.slots.push_back(std::move(slot));
    pos = skip_space(text, container.slots.back().value_end);
    if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  container.close = pos;
  return container;
}

const Slot* find_slot(const Container& container, std::string_view key) {
  // A repeated key: the parser keeps the last value, so edit the last one.
  const Slot* found = nullptr;
  for (const auto& slot : container.slots) {
    if (slot.key == key) found = &slot;
  }
  return found;
}

// The whitespace that starts the line holding `pos`.
std::string_view line_indent(std::string_view text, std::size_t pos) {
  std::size_t start = pos;
  while (start > 0 && text[start - 1] != '\n') --start;
  std::size_t end = start;
  while (end < pos && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

bool spans_lines(std::string_view text, std::size_t begin, std::size_t end) {
  return text.substr(begin, end - begin).find('\n') != std::string_view::npos;
}

// The layout of the file: its line break and one level of indentation, taken
// from the first indented line (two spaces when nothing is indented).
struct Layout {
  std::string newline = "\n";
  std::string unit = "  ";
};

Layout detect_layout(std::string_view text) {
  Layout layout;
  if (text.find("\r\n") != std::string_view::npos) layout.newline = "\r\n";
  for (std::size_t pos = text.find('\n'); pos != std::string_view::npos; pos = text.find('\n', pos + 1)) {
    std::size_t end = pos + 1;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end > pos + 1 && end < text.size() && text[end] != '\n' && text[end] != '\r') {
      layout.unit = std::string(text.substr(pos + 1, end - pos - 1));
      break;
    }
  }
  return layout;
}

// `value` written with the file's layout; its nested lines start at `indent`.
void write_value(std::string& out, const json::Value& value, const Layout& layout, const std::string& indent) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || (object && value.as_object().empty()) ||
      (!object && value.as_array().empty())) {
    json::write_compact(out, value);
    return;
  }
  const std::string inner = indent + layout.unit;
  out += object ? '{' : '[';
  bool first = true;
  auto item = [&](const json::Value& element) {
    out += first ? "" : ",";
    first = false;
    out += layout.newline;
    out += inner;
    write_value(out, element, layout, inner);
  };
  if (object) {
    for (const auto& [key, element] : value.as_object()) {
      out += first ? "" : ",";
      first = false;
      out += layout.newline;
      out += inner;
      json::write_quoted(out, key);
      out += ": ";
      write_value(out, element, layout, inner);
    }
  } else {
    for (const auto& element : value.as_array()) item(element);
  }
  out += layout.newline;
  out += indent;
  out += object ? '}' : ']';
}

// One splice: [begin, end) of the text becomes `text`.
struct Change {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

struct LineRest {
  std::size_t end = 0;  // before the line break
  bool comma = false;
};

// The rest of the line from `pos` (just after a value) when it holds only
// blanks, a comma and one comment at least; a block comment may run on over
// line breaks.
std::optional<LineRest> commented_line_rest(std::string_view text, std::size_t pos) {
  LineRest rest;
  bool comment = false;
  while (pos < text.size() && text[pos] != '\n') {
    if (starts_comment(text, pos)) {
      comment = true;
      pos = comment_end(text, pos);
    } else if (text[pos] == ',' && !rest.comma) {
      rest.comma = true;
      ++pos;
    } else if (is_space(text[pos])) {
      ++pos;
    } else {
      return std::nullopt;
    }
  }
  if (!comment || pos >= text.size()) return std::nullopt;
  rest.end = text[pos - 1] == '\r' ? pos - 1 : pos;
  return rest;
}

// The change that adds one slot (`body`, already written) at the end of
// `container`.
Change append_slot(std::string_view text, const Container& container, const Layout& layout, std::string_view body) {
  if (!container.slots.empty()) {
    const Slot& last = container.slots.back();
    if (!spans_lines(text, container.open, last.begin)) {
      return {last.value_end, last.value_end, fmt::format(", {}", body)};
    }
    const std::string_view indent = line_indent(text, last.begin);
    // A comment after the last value stays on that value's line.
    if (const auto rest = commented_line_rest(text, last.value_end)) {
      return {last.value_end, rest->end,
              fmt::format("{}{}{}{}{}", rest->comma ? "" : ",", text.substr(last.value_end, rest->end - last.value_end),
                          layout.newline, indent, body)};
    }
    return {last.value_end, last.value_end, fmt::format(",{}{}{}", layout.newline, indent, body)};
  }
  const std::string outer{line_indent(text, container.open)};
  // Replace whatever whitespace sat between the brackets (comments stay).
  return {content_end(text, container.open + 1, container.close), container.close,
          fmt::format("{}{}{}{}{}{}", layout.newline, outer, layout.unit, body, layout.newline, outer)};
}

// The indentation a new slot of `container` gets.
std::string slot_indent(std::string_view text, const Container& container, const Layout& layout) {
  if (!container.slots.empty()) return std::string(line_indent(text, container.slots.back().begin));
  return std::string(line_indent(text, container.open)) + layout.unit;
}

// Removing the last slot of `container` (`from` is where the removal starts:
// after the value before it, or after the opening bracket) when comments sit
// around it: they stay, each on its line, a line comment with the line break
// that ends it; the slot takes a comma after it along.
Change commented_slot_removal(std::string_view text, std::string_view plain, const Container& container,
                              std::size_t from) {
  const Slot& slot = container.slots.back();
  std::string kept;
  std::size_t gap = from;
  if (container.slots.size() > 1) {
    const std::size_t comma = skip_space(plain, from);
    kept = text.substr(from, comma - from);
    gap = comma + 1;
  }
  const std::size_t comments_end = content_end(text, gap, slot.begin);
  std::size_t keep_to = comments_end;
  if (comments_end > gap) {
    const std::size_t line_break = text.find('\n', comments_end);
    if (line_break < slot.begin) keep_to = line_break + 1;
  }
  kept += text.substr(gap, keep_to - gap);
  std::size_t end = slot.value_end;
  if (const std::size_t after = skip_blank(text, end); after < text.size() && text[after] == ',') end = after + 1;
  if (keep_to > comments_end) {
    // What is kept ends its line: the slot's line goes whole when nothing else is on it.
    std::size_t pos = end;
    while (pos < text.size() && is_space(text[pos]) && text[pos] != '\n') ++pos;
    if (pos < text.size() && text[pos] == '\n') end = pos + 1;
  }
  return {from, end, std::move(kept)};
}

// The change that removes slot `index`.
Change slot_removal(std::string_view text, std::string_view plain, const Container& container, std::size_t index) {
  const auto& slots = container.slots;
  if (index + 1 < slots.size()) {
    // The slot, its comma and the whitespace up to the next (or up to a comment, which stays).
    const std::size_t comma = skip_space(plain, slots[index].value_end);
    return {slots[index].begin, skip_space(text, comma + 1), ""};
  }
  const std::size_t from = slots.size() == 1 ? container.open + 1 : slots[index - 1].value_end;
  const std::size_t to = slots.size() == 1 ? container.close : slots[index].value_end;
  const std::size_t length = container.close - from;
  if (text.substr(from, length) == plain.substr(from, length)) return {from, to, ""};
  return commented_slot_removal(text, plain, container, from);
}

std::optional<std::size_t> root_open(std::string_view text) {
  const std::size_t pos = skip_space(text, 0);
  if (pos < text.size() && text[pos] == '{') return pos;
  return std::nullopt;
}

}  // namespace

Result<JsonTextEdit> JsonTextEdit::parse(std::string text, JsonSyntax syntax) {
  std::string plain = syntax == JsonSyntax::with_comments ? blank_comments(text) : std::string{};
  auto value = json::parse(syntax == JsonSyntax::with_comments ? plain : text);
  if (!value) return fail(AppError::config(value.error().to_string()));
  if (!value->is_object()) return fail(AppError::config("the top level is not a JSON object"));
  return JsonTextEdit(std::move(text), std::move(plain), syntax, std::move(*value));
}

const json::Value* JsonTextEdit::find(JsonPath path) const {
  const json::Value* at = &value_;
  for (auto key : path) {
    at = at->is_object() ? at->as_object().find(key) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

Result<void> JsonTextEdit::splice(std::size_t begin, std::size_t end, std::string_view replacement) {
  std::string edited = text_.substr(0, begin);
  edited += replacement;
  edited += std::string_view(text_).substr(end);
  std::string plain = syntax_ == JsonSyntax::with_comments ? blank_comments(edited) : std::string{};
  auto value = json::parse(syntax_ == JsonSyntax::with_comments ? plain : edited);
  // Only a fault of this editor gets here; the file is then left alone.
  if (!value || !value->is_object()) return fail(AppError::internal("JSON edit produced invalid text"));
  text_ = std::move(edited);
  plain_ = std::move(plain);
  value_ = std::move(*value);
  return {};
}

Result<void> JsonTextEdit::set(JsonPath path, std::string_view key, const json::Value& value) {
  const Layout layout = detect_layout(text_);
  std::size_t open = *root_open(plain());
  for (std::size_t depth = 0; depth <= path.size(); ++depth) {
    const Container container = scan_container(plain(), open);
    const std::string_view name = depth < path.size() ? path[depth] : key;
    // What `name` must hold when it is missing (or not an object) here.
    json::Value fresh = value;
    if (depth < path.size()) {
      fresh = json::Object{{std::string(key), value}};
      for (std::size_t i = path.size(); i > depth + 1; --i) fresh = json::Object{{std::string(path[i - 1]), fresh}};
    }
    const Slot* slot = find_slot(container, name);
    if (slot != nullptr && depth < path.size() && text_[slot->value_begin] == '{') {
      open = slot->value_begin;
      continue;
    }
    if (slot != nullptr) {
      std::string body;
      write_value(body, fresh, layout, std::string(line_indent(text_, slot->begin)));
      return splice(slot->value_begin, slot->value_end, body);
    }
    std::string body;
    json::write_quoted(body, name);
    body += ": ";
    write_value(body, fresh, layout, slot_indent(text_, container, layout));
    const Change change = append_slot(text_, container, layout, body);
    return splice(change.begin, change.end, change.text);
  }
  return {};
}

Result<bool> JsonTextEdit::remove(JsonPath path, std::string_view key) {
  std::size_t open = *root_open(plain());
  for (auto name : path) {
    const Container container = scan_container(plain(), open);
    const Slot* slot = find_slot(container, name);
    if (slot == nullptr || text_[slot->value_begin] != '{') return false;
    open = slot->value_begin;
  }
  bool removed = false;
  for (;;) {  // a repeated key is removed whole
    const Container container = scan_container(plain(), open);
    const Slot* slot = find_slot(container, key);
    if (slot == nullptr) return removed;
    const Change change =
        slot_removal(text_, plain(), container, static_cast<std::size_t>(slot - container.slots.data()));
    if (auto done = splice(change.begin, change.end, change.text); !done) return fail(done.error());
    removed = true;
  }
}

Result<void> JsonTextEdit::add_to_array(JsonPath path, std::string_view key, std::string_view item) {
  const json::Value* array = find(path);
  array = array != nullptr && array->is_object() ? array->as_object().find(key) : nullptr;
  if (array == nullptr || !array->is_array()) return set(path, key, json::Array{json::Value(item)});
  for (const auto& element : array->as_array()) {
    if (element.is_string() && element.as_string() == item) return {};
  }
  std::size_t open = *root_open(plain());
  for (auto name : path) open = find_slot(scan_container(plain(), open), name)->value_begin;
  const Container members = scan_container(plain(), open);
  const Slot* slot = find_slot(members, key);
  const Layout layout = detect_layout(text_);
  const Container elements = scan_container(plain(), slot->value_begin);
  std::string body;
  json::write_quoted(body, item);
  if (elements.slots.empty() && !spans_lines(text_, slot->begin, slot->value_end)) {
    // "allow": [] grows into the file's multi-line form.
    const std::string outer{line_indent(text_, slot->begin)};
    return splice(content_end(text_, elements.open + 1, elements.close), elements.close,
                  fmt::format("{}{}{}{}{}{}", layout.newline, outer, layout.unit, body, layout.newline, outer));
  }
  const Change change = append_slot(text_, elements, layout, body);
  return splice(change.begin, change.end, change.text);
}

Result<bool> JsonTextEdit::remove_from_array(JsonPath path, std::string_view key, std::string_view item) {
  bool removed = false;
  for (;;) {
    const json::Value* array = find(path);
    array = array != nullptr && array->is_object() ? array->as_object().find(key) : nullptr;
    if (array == nullptr || !array->is_array()) return removed;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < array->as_array().size(); ++i) {
      const auto& element = array->as_array()[i];
      if (element.is_string() && element.as_string() == item) {
        index = i;
        break;
      }
    }
    if (!index) return removed;
    std::size_t open = *root_open(plain());
    for (auto name : path) open = find_slot(scan_container(plain(), open), name)->value_begin;
    const Container members = scan_container(plain(), open);
    const Slot* slot = find_slot(members, key);
    const Container elements = scan_container(plain(), slot->value_begin);
    const Change change = slot_removal(text_, plain(), elements, *index);
    if (auto done = splice(change.begin, change.end, change.text); !done) return fail(done.error());
    removed = true;
  }
}

}  // namespace quaverlin::agent_configs

/*
 * Reads and checks the loosely typed field values of create and update requests, and makes the
 * short plain-text preview of an issue body. Absent, null and filled fields are told apart where
 * an update needs it: absent leaves a value alone, null clears it. The label and assignee lists
 * share given_list, while a priority is tried as a number before its name is looked up. One table
 * matches tracker names to kinds in both directions. Nothing here keeps state between calls.
 */
#include "trackers/issue_inputs.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/write.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::trackers {

// All or nothing: one element that is not a text rejects the whole list, so ["bug", 3] gives
// nullopt rather than ["bug"]. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.as_string());
  }
  return out;
}

namespace {

// The list under `key`: nothing when absent, the empty list for a null (on
// an update, a clear), else the texts. The trackers replace the whole list
// with the one sent: a value that is not a list of texts is refused, never
// read as the empty list that clears it.
Result<std::optional<std::vector<std::string>>> given_list(const FieldValues& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end()) return std::optional<std::vector<std::string>>{};
  if (found->second.is_null()) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  auto texts = string_list(found->second);
  if (!texts) return fail(AppError::invalid_operation("\"" + std::string(key) + "\" must be a list of texts"));
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

// Refused alike: an issue created without the labels or assignees asked for
// would be reported as made all the same.
Result<std::vector<std::string>> create_list(const FieldValues& fields, std::string_view key) {
  auto given = given_list(fields, key);
  if (!given) return fail(std::move(given.error()));
  // A new issue has nothing to clear, so an absent key and a null both end as the empty list.
  return std::move(*given).value_or(std::vector<std::string>{});
}

}  // namespace

Result<std::vector<std::string>> get_create_labels(const CreateIssueInput& input) {
  return create_list(input.fields, "labels");
}
Result<std::vector<std::string>> get_create_assignees(const CreateIssueInput& input) {
  return create_list(input.fields, "assignees");
}
// Keeps the outer optional that creation drops, so the caller can tell "leave the labels alone"
// from "remove them all".
Result<std::optional<std::vector<std::string>>> get_update_labels(const UpdateIssueInput& input) {
  return given_list(input.fields, "labels");
}
Result<std::optional<std::vector<std::string>>> get_update_assignees(const UpdateIssueInput& input) {
  return given_list(input.fields, "assignees");
}

// An empty optional means the key was absent; an optional holding a JSON null means the assignee
// is to be removed. Callers must not fold the two together.
Result<std::optional<json::Value>> single_assignee(const FieldValues& fields, std::string_view tracker) {
  const auto found = fields.find("assignees");
  if (found == fields.end()) return std::optional<json::Value>{};
  auto one = single_assignee_value(found->second, tracker);
  if (!one) return fail(std::move(one.error()));
  return std::optional<json::Value>(std::move(*one));
}

// Brings the accepted shapes down to one text or null: "u1" and null pass unchanged, ["u1"]
// becomes "u1", and [] becomes null. ["u1", "u2"] is refused rather than cut to its first entry.
Result<json::Value> single_assignee_value(const json::Value& value, std::string_view tracker) {
  if (value.is_null() || value.is_string()) return value;
  auto texts = string_list(value);
  if (!texts) {
    return fail(AppError::invalid_operation(std::string(tracker) + " assignee must be a user id or a list of one"));
  }
  if (texts->empty()) return json::Value(nullptr);
  if (texts->size() > 1) {
    return fail(AppError::invalid_operation(std::string(tracker) + " takes one assignee per issue, not " +
                                            std::to_string(texts->size())));
  }
  return json::Value(texts->front());
}

bool field_cleared(const FieldValues& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  return found != fields.end() && found->second.is_null();
}

// Has to run before the first request is sent, since its message promises that nothing was
// changed. A single null that the tracker cannot clear fails the whole update.
Result<void> refuse_unclearable(const FieldValues& fields, std::string_view tracker,
                                const std::function<bool(std::string_view)>& clears) {
  for (const auto& [key, value] : fields) {
    if (value.is_null() && !clears(key)) {
      return fail(AppError::invalid_operation(
          fmt::format("\"{}\" cannot be cleared on {}; nothing was changed", key, tracker)));
    }
  }
  return {};
}

AppError issue_outside_scope(std::string_view issue_id, std::string_view scope) {
  return AppError::not_found("Issue " + std::string(issue_id) + " not found in " + std::string(scope));
}

// For a failure that comes after the issue exists: the text carries the new id, so the creation is
// not mistaken for one that made nothing.
AppError created_in_part(std::string_view issue_id, std::string_view what, const AppError& cause) {
  return cause.with_text("Issue " + std::string(issue_id) + " was created, but its " + std::string(what) +
                         " could not be set: " + cause.text());
}

AppError updated_in_part(std::string_view issue_id, std::string_view what, const AppError& cause) {
  // The tracker's time of change moved with the part saved: an edit made
  // against the issue as it was read before is refused as a conflict.
  return cause.with_text("Issue " + std::string(issue_id) + " was updated, but its " + std::string(what) +
                         " could not be set: " + cause.text() + "; reload the issue before editing it again");
}

// Takes one optional sign and then digits up to the end: "+7" gives 7, while "-", " 7" and "7.0"
// give nullopt, as does a number out of range.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. Division truncates
    // towards zero, so the bound is the smallest value that still fits: at -922337203685477580 the
    // digit 8 reaches the minimum exactly and passes, while 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart: "9223372036854775808" ends here, while the same
  // digits behind a minus sign have already been returned.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> field_number(const FieldValues& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end()) return std::nullopt;
  const json::Value& v = found->second;
  switch (v.kind()) {
    case json::Kind::unsigned_integer:
      // A larger value would not survive the cast to the signed type.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v.as_unsigned());
    case json::Kind::negative_integer: return v.as_negative();
    // A number sent as text counts too, so "3" reads as 3.
    case json::Kind::string: return parse_decimal_integer(v.as_string());
    default: return std::nullopt;
  }
}

Result<std::optional<std::int64_t>> field_priority(const FieldValues& fields, std::string_view tracker,
                                                   std::string_view numbers,
                                                   const std::function<Result<std::vector<NamedValue>>()>& names) {
  const auto found = fields.find("priority");
  if (found == fields.end() || found->second.is_null()) return std::optional<std::int64_t>{};
  // A usable number returns before names() is called, so a failure to fetch the names cannot
  // affect it.
  if (auto number = field_number(fields, "priority")) return number;
  const json::Value& given = found->second;
  auto known = names();
  if (!known) return fail(std::move(known.error()));
  if (given.is_string()) {
    // Case is ignored on both sides, so "high" finds "High"; the first name that matches wins.
    const std::string wanted = text::lowercase_unicode(given.as_string());
    for (const auto& named : *known) {
      if (text::lowercase_unicode(named.name) == wanted) return std::optional<std::int64_t>(named.value);
    }
  }
  return fail(priority_refused(tracker, numbers, *known, given));
}

// Names are listed in the order given, as in "Low, High". The refused value is printed as JSON, so
// a text keeps its quotes and can be told from a number.
AppError priority_refused(std::string_view tracker, std::string_view numbers, const std::vector<NamedValue>& names,
                          const json::Value& given) {
  std::string accepted;
  for (const auto& named : names) accepted += (accepted.empty() ? "" : ", ") + named.name;
  return AppError::invalid_operation(
      fmt::format("{} priority must be {} or one of: {} (not {})", tracker, numbers, accepted, json::to_string(given)));
}

std::optional<std::string> field_text(const FieldValues& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end() || !found->second.is_string()) return std::nullopt;
  return found->second.as_string();
}

FormFieldValueType value_type_of(const FieldValueTypes& types, std::string_view key) {
  const auto found = types.find(std::string(key));
  return found == types.end() ? FormFieldValueType::plain : found->second;
}

namespace {

constexpr std::size_t kPreviewStopBytes = 129;
constexpr std::size_t kPreviewChars = 120;

// A cursor over the body and the text collected so far. The position only moves forward;
// after_space records that the last character written was a space, which is how a run of white
// space shrinks to one.
struct PreviewWalk {
  std::string_view body;
  std::size_t pos = 0;
  std::string out;
  bool after_space = false;

  [[nodiscard]] bool at_end() const { return pos >= body.size(); }
  // Answers a zero byte past the end, which equals none of the markers, so callers can look ahead
  // without a bounds check.
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos + ahead < body.size() ? body[pos + ahead] : '\0';
  }
  [[nodiscard]] bool full() const { return out.size() > kPreviewStopBytes; }
  void skip_one_space() {
    if (peek() == ' ') ++pos;
  }
  // Drops everything up to and including `close`; false when the body ends first.
  bool skip_past(char close) {
    const auto found = body.find(close, pos);
    if (found == std::string_view::npos) {
      pos = body.size();
      return false;
    }
    pos = found + 1;
    return true;
  }
  void white_space() {
    if (!after_space) out.push_back(' ');
    after_space = true;
  }
  void append(std::string_view bytes) {
    out.append(bytes);
    after_space = false;
  }
};

// Entered with the position just behind the opening bracket. The text is kept and the target
// dropped: "[guide](target)" adds "guide". Without a closing bracket, the rest of the body is
// taken as text.
void walk_link_text(PreviewWalk& w) {
  while (!w.at_end()) {
    if (w.peek() == ']') {
      ++w.pos;
      if (w.peek() == '(') w.skip_past(')');
      return;
    }
    const auto c = text::next_utf8_char(w.body, w.pos);
    if (text::is_white_space(c.code_point)) {
      w.white_space();
    } else {
      w.append(c.bytes);
    }
  }
}

// Runs one step of the walk; false when the walk must stop.
bool preview_step(PreviewWalk& w) {
  const char c = w.peek();
  // Newlines reach the output as spaces, so a line start is taken to be an empty output or a space
  // just written; "a - b" therefore gives "a b".
  const bool line_start = w.out.empty() || w.after_space;
  if (c == '*' || c == '_' || c == '`') {
    ++w.pos;
    return true;
  }
  if (c == '#' && line_start) {
    while (w.peek() == '#') ++w.pos;
    w.skip_one_space();
    return true;
  }
  if ((c == '-' || c == '>') && line_start) {
    ++w.pos;
    w.skip_one_space();
    return true;
  }
  // An image leaves nothing behind. Without this case the exclamation mark would be written and
  // the alternative text kept like that of a link. An unclosed bracket ends the walk.
  if (c == '!' && w.peek(1) == '[') {
    w.pos += 2;
    if (!w.skip_past(']')) return false;
    if (w.peek() == '(') w.skip_past(')');
    return true;
  }
  if (c == '[') {
    ++w.pos;
    walk_link_text(w);
    return true;
  }
  const auto ch = text::next_utf8_char(w.body, w.pos);
  if (text::is_white_space(ch.code_point)) {
    w.white_space();
  } else {
    w.append(ch.bytes);
  }
  // Only plain characters test the length: a link adds its text whole, and the next plain
  // character stops the walk.
  return !w.full();
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    text::next_utf8_char(text, pos);
    ++count;
  }
  return count;
}

}  // namespace

// Nullopt stands for a missing body and also for one that leaves no text, such as a lone image.
std::optional<std::string> strip_markdown_preview(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*body);
  if (trimmed.empty()) return std::nullopt;
  PreviewWalk walk{trimmed};
  walk.out.reserve(std::min<std::size_t>(trimmed.size(), 200));
  while (!walk.at_end() && preview_step(walk)) {
  }
  const std::string_view result = text::trim_white_space(walk.out);
  if (result.empty()) return std::nullopt;
  if (char_count(result) <= kPreviewChars) return std::string(result);
  std::size_t end = 0;
  // Finds the byte offset behind the last character kept, so the cut cannot split a UTF-8
  // sequence. It then moves back to the last space; an unbroken word of 150 letters has none and
  // is cut at 120. The three dots come on top of that.
  for (std::size_t n = 0; n < kPreviewChars; ++n) text::next_utf8_char(result, end);
  std::string_view head = result.substr(0, end);
  if (const auto space = head.rfind(' '); space != std::string_view::npos) head = head.substr(0, space);
  return std::string(head) + "...";
}

namespace {

// Names must stay in lower case here, since parse_issue_tracker_kind lowers its input before
// comparing.
constexpr std::pair<std::string_view, IssueTrackerKind> kKinds[] = {
    {"github", IssueTrackerKind::github}, {"gitlab", IssueTrackerKind::gitlab}, {"jira", IssueTrackerKind::jira},
    {"linear", IssueTrackerKind::linear}, {"trello", IssueTrackerKind::trello}, {"taiga", IssueTrackerKind::taiga}};

std::string_view kind_name(IssueTrackerKind kind) {
  for (const auto& [name, each] : kKinds) {
    if (each == kind) return name;
  }
  return "unknown";
}

}  // namespace

std::expected<IssueTrackerKind, std::string> parse_issue_tracker_kind(std::string_view type) {
  const std::string lower = text::lowercase_unicode(type);
  for (const auto& [name, kind] : kKinds) {
    if (lower == name) return kind;
  }
  return std::unexpected("Unknown issue tracker type: " + std::string(type));
}

Result<void> require_account_of_kind(std::string_view account_type, IssueTrackerKind kind) {
  const auto of = parse_issue_tracker_kind(account_type);
  // An unknown account type gets the same refusal as a known one of another kind; the parse error
  // is not passed on.
  if (of && *of == kind) return {};
  return fail(AppError::invalid_operation(
      fmt::format("The project's issue-tracker account is a {} account, not a {} one; choose one in Project Properties.",
                  text::lowercase_unicode(account_type), kind_name(kind))));
}

IssueTrackerCapabilities tracker_capabilities(IssueTrackerKind kind) {
  const bool attach =
      kind == IssueTrackerKind::jira || kind == IssueTrackerKind::trello || kind == IssueTrackerKind::taiga;
  // The values fill the struct by position, so reordering its members would silently change what
  // each one grants. Only the last depends on the kind.
  return {true, true, true, true, attach};
}

}  // namespace quaverlin::trackers

/*
 * Turns Jira's answers into issue records, and form input into the JSON that Jira's fields take.
 * Reading starts at map_jira_issue for a detail or map_jira_issue_info for a list entry: both fill
 * their shared members through one template and flatten the description by mutual recursion,
 * adf_node_to_text taking one node and adf_nodes_to_text its siblings. A separate walk over the
 * same document decides whether that text could be sent back without loss. Writing goes through
 * encode_jira_form_value, which picks an encoding by the key's given type or else by its field,
 * and through plain_text_to_adf for text bodies. No state is kept between calls.
 */
#include "trackers/jira_issues.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "json/write.hpp"
#include "time/clock.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

// Null stands both for a missing key and for a node that is not an object, so callers can look
// into JSON of unknown shape with one check.
const json::Value* member(const json::Value& node, std::string_view key) {
  return node.is_object() ? node.find(key) : nullptr;
}

// The view points into the node's own string, so it must not outlive the node. A missing or
// non-text type reads as "", which matches none of the known types.
std::string_view type_of(const json::Value& node) {
  const auto* type = member(node, "type");
  return type != nullptr && type->is_string() ? std::string_view(type->as_string()) : std::string_view{};
}

// Paragraphs and headings hold runs of one line: their children follow each
// other without a separator, a hard break being the only line break.
bool holds_inline_runs(std::string_view type) { return type == "paragraph" || type == "heading"; }

// Unlike adf_nodes_to_text, this adds nothing between the children: "Hello " and "world" give
// "Hello world", where the other would break the line.
std::string inline_runs_text(const json::Value& nodes) {
  std::string out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes.as_array()) out += adf_node_to_text(node);
  return out;
}

// The text the node's attribute `key` holds, or "".
std::string attr_text(const json::Value& node, std::string_view key) {
  const auto* attrs = member(node, "attrs");
  const auto* value = attrs != nullptr ? member(*attrs, key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string{};
}

// A date node holds its day as milliseconds since 1970 (UTC), mostly as a
// text of digits: shown as that day, "2026-03-01"; anything else as it is.
std::string date_text(const json::Value& node) {
  const auto* attrs = member(node, "attrs");
  const auto* stamp = attrs != nullptr ? member(*attrs, "timestamp") : nullptr;
  if (stamp == nullptr) return {};
  // An unsigned number above this would not fit the signed milliseconds, so it is refused before
  // the cast.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::optional<std::int64_t> millis;
  if (stamp->kind() == json::Kind::unsigned_integer && stamp->as_unsigned() <= kLargest) {
    millis = static_cast<std::int64_t>(stamp->as_unsigned());
  } else if (stamp->is_string()) {
    const std::string& text = stamp->as_string();
    std::int64_t read = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
    // from_chars stops at the first character it cannot read and still reports success, so the end
    // is compared too: "12ab" is not taken as 12. A leading minus, which from_chars would accept,
    // is refused here, and such a text is shown unchanged.
    if (!text.empty() && text.front() != '-' && error == std::errc{} && end == text.data() + text.size()) millis = read;
  }
  // A time beyond the clock's range is not a day that can be shown.
  if (millis && time::to_unix_millis(time::from_unix_millis(*millis)) == *millis) {
    // The first ten characters of an RFC 3339 time are its date: 1772323200000 formats as
    // "2026-03-01T00:00:00" and so on, and is cut to "2026-03-01".
    return time::format_rfc3339(time::from_unix_millis(*millis)).substr(0, 10);
  }
  // Reached when no day could be worked out: a text is still shown, while a number that is
  // negative, fractional or out of range gives "".
  return stamp->is_string() ? stamp->as_string() : std::string{};
}

// What a node without children shows in Jira's own view of it: a mention's
// or status's text, an emoji (its shortcut ":smile:" when it has no
// character), a smart link's address, a date's day. Nothing for the others
// (an image or attachment has no text).
std::string leaf_text(const json::Value& node, std::string_view type) {
  if (type == "mention" || type == "status") return attr_text(node, "text");
  if (type == "emoji") {
    std::string text = attr_text(node, "text");
    return text.empty() ? attr_text(node, "shortName") : text;
  }
  if (type == "inlineCard" || type == "blockCard" || type == "embedCard") return attr_text(node, "url");
  if (type == "date") return date_text(node);
  return {};
}

// The prefix goes on an item's first line only, and nested lists get no indentation: an item
// holding the paragraph "a" and a bullet list with "b" gives "- a", then "- b" on the next line.
// An item without text still gives a line with the bare prefix.
std::string list_text(const json::Value& node, std::string_view prefix) {
  const auto* content = member(node, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content->as_array()) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += adf_node_to_text(item);
  }
  return out;
}

}  // namespace

std::string adf_nodes_to_text(const json::Value& nodes) {
  std::string out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes.as_array()) {
    std::string text = adf_node_to_text(node);
    // Skipping empty texts before the separator is added means that an empty paragraph or an image
    // leaves no blank line behind.
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

// The order of the checks matters. Text, breaks, code blocks and lists are settled by type first;
// only then does a missing "content" mark a leaf, and a container of any other kind, such as a
// table or quote, falls through to its children, one per line.
std::string adf_node_to_text(const json::Value& node) {
  if (!node.is_object()) return {};
  const std::string_view type = type_of(node);
  const auto* content = member(node, "content");
  if (type == "text") {
    const auto* text = member(node, "text");
    return text != nullptr && text->is_string() ? text->as_string() : std::string{};
  }
  if (type == "hardBreak") return "\n";
  if (type == "codeBlock") {
    if (content == nullptr) return {};
    // Children are joined as runs because the code's line breaks are already inside their text;
    // separators would add lines. The language attribute is not written after the opening fence.
    return "```\n" + inline_runs_text(*content) + "\n```";
  }
  if (type == "bulletList") return list_text(node, "- ");
  if (type == "orderedList") return list_text(node, "* ");
  if (content == nullptr) return leaf_text(node, type);
  if (holds_inline_runs(type)) return inline_runs_text(*content);
  return adf_nodes_to_text(*content);
}

// The root's type is not checked: any object with "content" is read as a list of blocks, and
// "text" is looked at only when there is no "content".
std::string adf_to_plain_text(const std::optional<json::Value>& value) {
  if (!value) return {};
  if (value->is_string()) return value->as_string();
  if (!value->is_object()) return {};
  if (const auto* content = value->find("content")) return adf_nodes_to_text(*content);
  const auto* text = value->find("text");
  return text != nullptr && text->is_string() ? text->as_string() : std::string{};
}

namespace {

// The node types whose reading gives back, once sent as plain text, what
// the user saw: their text and line structure.
bool read_exactly(std::string_view type) {
  return type == "doc" || type == "paragraph" || type == "text" || type == "hardBreak" || type == "codeBlock" ||
         type == "bulletList" || type == "orderedList" || type == "listItem";
}

// Whether the node's attributes change how it shows: any but its local id,
// a code block's empty language and an ordered list that starts at 1.
bool shows_attributes(const json::Value& node, std::string_view type) {
  const auto* attrs = member(node, "attrs");
  if (attrs == nullptr || !attrs->is_object()) return false;
  for (const auto& [key, value] : attrs->as_object()) {
    // A null attribute counts as not set, so it does not make the node lossy.
    if (key == "localId" || value.is_null()) continue;
    if (type == "codeBlock" && key == "language" && value.is_string() && value.as_string().empty()) continue;
    // Only the start number 1 is passed over: a list with order 3 reaches the return of true
    // below, as does a code block whose language is "cpp".
    if (type == "orderedList" && key == "order" && value.kind() == json::Kind::unsigned_integer &&
        value.as_unsigned() == 1) {
      continue;
    }
    return true;
  }
  return false;
}

// Stops at the first loss found, looking at the node itself before its children. An object without
// a type is lossy, since read_exactly does not know ""; a child that is not an object is not, as
// it gives no text to begin with.
bool node_is_lossy(const json::Value& node) {
  if (!node.is_object()) return false;
  const std::string_view type = type_of(node);
  if (!read_exactly(type) || shows_attributes(node, type)) return true;
  if (const auto* marks = member(node, "marks"); marks != nullptr && marks->is_array() && !marks->as_array().empty()) {
    return true;
  }
  const auto* content = member(node, "content");
  if (content == nullptr || !content->is_array()) return false;
  return std::ranges::any_of(content->as_array(), [](const json::Value& child) { return node_is_lossy(child); });
}

}  // namespace

// A description held as a plain string is never lossy, because adf_to_plain_text hands it back
// unchanged.
bool adf_reading_is_lossy(const std::optional<json::Value>& value) {
  return value && value->is_object() && node_is_lossy(*value);
}

// Line breaks stay inside the one text node: "a\nb" is not split into paragraphs or hard breaks.
json::Value plain_text_to_adf(std::string_view text) {
  if (text.empty()) return json::Object{{"type", "doc"}, {"version", 1}, {"content", json::Array{}}};
  json::Object run{{"type", "text"}, {"text", std::string(text)}};
  json::Object paragraph{{"type", "paragraph"}, {"content", json::Array{std::move(run)}}};
  return json::Object{{"type", "doc"}, {"version", 1}, {"content", json::Array{std::move(paragraph)}}};
}

namespace {

// {<key>: <text>} for each text of `values`; other elements are skipped.
json::Array keyed_text_objects(const json::Array& values, std::string_view key) {
  json::Array out;
  for (const auto& element : values) {
    if (element.is_string()) out.push_back(json::Value(json::Object{{std::string(key), element.as_string()}}));
  }
  return out;
}

}  // namespace

json::Array jira_name_objects(const json::Array& values) { return keyed_text_objects(values, "name"); }

// Only texts, and for options lists of texts, are wrapped: ["10", "11"] as option_id becomes
// [{"id": "10"}, {"id": "11"}]. Objects, numbers and null come back unchanged, so a null can still
// mean a cleared field to the caller.
json::Value encode_jira_field_value(const json::Value& value, FormFieldValueType type) {
  auto wrap = [](std::string_view key, const std::string& text) { return json::Value(json::Object{{std::string(key), text}}); };
  switch (type) {
    case FormFieldValueType::plain: return value;
    case FormFieldValueType::option_id:
      if (value.is_string()) return wrap("id", value.as_string());
      if (value.is_array()) return json::Value(keyed_text_objects(value.as_array(), "id"));
      return value;
    case FormFieldValueType::option_name:
      if (value.is_string()) return wrap("name", value.as_string());
      if (value.is_array()) return json::Value(jira_name_objects(value.as_array()));
      return value;
    case FormFieldValueType::account_id:
      if (value.is_string()) return wrap("accountId", value.as_string());
      return value;
  }
  return value;
}

namespace {

bool is_decimal_id(std::string_view text) {
  // all_of is true for an empty range, so "" has to be ruled out separately.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An object is taken to be in Jira's shape already and skips the single-assignee rule. Otherwise
// that rule's refusal is passed on, and a null it returns stays null instead of being wrapped as
// an account.
Result<json::Value> encode_jira_assignee(const json::Value& value) {
  if (value.is_object()) return value;
  auto one = single_assignee_value(value, "Jira");
  if (!one) return fail(std::move(one.error()));
  return encode_jira_field_value(*one, FormFieldValueType::account_id);
}

// The number 3 and the text "3" both give {"id": "3"}, while "High" gives {"name": "High"}. A
// priority whose name is made of digits alone is therefore read as an id.
json::Value encode_jira_priority(const json::Value& value) {
  if (value.kind() == json::Kind::unsigned_integer) {
    return encode_jira_field_value(json::Value(std::to_string(value.as_unsigned())), FormFieldValueType::option_id);
  }
  const bool by_id = value.is_string() && is_decimal_id(value.as_string());
  return encode_jira_field_value(value, by_id ? FormFieldValueType::option_id : FormFieldValueType::option_name);
}

}  // namespace

Result<json::Value> encode_jira_form_value(std::string_view key, const json::Value& value,
                                           const FieldValueTypes& types) {
  // The type is looked up by the form's key, not by Jira's field name, and comes before the field
  // rules: "assignees" with a given type skips the check for a single assignee.
  if (types.contains(std::string(key))) return encode_jira_field_value(value, value_type_of(types, key));
  const std::string field = jira_field_name(key);
  if (field == "assignee") return encode_jira_assignee(value);
  if (field == "priority") return encode_jira_priority(value);
  return value;
}

// Two form keys can land on one field: "assignees" and "assignee" both give "assignee", so a
// caller that stores by this name keeps just one of the values.
std::string jira_field_name(std::string_view key) {
  if (key == "due_date") return "duedate";
  if (key == "assignees") return "assignee";
  if (key == "fix_versions") return "fixVersions";
  return std::string(key);
}

// Works through lists element by element and drops those without a plain value: [{"id": "7",
// "value": "A"}, null] gives ["7"], and [null] gives nothing rather than an empty list. False, 0
// and "" are values and are kept.
std::optional<json::Value> simplify_jira_field_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return std::nullopt;
    case json::Kind::array: {
      json::Array out;
      for (const auto& element : value.as_array()) {
        if (auto simple = simplify_jira_field_value(element)) out.push_back(std::move(*simple));
      }
      if (out.empty()) return std::nullopt;
      return json::Value(std::move(out));
    }
    case json::Kind::object: {
      // The order decides what an object with several of these members becomes: the account id
      // first, then the id, then the shown value, so identifiers win over display text.
      if (const auto* account = value.find("accountId"); account != nullptr && account->is_string()) return *account;
      if (const auto* id = value.find("id")) {
        if (id->is_string()) return *id;
        // An id that is not text is written out as JSON, so the number 5 becomes "5" and ids come
        // out as text either way.
        return json::Value(json::to_string(*id));
      }
      if (const auto* text = value.find("value"); text != nullptr && text->is_string()) return *text;
      return std::nullopt;
    }
    default: return value;
  }
}

std::string jira_browse_url(const JiraClient& client, std::string_view key) {
  std::string_view site = client.site;
  if (site.empty()) {
    site = client.base_url;
    while (site.starts_with("https://")) site.remove_prefix(8);
  }
  return "https://" + std::string(site) + "/browse/" + std::string(key);
}

namespace {

std::vector<IssueLabel> jira_labels(const std::optional<std::vector<std::string>>& labels) {
  std::vector<IssueLabel> out;
  if (!labels) return out;
  for (const auto& name : *labels) out.push_back({name, std::nullopt});
  return out;
}

// An assigned issue gives exactly one entry, the display name before the e-mail address, and ""
// when Jira sent neither; an empty list means unassigned.
std::vector<std::string> jira_assignees(const std::optional<JiraUser>& assignee) {
  if (!assignee) return {};
  return {assignee->display_name.value_or(assignee->email_address.value_or(""))};
}

json::Array names_of(const std::vector<JiraNamed>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item.name);
  return out;
}

// Fills the members a list entry and a detail share.
template <class R>
void fill_common(R& out, const JiraIssue& issue, const JiraClient& client) {
  const auto& f = issue.fields.known;
  out.id = issue.key;
  out.url = jira_browse_url(client, issue.key);
  out.title = f.summary;
  out.state = f.status ? f.status->name : "Unknown";
  // Goes by the status category, not the status name: a status called "Released" in the "done"
  // category is closed. Without a status or category the issue counts as open.
  out.is_closed = f.status && f.status->status_category && f.status->status_category->key == "done";
  out.labels = jira_labels(f.labels);
  out.assignees = jira_assignees(f.assignee);
  out.created_at = f.created.value_or("");
  out.updated_at = f.updated.value_or("");
}

// Values are kept in the form an edit can send back. A priority is stored by its id when it has
// one, so "2" returns through encode_jira_priority as {"id": "2"}. Empty lists and absent fields
// get no key.
json::Object jira_metadata(const JiraFields& fields) {
  const auto& f = fields.known;
  json::Object out;
  if (f.priority) out.insert_or_assign("priority", f.priority->id.value_or(f.priority->name));
  if (f.issuetype) out.insert_or_assign("issue_type", f.issuetype->name);
  if (f.assignee && f.assignee->account_id) out.insert_or_assign("assignee", *f.assignee->account_id);
  if (f.components && !f.components->empty()) out.insert_or_assign("components", names_of(*f.components));
  if (f.fix_versions && !f.fix_versions->empty()) out.insert_or_assign("fixVersions", names_of(*f.fix_versions));
  if (f.duedate) out.insert_or_assign("duedate", *f.duedate);
  for (const auto& [key, value] : fields.others) {
    // Fields written from the typed members above win over an untyped one with the same key.
    if (value.is_null() || out.contains(key)) continue;
    if (auto simple = simplify_jira_field_value(value)) out.insert_or_assign(key, std::move(*simple));
  }
  return out;
}

}  // namespace

IssueDetail map_jira_issue(JiraIssue issue, const JiraClient& client) {
  IssueDetail out;
  fill_common(out, issue, client);
  // The reference is not const because the comments and attachments are moved out below. The
  // shared members and the description are read before that, and jira_metadata touches neither of
  // the moved lists.
  auto& f = issue.fields.known;
  out.author = f.creator ? f.creator->display_name.value_or("") : "";
  out.description = adf_to_plain_text(f.description);
  const bool lossy = adf_reading_is_lossy(f.description);
  if (f.comment) {
    for (auto& c : f.comment->comments) out.comments.push_back(map_jira_comment(std::move(c)));
  }
  if (f.attachment) {
    for (auto& a : *f.attachment) {
      out.attachments.push_back({std::move(a.id), std::move(a.filename), std::move(a.content), std::move(a.mime_type),
                                 a.size, std::move(a.created), std::move(a.thumbnail)});
    }
  }
  // This assignment replaces the whole object, so the lossy mark has to be added after it.
  out.metadata = jira_metadata(issue.fields);
  // Sending the description back as plain text would flatten what its
  // reading leaves out: the edit form warns first.
  if (lossy) out.metadata.insert_or_assign("description_lossy", true);
  return out;
}

IssueInfo map_jira_issue_info(JiraIssue issue, const JiraClient& client) {
  IssueInfo out;
  fill_common(out, issue, client);
  const std::string text = adf_to_plain_text(issue.fields.known.description);
  out.body_preview = text.empty() ? std::nullopt : strip_markdown_preview(text);
  // The list query in jira_list_issues does not request comments, so there is nothing to count
  // here.
  out.comment_count = 0;
  return out;
}

}  // namespace quaverlin::trackers

// Trello's create and edit form: the board's open lists, labels, members
// and custom fields.

#include <future>

#include "trackers/issue_forms.hpp"
#include "trackers/trello_dates.hpp"
#include "trackers/trello_operations.hpp"
#include "trackers/form_options.hpp"

namespace quaverlin::trackers {

namespace {

using form::field;
using form::keep_current;
using form::metadata_copy;

// Does nothing for a successful read, so the form builder can call it after each read without a
// test of its own.
template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) form::warn_unread(result.error(), what);
}

// Every failure, whether in sending, status or parsing, passes through without_trello_secrets
// before it leaves. The key and token travel in the query of each request, and a status error
// quotes Trello's answer, so new reads should go through here too.
template <class T>
Result<T> trello_get(const TrelloClient& client, const std::string& path, std::string_view query,
                     std::string_view send_failed) {
  auto found = fetch_tracker_record<T>(trello_client_request(client, "GET", path, query),
                                       {send_failed, "Trello API error", "Failed to parse Trello response"});
  if (!found) return fail(without_trello_secrets(client, std::move(found.error())));
  return found;
}

// Reads one collection below the board. The board id is encoded as a single path segment, but
// `what` goes into the path as it is and must be a fixed name such as "labels".
template <class T>
Result<T> trello_list(const TrelloClient& client, std::string_view what, std::string_view send_failed,
                      std::string_view query = "") {
  return trello_get<T>(client, "boards/" + path_segment(client.board_id) + "/" + std::string(what), query, send_failed);
}

// The edited card's labels and members with their ids, which the issue's
// detail gives by name only.
struct CardChoices {
  std::vector<TrelloLabel> labels;
  // Optional because an answer may lack it; the form then treats the card as having no members.
  std::optional<std::vector<TrelloMember>> members;
};
constexpr auto describe(records::tag<CardChoices>) {
  using R = CardChoices;
  return records::record<R>("TrelloCardChoices", records::field("labels", &R::labels),
                            records::field("members", &R::members));
}

// Without an issue this succeeds with empty choices and sends nothing. That matters to the create
// form, whose label and member fields need a successful result here as well as the board's own
// lists.
Result<CardChoices> card_choices(const TrelloClient& client, const std::optional<IssueDetail>& issue) {
  if (!issue) return CardChoices{};
  return trello_get<CardChoices>(client, "cards/" + path_segment(issue->id), "fields=labels&members=true",
                                 "Trello card request failed");
}

// A date input holds the day alone: "2026-03-01T12:00:00.000Z" is shown as
// its day in the local time zone, "2026-03-01" from New York to Auckland.
// Any other value is kept as it is.
std::optional<json::Value> day_of(std::optional<json::Value> value) {
  if (!value || !value->is_string()) return value;
  const std::string& text = value->as_string();
  // Indexes without a bounds check; the size test that opens the condition below has to stay
  // first.
  auto digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  const bool dated = text.size() >= 10 && digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' &&
                     digits(8, 2) && (text.size() == 10 || text[10] == 'T');
  // A bare day names no instant, so shifting it by a time zone could only make it wrong.
  if (!dated || text.size() == 10) return value;
  if (auto day = trello_local_day(text)) return json::Value(std::move(*day));
  // Reached when the text starts like a time stamp but can't be read as one: "2026-03-01T12:00"
  // has no offset, so its written day "2026-03-01" is kept.
  return json::Value(text.substr(0, 10));
}

// A checkbox holds a JSON bool, where Trello gives "true" or "false".
std::optional<json::Value> checked_of(std::optional<json::Value> value) {
  // Only these two exact strings are converted; an absent value, a real bool or any other text
  // passes through unchanged.
  if (value && value->is_string() && (value->as_string() == "true" || value->as_string() == "false")) {
    return json::Value(value->as_string() == "true");
  }
  return value;
}

// Maps Trello's field type to the form's and fills in the card's present value. A type not listed
// here gives nothing, and the caller then leaves that field off the form.
std::optional<FormField> trello_custom_field(const TrelloCustomField& definition,
                                             const std::optional<IssueDetail>& issue) {
  FormFieldType type = FormFieldType::text;
  if (definition.type == "checkbox") {
    type = FormFieldType::checkbox;
  } else if (definition.type == "number") {
    type = FormFieldType::number;
  } else if (definition.type == "date") {
    type = FormFieldType::date;
  } else if (definition.type == "list") {
    type = FormFieldType::select;
  } else if (definition.type != "text") {
    return std::nullopt;
  }
  // The same key names the form field and finds its value in the issue's metadata: id "5f" gives
  // "cf_5f" for both, so the prefix can't be changed on one side alone.
  const std::string key = "cf_" + definition.id;
  auto f = field(key, definition.name, type);
  // A list definition without options still becomes a select, just an empty one.
  if (type == FormFieldType::select && definition.options) {
    for (const auto& option : *definition.options) {
      f.options.push_back(trello_option_to_form_option(option));
    }
  }
  f.current_value = metadata_copy(issue, key);
  // The metadata's value is fitted to the input only for these two types; text, number and select
  // values stay as metadata_copy returned them.
  if (type == FormFieldType::checkbox) f.current_value = checked_of(std::move(f.current_value));
  if (type == FormFieldType::date) f.current_value = day_of(std::move(f.current_value));
  return f;
}

}  // namespace

// Runs five reads side by side, four on threads of their own and the custom fields on the calling
// one, then builds the fields in a fixed order. A failed read costs only the fields that depend on
// it, never the whole form. The tasks capture `client` and `issue` by reference; that holds
// because a future from std::async waits for its task when destroyed, even if an exception leaves
// this function early.
FormSchema trello_form_schema(const TrelloClient& client, const std::optional<IssueDetail>& issue) {
  // Trello answers 50 labels unless asked for more; 1000 is its most.
  auto labels = std::async(std::launch::async, [&] {
    return trello_list<std::vector<TrelloLabel>>(client, "labels", "Trello labels request failed", "limit=1000");
  });
  auto own = std::async(std::launch::async, [&] { return card_choices(client, issue); });
  auto members = std::async(std::launch::async, [&] {
    return trello_list<std::vector<TrelloMember>>(client, "members", "Trello members request failed");
  });
  auto lists = std::async(std::launch::async, [&] { return fetch_trello_open_lists(client); });
  auto custom = trello_list<std::vector<TrelloCustomField>>(client, "customFields", "Trello custom fields request failed");
  auto label_list = labels.get();
  auto member_list = members.get();
  auto open_lists = lists.get();
  auto card = own.get();

  FormSchema schema;
  warn_unread(open_lists, "Trello lists");
  if (open_lists) {
    // Offered in the create context only, so an edit form doesn't move the card between lists
    // through this field.
    auto f = field("list_id", "List", FormFieldType::select, {FormFieldContext::create});
    for (const auto& l : *open_lists) f.options.push_back({l.id, l.name, std::nullopt});
    schema.fields.push_back(std::move(f));
  }
  warn_unread(label_list, "Trello labels");
  // Without the card's own ids an edit goes without its labels and members:
  // sent back, a list missing one of them would take it off the card.
  warn_unread(card, "the card's labels and members");
  if (label_list && card) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (auto l : *label_list) f.options.push_back(trello_label_to_form_option(std::move(l)));
    if (issue) {
      std::vector<FormFieldOption> current;
      // The card's labels go through the same conversion as the board's, so one label gives the
      // same option in both lists. Moving them out leaves card->members intact for the block
      // below.
      for (auto& l : card->labels) current.push_back(trello_label_to_form_option(std::move(l)));
      keep_current(f, std::move(current));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(member_list, "Trello members");
  if (member_list && card) {
    auto f = field("assignees", "Members", FormFieldType::multi_select);
    auto member_option = [](TrelloMember m) -> FormFieldOption {
      // The username stands in when Trello gives no full name.
      std::string label = m.full_name.value_or(m.username);
      return {std::move(m.id), std::move(label), std::nullopt};
    };
    for (auto m : *member_list) f.options.push_back(member_option(std::move(m)));
    if (issue) {
      std::vector<FormFieldOption> current;
      // value_or returns a vector of its own, which the loop keeps alive, so moving from its
      // members is fine and `card` stays unchanged.
      for (auto& m : card->members.value_or(std::vector<TrelloMember>{})) current.push_back(member_option(std::move(m)));
      keep_current(f, std::move(current));
    }
    schema.fields.push_back(std::move(f));
  }
  auto due = field("due_date", "Due Date", FormFieldType::date);
  // Taken from the issue's metadata rather than a request, so this field is present even if every
  // read above failed.
  due.current_value = day_of(metadata_copy(issue, "due_date"));
  schema.fields.push_back(std::move(due));
  warn_unread(custom, "Trello custom fields");
  if (custom) {
    for (const auto& definition : *custom) {
      if (auto f = trello_custom_field(definition, issue)) schema.fields.push_back(std::move(*f));
    }
  }
  return schema;
}

}  // namespace quaverlin::trackers

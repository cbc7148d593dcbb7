#include "trackers/trello_operations.hpp"

#include <algorithm>
#include <future>

#include "json/write.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kApiError = "Trello API error";
constexpr std::string_view kParseFailed = "Failed to parse Trello response";

constexpr std::size_t kShortestSecret = 8;

AnswerTexts texts(std::string_view send_failed) { return {send_failed, kApiError, kParseFailed}; }

std::string card_path(std::string_view card_id) { return "cards/" + path_segment(card_id); }

template <class T>
Result<T> fetch_trello(const TrelloClient& client, const TrackerRequest& request, std::string_view send_failed) {
  auto record = fetch_tracker_record<T>(request, texts(send_failed));
  if (!record) return fail(without_trello_secrets(client, std::move(record.error())));
  return record;
}

std::string member_name(const std::optional<std::string>& full_name, const std::string& username) {
  return full_name ? *full_name : username;
}

template <class R>
void fill_common(R& out, TrelloCard& card) {
  out.id = std::move(card.short_link);
  out.url = std::move(card.url);
  out.title = std::move(card.name);
  out.state = card.closed ? "closed" : "open";
  out.is_closed = card.closed;
  for (auto& label : card.labels) out.labels.push_back({std::move(label.name), std::move(label.color)});
  if (card.members) {
    for (auto& m : *card.members) out.assignees.push_back(member_name(m.full_name, m.username));
  }
  out.created_at = card.date_last_activity.value_or("");
  out.updated_at = card.date_last_activity.value_or("");
}

std::optional<json::Value> custom_item_value(TrelloCustomFieldItem& item) {
  if (item.id_value) return json::Value(std::move(*item.id_value));
  if (!item.value) return std::nullopt;
  if (item.value->is_object()) {
    auto& members = item.value->as_object();
    if (members.empty()) return std::nullopt;
    return std::move(members.begin()->second);
  }
  return std::move(*item.value);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// "42" and "2.5": the shortest decimal form, never an exponent.
std::string number_text(const json::Value& value) {
  if (value.kind() == json::Kind::unsigned_integer) return std::to_string(value.as_unsigned());
  if (value.kind() == json::Kind::negative_integer) return std::to_string(value.as_negative());
  std::string text = json::format_double(value.as_double());
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::optional<json::Value> custom_field_body(const TrelloCustomField& field, const json::Value& value) {
  if (field.type == "checkbox") {
    const bool checked = (value.is_bool() && value.as_bool()) || (value.is_string() && value.as_string() == "true");
    return json::Object{{"value", json::Object{{"checked", checked ? "true" : "false"}}}};
  }
  if (field.type == "number") {
    const std::string text = value.is_number() ? number_text(value) : value.is_string() ? value.as_string() : "";
    return json::Object{{"value", json::Object{{"number", text}}}};
  }
  if (!value.is_string()) return std::nullopt;
  if (field.type == "list") return json::Object{{"idValue", value.as_string()}};
  if (field.type == "date") return json::Object{{"value", json::Object{{"date", value.as_string()}}}};
  if (field.type == "text") return json::Object{{"value", json::Object{{"text", value.as_string()}}}};
  return std::nullopt;
}

bool has_custom_field_values(const FieldValues& values) {
  return std::any_of(values.begin(), values.end(), [](const auto& entry) { return entry.first.starts_with("cf_"); });
}

// The board's custom fields, then the card's values of them; nothing of this
// fails the operation that called it.
void apply_custom_fields(const TrelloClient& client, std::string_view card_id, const FieldValues& values) {
  if (!has_custom_field_values(values)) return;
  auto request = trello_client_request(client, "GET", "boards/" + path_segment(client.board_id) + "/customFields", "");
  auto response = send_tracker_request(request, "Trello custom fields request failed");
  if (!response) {
    tracker_log()->warn("{}", without_trello_secrets(client, std::move(response.error())).text());
    return;
  }
  auto definitions = read_tracker_body<std::vector<TrelloCustomField>>(*response, kParseFailed);
  if (!definitions) {
    tracker_log()->warn("{}", without_trello_secrets(client, std::move(definitions.error())).text());
    return;
  }
  set_trello_card_custom_fields(client, card_id, *definitions, values);
}

}  // namespace

AppError without_trello_secrets(const TrelloClient& client, AppError error) {
  std::string text = error.text();
  for (const auto& secret : {client.api_key, client.token}) {
    // Trello's keys and tokens are long; blanking a short text would only
    // garble the message around it.
    if (secret.size() < kShortestSecret) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return AppError::forge(std::move(text));
}

IssueAttachment convert_trello_attachment(TrelloAttachment attachment) {
  std::optional<std::string> thumbnail = pick_trello_attachment_thumbnail(attachment.previews);
  return {std::move(attachment.id), std::move(attachment.name), std::move(attachment.url),
          std::move(attachment.mime_type), attachment.bytes, std::move(attachment.date), std::move(thumbnail)};
}

IssueDetail convert_trello_card_to_detail(TrelloCard card, std::vector<IssueAttachment> attachments) {
  IssueDetail out;
  fill_common(out, card);
  out.description = std::move(card.desc);
  if (card.actions) {
    for (auto& action : *card.actions) {
      if (auto comment = map_trello_comment_action(std::move(action))) out.comments.push_back(std::move(*comment));
    }
  }
  out.attachments = std::move(attachments);
  if (card.due) out.metadata.insert_or_assign("due_date", std::move(*card.due));
  for (auto& item : card.custom_field_items) {
    if (auto value = custom_item_value(item)) out.metadata.insert_or_assign("cf_" + item.id_custom_field, std::move(*value));
  }
  return out;
}

IssueInfo convert_trello_card_to_info(TrelloCard card) {
  IssueInfo out;
  fill_common(out, card);
  out.body_preview = strip_markdown_preview(card.desc);
  return out;
}

Result<std::vector<TrelloList>> fetch_trello_open_lists(const TrelloClient& client) {
  auto lists = fetch_trello<std::vector<TrelloList>>(
      client, trello_client_request(client, "GET", "boards/" + path_segment(client.board_id) + "/lists", "fields=name,closed"),
      "Trello lists request failed");
  if (!lists) return lists;
  std::erase_if(*lists, [](const TrelloList& list) { return list.closed; });
  return lists;
}

void set_trello_card_custom_fields(const TrelloClient& client, std::string_view card_id,
                                   const std::vector<TrelloCustomField>& definitions, const FieldValues& values) {
  for (const auto& field : definitions) {
    const auto found = values.find("cf_" + field.id);
    if (found == values.end()) continue;
    auto body = custom_field_body(field, found->second);
    if (!body) continue;
    auto request = with_json_body(
        trello_client_request(client, "PUT", card_path(card_id) + "/customField/" + path_segment(field.id) + "/item", ""),
        *body);
    if (auto sent = send_tracker_change(request, "Trello custom field request failed", "Trello custom field failed");
        !sent) {
      tracker_log()->warn("Custom field {} of a Trello card was not set: {}", field.name,
                          without_trello_secrets(client, std::move(sent.error())).text());
    }
  }
}

Result<IssueDetail> get_trello_issue_detail(const TrelloClient& client, std::string_view card_id) {
  auto card_request = trello_client_request(
      client, "GET", card_path(card_id),
      "fields=name,desc,url,shortLink,labels,idMembers,closed,due,dateLastActivity&actions_type=commentCard&"
      "actions_limit=100&members=true&customFieldItems=true");
  auto attachments_request = trello_client_request(client, "GET", card_path(card_id) + "/attachments", "");
  auto attachments = std::async(std::launch::async, [&] {
    return fetch_trello<std::vector<TrelloAttachment>>(client, attachments_request,
                                                       "Trello attachments request failed");
  });
  auto card = fetch_trello<TrelloCard>(client, card_request, "Trello request failed");
  auto files = attachments.get();
  if (!card) return fail(std::move(card.error()));
  std::vector<IssueAttachment> converted;
  if (files) {
    for (auto& file : *files) converted.push_back(convert_trello_attachment(std::move(file)));
  } else {
    tracker_log()->warn("Trello card attachments could not be read: {}", files.error().text());
  }
  return convert_trello_card_to_detail(std::move(*card), std::move(converted));
}

Result<IssueListPage> trello_list_issues(const TrelloClient& client, std::string_view state_filter, IssueSort sort,
                                         const std::optional<std::string>& /*cursor*/, bool assigned_to_me) {
  std::string_view card_filter = "open";
  std::optional<std::string_view> list_id;
  if (state_filter == "closed") {
    card_filter = "closed";
  } else if (state_filter.empty()) {
    card_filter = "all";
  } else if (state_filter != "open") {
    list_id = state_filter;
  }
  auto cards_request = trello_client_request(
      client, "GET", "boards/" + path_segment(client.board_id) + "/cards",
      "filter=" + std::string(card_filter) +
          "&fields=name,desc,url,shortLink,labels,idMembers,idList,closed,dateLastActivity&members=true");
  auto lists = std::async(std::launch::async, [&client] { return fetch_trello_open_lists(client); });
  auto member = std::async(std::launch::async, [&client, assigned_to_me]() -> Result<std::optional<std::string>> {
    if (!assigned_to_me) return std::optional<std::string>{};
    auto me = fetch_trello<TrelloMe>(client, trello_client_request(client, "GET", "members/me", "fields=id"),
                                     "Trello me request failed");
    if (!me) return fail(std::move(me.error()));
    return std::optional<std::string>(std::move(me->id));
  });
  auto cards = fetch_trello<std::vector<TrelloCard>>(client, cards_request, "Trello request failed");
  auto open_lists = lists.get();
  auto me = member.get();
  if (!cards) return fail(std::move(cards.error()));
  if (!me) return fail(std::move(me.error()));
  IssueListPage page;
  for (auto& card : *cards) {
    if (*me) {
      const auto& ids = card.id_members;
      if (!ids || std::find(ids->begin(), ids->end(), **me) == ids->end()) continue;
    }
    if (!list_id) {
      page.issues.push_back(convert_trello_card_to_info(std::move(card)));
    } else if (auto kept = select_trello_cards_in_list(std::move(card), *list_id)) {
      page.issues.push_back(std::move(*kept));
    }
  }
  const bool ascending = sort == IssueSort::updated_asc || sort == IssueSort::created_asc;
  std::stable_sort(page.issues.begin(), page.issues.end(), [ascending](const IssueInfo& a, const IssueInfo& b) {
    return ascending ? a.updated_at < b.updated_at : b.updated_at < a.updated_at;
  });
  page.supported_sorts = all_sorts();
  page.supported_states = base_state_options("All Open", "All Closed");
  if (open_lists) {
    for (const auto& list : *open_lists) page.supported_states.push_back({list.id, list.name});
  } else {
    tracker_log()->warn("Trello lists could not be read: {}", open_lists.error().text());
  }
  return page;
}

Result<CreatedIssue> create_trello_card(const TrelloClient& client, const CreateIssueInput& input) {
  std::string list_id;
  if (auto given = field_text(input.fields, "list_id")) {
    list_id = *given;
  } else {
    auto lists = fetch_trello_open_lists(client);
    if (!lists) return fail(std::move(lists.error()));
    if (lists->empty()) return fail(AppError::invalid_operation("No open lists found on Trello board"));
    list_id = lists->front().id;
  }
  json::Object body;
  body.insert_or_assign("idList", list_id);
  body.insert_or_assign("name", input.title);
  if (input.description) body.insert_or_assign("desc", *input.description);
  if (auto labels = get_create_labels(input); !labels.empty()) body.insert_or_assign("idLabels", joined(labels));
  if (auto members = get_create_assignees(input); !members.empty()) body.insert_or_assign("idMembers", joined(members));
  if (auto due = field_text(input.fields, "due_date")) body.insert_or_assign("due", *due);
  auto card = fetch_trello<TrelloCard>(client, with_json_body(trello_client_request(client, "POST", "cards", ""), body),
                                       "Trello create card request failed");
  if (!card) return fail(std::move(card.error()));
  apply_custom_fields(client, card->id, input.fields);
  return CreatedIssue{std::move(card->short_link), std::move(card->url)};
}

Result<IssueDetail> trello_update_card(const TrelloClient& client, std::string_view card_id,
                                       const UpdateIssueInput& input) {
  json::Object body;
  if (input.title) body.insert_or_assign("name", *input.title);
  if (input.description) body.insert_or_assign("desc", *input.description);
  if (input.state) {
    body.insert_or_assign("closed", is_closing_state(*input.state, false));
    // A list's id moves the card into that list.
    if (!is_open_close_word(*input.state)) body.insert_or_assign("idList", *input.state);
  }
  if (auto labels = get_update_labels(input)) body.insert_or_assign("idLabels", joined(*labels));
  if (auto members = get_update_assignees(input)) body.insert_or_assign("idMembers", joined(*members));
  if (auto due = field_text(input.fields, "due_date")) body.insert_or_assign("due", *due);
  auto request = with_json_body(trello_client_request(client, "PUT", card_path(card_id), ""), body);
  if (auto sent = send_tracker_change(request, "Trello update card request failed", "Trello update card failed"); !sent) {
    return fail(without_trello_secrets(client, std::move(sent.error())));
  }
  apply_custom_fields(client, card_id, input.fields);
  return get_trello_issue_detail(client, card_id);
}

Result<IssueComment> trello_add_comment(const TrelloClient& client, std::string_view card_id, std::string_view body) {
  auto request = with_json_body(trello_client_request(client, "POST", card_path(card_id) + "/actions/comments", ""),
                                json::Object{{"text", std::string(body)}});
  auto action = fetch_trello<TrelloAction>(client, request, "Trello add comment request failed");
  if (!action) return fail(std::move(action.error()));
  if (auto comment = map_trello_comment_action(std::move(*action))) return std::move(*comment);
  return fail(AppError::forge("Trello answered the new comment with an action of another type"));
}

}  // namespace quaverlin::trackers

/*
 * Reads and changes Trello cards as issues over REST. Calls that read an answer go through
 * fetch_trello, which blanks the client's key and token out of a failure; changes sent with
 * send_tracker_change blank theirs where they fail. A card id given by a caller counts only if the
 * card is on client.board_id: changes check this before they send, and the detail read checks it
 * on the card it received. Creation and update settle custom fields and list ids before the card's
 * own request, then set the custom fields with one request each, so a late failure can leave a
 * card changed in part.
 */
#include "trackers/trello_operations.hpp"

#include <algorithm>
#include <future>

#include "json/write.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"
#include "trackers/trello_dates.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kApiError = "Trello API error";
constexpr std::string_view kParseFailed = "Failed to parse Trello response";

// The bound also keeps an empty key or token out of the search in without_trello_secrets: an empty
// text is found at every position, so that loop would never end.
constexpr std::size_t kShortestSecret = 8;

// Only the first text differs from call to call; the other two are shared by every record read
// here.
AnswerTexts texts(std::string_view send_failed) { return {send_failed, kApiError, kParseFailed}; }

// The id comes from the caller, so it goes through path_segment before it joins the path. Callers
// append the rest, such as "/actions".
std::string card_path(std::string_view card_id) { return "cards/" + path_segment(card_id); }

// Reads one answer into T through its describe function. Errors leave here already blanked, so
// callers pass them on as they are.
template <class T>
Result<T> fetch_trello(const TrelloClient& client, const TrackerRequest& request, std::string_view send_failed) {
  auto record = fetch_tracker_record<T>(request, texts(send_failed));
  if (!record) return fail(without_trello_secrets(client, std::move(record.error())));
  return record;
}

// The username stands in only when the full name is absent; a full name that is present but empty
// is used as it is.
std::string member_name(const std::optional<std::string>& full_name, const std::string& username) {
  return full_name ? *full_name : username;
}

// Fills what IssueDetail and IssueInfo have in common, so R needs these member names. It moves
// texts out of the card: afterwards its name, url, short link and label texts must not be read,
// while desc, due, actions and custom field items are still intact for the caller.
template <class R>
void fill_common(R& out, TrelloCard& card) {
  // The issue's id is the short link, not the card's long id. The long id is still needed below
  // for the creation time.
  out.id = std::move(card.short_link);
  out.url = std::move(card.url);
  out.title = std::move(card.name);
  out.state = card.closed ? "closed" : "open";
  out.is_closed = card.closed;
  for (auto& label : card.labels) out.labels.push_back({std::move(label.name), std::move(label.color)});
  if (card.members) {
    for (auto& m : *card.members) out.assignees.push_back(member_name(m.full_name, m.username));
  }
  // The creation time is worked out from the card's id alone, as no such field is requested.
  // Without one the text is empty, which sorts before every real time.
  out.created_at = trello_created_at(card.id).value_or("");
  out.updated_at = card.date_last_activity.value_or("");
}

// Takes the value out of the item and leaves id_custom_field intact, which the caller still needs
// for the key. Nothing is returned for an item without a value, and the caller then writes no
// metadata entry.
std::optional<json::Value> custom_item_value(TrelloCustomFieldItem& item) {
  // A list field's choice is held as an option id beside the value, so it is looked at first.
  if (item.id_value) return json::Value(std::move(*item.id_value));
  if (!item.value) return std::nullopt;
  if (item.value->is_object()) {
    auto& members = item.value->as_object();
    if (members.empty()) return std::nullopt;
    // The wrapper's key only names the type, so the first member is the value: {"number":"42"}
    // gives the text "42", and {"checked":"true"} gives "true". custom_field_body accepts both
    // texts back.
    return std::move(members.begin()->second);
  }
  return std::move(*item.value);
}

// {"a","b"} becomes "a,b", the form Trello takes for several ids. No entries give an empty text,
// which an update sends to remove all labels or members.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// "42" and "2.5": the shortest decimal form, never an exponent.
std::string number_text(const json::Value& value) {
  // Integers are written directly, not through a double, which would lose digits above 2^53.
  if (value.kind() == json::Kind::unsigned_integer) return std::to_string(value.as_unsigned());
  if (value.kind() == json::Kind::negative_integer) return std::to_string(value.as_negative());
  std::string text = json::format_double(value.as_double());
  // A whole double such as 3.0, when written "3.0", is cut to "3"; "2.5" stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The body of a PUT setting `field` to `value`; nothing for a value the
// field cannot hold.
std::optional<json::Value> custom_field_body(const TrelloCustomField& field, const json::Value& value) {
  // Trello takes the checked state as text, so true and "true" both give
  // {"value":{"checked":"true"}}. Any other text, and a number such as 1, is refused.
  if (field.type == "checkbox") {
    bool checked = false;
    if (value.is_bool()) {
      checked = value.as_bool();
    } else if (value.is_string() && (value.as_string() == "true" || value.as_string() == "false")) {
      checked = value.as_string() == "true";
    } else {
      return std::nullopt;
    }
    return json::Object{{"value", json::Object{{"checked", checked ? "true" : "false"}}}};
  }
  // Numbers also travel as text: 42 gives {"value":{"number":"42"}}. A text is passed on as given,
  // without being parsed here.
  if (field.type == "number") {
    if (!value.is_number() && !value.is_string()) return std::nullopt;
    return json::Object{{"value", json::Object{{"number", value.is_number() ? number_text(value) : value.as_string()}}}};
  }
  // The types below take text only, so this test must stay ahead of their as_string calls.
  if (!value.is_string()) return std::nullopt;
  // The text is the id of one of the field's options, not its label, and it goes in idValue rather
  // than in value.
  if (field.type == "list") return json::Object{{"idValue", value.as_string()}};
  if (field.type == "date") return json::Object{{"value", json::Object{{"date", trello_due_of_day(value.as_string())}}}};
  if (field.type == "text") return json::Object{{"value", json::Object{{"text", value.as_string()}}}};
  // A field type not handled above is refused, and the caller turns that into an error naming the
  // type.
  return std::nullopt;
}

// One custom field PUT, ready to send: id goes into the path, body is sent unchanged, and name
// serves only the message of a failure.
struct CustomFieldChange {
  std::string id;
  std::string name;
  json::Value body;
};

// The "cf_<id>" entries as the PUTs that set them, read against the board's
// definitions before anything is sent: an id the board does not define, or
// a value its field cannot hold, is refused rather than left out of a change
// reported as made. A null entry clears its field when `clearing` (an
// update: Trello empties a field given the empty value, or a list's empty
// choice), and is left out of a creation.
Result<std::vector<CustomFieldChange>> custom_field_changes(const TrelloClient& client, const FieldValues& values,
                                                            bool clearing) {
  std::vector<CustomFieldChange> out;
  // The same test decides whether the definitions are fetched and which entries become changes, so
  // the two cannot disagree.
  auto taken = [clearing](const json::Value& value) { return clearing || !value.is_null(); };
  // Without an entry to set, the board's definitions are not requested. A creation whose "cf_"
  // entries are all null costs no request either.
  const bool any = std::any_of(values.begin(), values.end(),
                               [&](const auto& entry) { return entry.first.starts_with("cf_") && taken(entry.second); });
  if (!any) return out;
  auto definitions = fetch_trello<std::vector<TrelloCustomField>>(
      client, trello_client_request(client, "GET", "boards/" + path_segment(client.board_id) + "/customFields", ""),
      "Trello custom fields request failed");
  if (!definitions) return fail(std::move(definitions.error()));
  for (const auto& [key, value] : values) {
    if (!key.starts_with("cf_") || !taken(value)) continue;
    // Drops the three characters of "cf_": the key "cf_abc" looks for the field with id "abc".
    const std::string id = key.substr(3);
    const auto field = std::find_if(definitions->begin(), definitions->end(),
                                    [&](const TrelloCustomField& f) { return f.id == id; });
    if (field == definitions->end()) {
      return fail(AppError::invalid_operation("No custom field \"" + id + "\" on the Trello board"));
    }
    if (value.is_null()) {
      out.push_back({field->id, field->name,
                     field->type == "list" ? json::Object{{"idValue", ""}} : json::Object{{"value", ""}}});
      continue;
    }
    auto body = custom_field_body(*field, value);
    // One unfit value refuses the whole set, including entries already converted, because nothing
    // has been sent yet.
    if (!body) {
      return fail(AppError::invalid_operation("Trello custom field \"" + field->name + "\" (" + field->type +
                                              ") cannot take the value " + json::to_string(value)));
    }
    out.push_back({field->id, field->name, std::move(*body)});
  }
  return out;
}

// One PUT per change; the first that fails ends the run and is returned,
// `made` counting those set before it.
Result<void> put_custom_fields(const TrelloClient& client, std::string_view card_id,
                               const std::vector<CustomFieldChange>& changes, std::size_t& made) {
  // Reset before the first request, so the caller can read the count after a failure: if the third
  // of four changes fails, made is 2. An empty list succeeds with 0.
  made = 0;
  for (const auto& change : changes) {
    auto request = with_json_body(
        trello_client_request(client, "PUT", card_path(card_id) + "/customField/" + path_segment(change.id) + "/item", ""),
        change.body);
    if (auto sent = send_tracker_change(request, "Trello custom field request failed", "Trello custom field failed");
        !sent) {
      // This request does not go through fetch_trello, so the secrets are blanked here, before the
      // text is built into the longer message.
      const AppError error = without_trello_secrets(client, std::move(sent.error()));
      return fail(error.with_text("Custom field \"" + change.name + "\" was not set: " + error.text()));
    }
    ++made;
  }
  return {};
}

// A card id or short link reaches a card of any board the account sees:
// only the connected board's cards are found (the board by its id or its
// short link, as configured).
std::optional<AppError> off_board(const TrelloClient& client, const std::optional<std::string>& id_board,
                                  const std::optional<TrelloBoardRef>& board, std::string_view card_id) {
  // An absent id_board is never equal to the configured text, so a card answered without any board
  // data is refused. A configured short link can match only through the board record, as idBoard
  // carries the long id.
  const bool ours = id_board == client.board_id ||
                    (board && (board->id == client.board_id || board->short_link == client.board_id));
  if (ours) return std::nullopt;
  return issue_outside_scope(card_id, "Trello board " + client.board_id);
}

// Both queries must ask for idBoard and for the board's shortLink, since off_board compares the
// two; the second adds only the member ids.
constexpr std::string_view kCardBoardQuery = "fields=idBoard&board=true&board_fields=shortLink";
constexpr std::string_view kCardBoardMembersQuery = "fields=idBoard,idMembers&board=true&board_fields=shortLink";

// The card's board (and what else `query` asks for), once the board is
// known to be the connected one.
Result<TrelloCardBoard> fetch_board_card(const TrelloClient& client, std::string_view card_id, std::string_view query) {
  auto card = fetch_trello<TrelloCardBoard>(client, trello_client_request(client, "GET", card_path(card_id), query),
                                            "Trello request failed");
  if (!card) return fail(std::move(card.error()));
  if (auto refused = off_board(client, card->id_board, card->board, card_id)) return fail(std::move(*refused));
  return card;
}

}  // namespace

// The card that was read is dropped; only the success of the check counts. It costs one request
// ahead of the change it guards.
Result<void> check_trello_board(const TrelloClient& client, std::string_view card_id) {
  if (auto card = fetch_board_card(client, card_id, kCardBoardQuery); !card) return fail(std::move(card.error()));
  return {};
}

Result<std::vector<std::string>> trello_card_member_ids(const TrelloClient& client, std::string_view card_id) {
  auto card = fetch_board_card(client, card_id, kCardBoardMembersQuery);
  if (!card) return fail(std::move(card.error()));
  // Absent member ids are answered as an empty list, not as an error.
  return card->id_members.value_or(std::vector<std::string>{});
}

namespace {

// The detail request and the reader below must ask for the same number, because a page of exactly
// this size is taken as a sign that more may follow.
constexpr std::size_t kCommentPageSize = 100;

// The card answers its newest comments; older ones are read page by page
// before the oldest one read, up to the bound every list reader keeps.
Result<void> read_older_comments(const TrelloClient& client, std::string_view card_id, std::vector<TrelloAction>& actions) {
  const ListBounds bounds;
  // The comments that came with the card are page one. With 37 of them no request is made; with
  // 100 an older page is read, and if that one is empty the loop ends.
  std::size_t last_page = actions.size();
  for (std::size_t pages = 1; last_page == kCommentPageSize && !actions.empty(); ++pages) {
    // Reaching a bound is no failure: the comments read so far are kept and the cut is logged.
    if (pages == bounds.pages || actions.size() >= bounds.items) {
      tracker_log()->warn("Trello comments were cut after {} entries on {} pages", actions.size(), pages);
      return {};
    }
    auto page = fetch_trello<std::vector<TrelloAction>>(
        client,
        trello_client_request(client, "GET", card_path(card_id) + "/actions",
                              "filter=commentCard&limit=" + std::to_string(kCommentPageSize) +
                                  "&before=" + percent_encode(actions.back().id)),
        "Trello comments request failed");
    if (!page) return fail(std::move(page.error()));
    // Counted from the answer itself, as it decides whether another page is requested.
    last_page = page->size();
    for (auto& action : *page) {
      // The bound can fall inside a page, so it is tested before each entry as well as before each
      // request.
      if (actions.size() == bounds.items) {
        tracker_log()->warn("Trello comments were cut after {} entries", actions.size());
        return {};
      }
      actions.push_back(std::move(action));
    }
  }
  return {};
}

}  // namespace

// Only the text is carried over: the result is built by AppError::forge whatever error came in.
// The refusal from off_board does not pass through here.
AppError without_trello_secrets(const TrelloClient& client, AppError error) {
  std::string text = error.text();
  for (const auto& secret : {client.api_key, client.token}) {
    // Trello's keys and tokens are long; blanking a short text would only
    // garble the message around it.
    if (secret.size() < kShortestSecret) continue;
    // Every occurrence is replaced, so a key quoted twice in a message is blanked twice.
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

// Takes the card by value and uses it up. The order of the comments is that of card.actions,
// newest first when the card comes from get_trello_issue_detail.
IssueDetail convert_trello_card_to_detail(TrelloCard card, std::vector<IssueAttachment> attachments) {
  IssueDetail out;
  fill_common(out, card);
  out.description = std::move(card.desc);
  if (card.actions) {
    for (auto& action : *card.actions) {
      // An action that does not map to a comment is left out.
      if (auto comment = map_trello_comment_action(std::move(action))) out.comments.push_back(std::move(*comment));
    }
  }
  out.attachments = std::move(attachments);
  if (card.due) out.metadata.insert_or_assign("due_date", std::move(*card.due));
  for (auto& item : card.custom_field_items) {
    // The key has the form custom_field_changes reads, so an entry shown in a detail can be sent
    // back in an update under the same key.
    if (auto value = custom_item_value(item)) out.metadata.insert_or_assign("cf_" + item.id_custom_field, std::move(*value));
  }
  return out;
}

IssueInfo convert_trello_card_to_info(TrelloCard card) {
  IssueInfo out;
  fill_common(out, card);
  // fill_common leaves desc in place, so the preview can still be made from it here.
  out.body_preview = strip_markdown_preview(card.desc);
  return out;
}

// The order of Trello's answer is kept, which matters to create_trello_card: it takes the first
// list when none is given.
Result<std::vector<TrelloList>> fetch_trello_open_lists(const TrelloClient& client) {
  auto lists = fetch_trello<std::vector<TrelloList>>(
      client, trello_client_request(client, "GET", "boards/" + path_segment(client.board_id) + "/lists", "fields=name,closed"),
      "Trello lists request failed");
  if (!lists) return lists;
  std::erase_if(*lists, [](const TrelloList& list) { return list.closed; });
  return lists;
}

// Only the card decides success. The attachments are read at the same time, and a failure there
// gives a detail without attachments and a warning in the log.
Result<IssueDetail> get_trello_issue_detail(const TrelloClient& client, std::string_view card_id) {
  auto card_request = trello_client_request(
      client, "GET", card_path(card_id),
      "fields=name,desc,url,shortLink,labels,idMembers,closed,due,dateLastActivity,idBoard&board=true&"
      "board_fields=shortLink&actions=commentCard&actions_limit=" + std::to_string(kCommentPageSize) +
          "&members=true&customFieldItems=true");
  auto attachments_request = trello_client_request(client, "GET", card_path(card_id) + "/attachments", "");
  // The task holds references to client and attachments_request, so both must outlive it. The
  // get() below waits for it before anything returns.
  auto attachments = std::async(std::launch::async, [&] {
    return fetch_trello<std::vector<TrelloAttachment>>(client, attachments_request,
                                                       "Trello attachments request failed");
  });
  auto card = fetch_trello<TrelloCard>(client, card_request, "Trello request failed");
  auto files = attachments.get();
  if (!card) return fail(std::move(card.error()));
  // The board is checked before any older comments are requested and before anything of the card
  // is answered.
  if (auto refused = off_board(client, card->id_board, card->board, card_id)) return fail(std::move(*refused));
  if (card->actions) {
    if (auto read = read_older_comments(client, card_id, *card->actions); !read) return fail(std::move(read.error()));
  }
  std::vector<IssueAttachment> converted;
  if (files) {
    for (auto& file : *files) converted.push_back(convert_trello_attachment(std::move(file)));
  } else {
    tracker_log()->warn("Trello card attachments could not be read: {}", files.error().text());
  }
  return convert_trello_card_to_detail(std::move(*card), std::move(converted));
}

// All matching cards come back in one page, so the cursor is not used.
Result<IssueListPage> trello_list_issues(const TrelloClient& client, std::string_view state_filter, IssueSort sort,
                                         const std::optional<std::string>& /*cursor*/, bool assigned_to_me) {
  // "closed" asks for closed cards, an empty filter for all and "open" for open ones. Any other
  // text is taken as a list id: the open cards are requested and then narrowed to that list below.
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
          "&fields=id,name,desc,url,shortLink,labels,idMembers,idList,closed,dateLastActivity&members=true");
  // The lists and the account's own id are read while the cards are requested on this thread, so
  // the waits overlap.
  auto lists = std::async(std::launch::async, [&client] { return fetch_trello_open_lists(client); });
  auto member = std::async(std::launch::async, [&client, assigned_to_me]() -> Result<std::optional<std::string>> {
    // No request is needed when all assignees are wanted; the empty optional is a success and
    // switches the member test off below.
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
    // me holds a result around an optional: *me tells whether to filter and **me is the account's
    // id. A card without member ids is dropped when filtering.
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
  // Both times are Trello's "YYYY-MM-DDTHH:MM:SS.sssZ": their text order is their time order.
  const bool ascending = sort == IssueSort::updated_asc || sort == IssueSort::created_asc;
  const bool by_creation = sort == IssueSort::created_asc || sort == IssueSort::created_desc;
  // Cards with equal times keep the order Trello gave them. Descending swaps the operands instead
  // of negating the test, since a comparison that is true for equal items is not valid for a sort.
  std::stable_sort(page.issues.begin(), page.issues.end(), [ascending, by_creation](const IssueInfo& a, const IssueInfo& b) {
    const std::string& x = by_creation ? a.created_at : a.updated_at;
    const std::string& y = by_creation ? b.created_at : b.updated_at;
    return ascending ? x < y : y < x;
  });
  page.supported_sorts = all_sorts();
  page.supported_states = base_state_options("All Open", "All Closed");
  // The lists only add choices to the filter, so failing to read them leaves the two base states
  // and does not fail the page.
  if (open_lists) {
    for (const auto& list : *open_lists) page.supported_states.push_back({list.id, list.name});
  } else {
    tracker_log()->warn("Trello lists could not be read: {}", open_lists.error().text());
  }
  return page;
}

// Everything that can be refused is checked before the POST, so a bad label, field or list leaves
// no card behind.
Result<CreatedIssue> create_trello_card(const TrelloClient& client, const CreateIssueInput& input) {
  auto labels = get_create_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto members = get_create_assignees(input);
  if (!members) return fail(std::move(members.error()));
  auto fields = custom_field_changes(client, input.fields, false);
  if (!fields) return fail(std::move(fields.error()));
  // A list id reaches a list of any board the account may write to: only an
  // open list of the connected board takes the card.
  auto lists = fetch_trello_open_lists(client);
  if (!lists) return fail(std::move(lists.error()));
  std::string list_id;
  if (auto given = field_text(input.fields, "list_id")) {
    if (std::none_of(lists->begin(), lists->end(), [&](const TrelloList& list) { return list.id == *given; })) {
      return fail(AppError::invalid_operation("No open list \"" + *given + "\" on the Trello board"));
    }
    list_id = *given;
  } else {
    if (lists->empty()) return fail(AppError::invalid_operation("No open lists found on Trello board"));
    // Without a given list the card goes into the first open one.
    list_id = lists->front().id;
  }
  json::Object body;
  body.insert_or_assign("idList", list_id);
  body.insert_or_assign("name", input.title);
  if (input.description) body.insert_or_assign("desc", *input.description);
  // Empty labels and members are left out of the body; a new card has none to remove.
  if (!labels->empty()) body.insert_or_assign("idLabels", joined(*labels));
  if (!members->empty()) body.insert_or_assign("idMembers", joined(*members));
  if (auto due = field_text(input.fields, "due_date")) body.insert_or_assign("due", trello_due_of_day(*due));
  auto card = fetch_trello<TrelloCard>(client, with_json_body(trello_client_request(client, "POST", "cards", ""), body),
                                       "Trello create card request failed");
  if (!card) return fail(std::move(card.error()));
  std::size_t made = 0;
  if (auto set = put_custom_fields(client, card->id, *fields, made); !set) {
    // The card exists by now, so the error carries its short link: repeating the whole creation
    // would make a second card.
    return fail(created_in_part(card->short_link, "custom fields", set.error()));
  }
  return CreatedIssue{std::move(card->short_link), std::move(card->url)};
}

Result<IssueDetail> trello_update_card(const TrelloClient& client, std::string_view card_id,
                                       const UpdateIssueInput& input) {
  // These keys may be sent as null to clear them. The check comes first, before any request.
  auto clearable = refuse_unclearable(input.fields, "Trello", [](std::string_view key) {
    return key == "labels" || key == "assignees" || key == "due_date" || key.starts_with("cf_");
  });
  if (!clearable) return fail(std::move(clearable.error()));
  auto labels = get_update_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto members = get_update_assignees(input);
  if (!members) return fail(std::move(members.error()));
  // The board check comes before the custom field definitions and lists are read, so a card of
  // another board is refused first.
  if (auto checked = check_trello_board(client, card_id); !checked) return fail(std::move(checked.error()));
  auto fields = custom_field_changes(client, input.fields, true);
  if (!fields) return fail(std::move(fields.error()));
  json::Object body;
  if (input.title) body.insert_or_assign("name", *input.title);
  if (input.description) body.insert_or_assign("desc", *input.description);
  // The state is either an open or close word or the id of a list. In both cases closed is sent; a
  // list id adds idList to it.
  if (input.state) {
    body.insert_or_assign("closed", is_closing_state(*input.state, false));
    // A list's id moves the card into that list: only an open list of the
    // connected board, as for a new card.
    if (!is_open_close_word(*input.state)) {
      auto lists = fetch_trello_open_lists(client);
      if (!lists) return fail(std::move(lists.error()));
      if (std::none_of(lists->begin(), lists->end(), [&](const TrelloList& list) { return list.id == *input.state; })) {
        return fail(AppError::invalid_operation("No open list \"" + *input.state + "\" on the Trello board"));
      }
      body.insert_or_assign("idList", *input.state);
    }
  }
  // *labels is an optional inside the result: absent leaves the card's labels alone, while an
  // empty list sends an empty text and removes them. Members work the same way.
  if (*labels) body.insert_or_assign("idLabels", joined(**labels));
  if (*members) body.insert_or_assign("idMembers", joined(**members));
  if (auto due = field_text(input.fields, "due_date")) {
    body.insert_or_assign("due", trello_due_of_day(*due));
  } else if (field_cleared(input.fields, "due_date")) {
    // An explicit null removes the due date; without a due_date entry the key stays out of the
    // body and the date is kept.
    body.insert_or_assign("due", nullptr);
  }
  auto request = with_json_body(trello_client_request(client, "PUT", card_path(card_id), ""), body);
  if (auto sent = send_tracker_change(request, "Trello update card request failed", "Trello update card failed"); !sent) {
    return fail(without_trello_secrets(client, std::move(sent.error())));
  }
  // The custom fields go one request each after the card's: once the card
  // or a field was changed, a failure says that the rest was saved.
  std::size_t made = 0;
  if (auto set = put_custom_fields(client, card_id, *fields, made); !set) {
    // With only two custom fields to set, a failure of the first is returned plainly as nothing
    // was changed. If the second fails, made is 1 and the error says the update was made in part.
    if (body.empty() && made == 0) return fail(std::move(set.error()));
    return fail(updated_in_part(card_id, "custom fields", set.error()));
  }
  // The card is read again so that the answer shows what Trello now holds, not what was sent.
  return get_trello_issue_detail(client, card_id);
}

Result<IssueComment> trello_add_comment(const TrelloClient& client, std::string_view card_id, std::string_view body) {
  if (auto checked = check_trello_board(client, card_id); !checked) return fail(std::move(checked.error()));
  auto request = with_json_body(trello_client_request(client, "POST", card_path(card_id) + "/actions/comments", ""),
                                json::Object{{"text", std::string(body)}});
  auto action = fetch_trello<TrelloAction>(client, request, "Trello add comment request failed");
  if (!action) return fail(std::move(action.error()));
  // The answer is an action record, which passes through the same mapping as the comments of a
  // detail.
  if (auto comment = map_trello_comment_action(std::move(*action))) return std::move(*comment);
  return fail(AppError::forge("Trello answered the new comment with an action of another type"));
}

}  // namespace quaverlin::trackers

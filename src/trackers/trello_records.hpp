/*
 * Models the parts of Trello's JSON answers that the client reads, as plain structs. Each struct
 * is paired with a constexpr describe overload that ties JSON keys to members, which is where
 * camelCase keys meet the snake_case names. The overloads sit in the structs' own namespace, where
 * argument-dependent lookup on the tag's type finds them. Optional members stand for values an
 * answer may lack, often because the request did not ask for them. A new member needs a line in
 * describe, or it is never filled.
 */
#pragma once
// Trello's REST answers as the issue client reads them; keys not named here
// are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

struct TrelloLabel {
  std::string id;
  std::string name;
  // Passed on to the issue's label as it is, absent included.
  std::optional<std::string> color;
};
constexpr auto describe(records::tag<TrelloLabel>) {
  using R = TrelloLabel;
  return records::record<R>("TrelloLabel", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("color", &R::color));
}

// full_name is preferred for showing an assignee, with username as the fallback.
struct TrelloMember {
  std::optional<std::string> full_name;
  std::string username;
  std::string id;
};
constexpr auto describe(records::tag<TrelloMember>) {
  using R = TrelloMember;
  return records::record<R>("TrelloMember", records::field("fullName", &R::full_name),
                            records::field("username", &R::username), records::field("id", &R::id));
}

// Kept apart from the action because Trello nests the comment's text under "data".
struct TrelloActionData {
  std::optional<std::string> text;
};
constexpr auto describe(records::tag<TrelloActionData>) {
  return records::record<TrelloActionData>("TrelloActionData", records::field("text", &TrelloActionData::text));
}

struct TrelloActionMember {
  std::optional<std::string> full_name;
  std::string username;
};
constexpr auto describe(records::tag<TrelloActionMember>) {
  using R = TrelloActionMember;
  return records::record<R>("TrelloActionMember", records::field("fullName", &R::full_name),
                            records::field("username", &R::username));
}

struct TrelloAction {
  // Also the paging mark: the id of the oldest action read is sent as "before" to get the next
  // older page.
  std::string id;
  std::string type;
  TrelloActionData data;
  std::optional<TrelloActionMember> member_creator;
  std::string date;
};
constexpr auto describe(records::tag<TrelloAction>) {
  using R = TrelloAction;
  return records::record<R>("TrelloAction", records::field("id", &R::id), records::field("type", &R::type),
                            records::field("data", &R::data), records::field("memberCreator", &R::member_creator),
                            records::field("date", &R::date));
}

// One custom field's value on a card. The field's name and type are not here; they come with
// TrelloCustomField.
struct TrelloCustomFieldItem {
  std::string id_custom_field;
  // Left as raw JSON because its shape follows the field's type, for example {"number":"42"} or
  // {"checked":"true"}.
  std::optional<json::Value> value;
  // The chosen option's id for a list field, which has its choice here and not in value.
  std::optional<std::string> id_value;
};
constexpr auto describe(records::tag<TrelloCustomFieldItem>) {
  using R = TrelloCustomFieldItem;
  return records::record<R>("TrelloCustomFieldItem", records::field("idCustomField", &R::id_custom_field),
                            records::field("value", &R::value), records::field("idValue", &R::id_value));
}

// The board of a card, as `board=true&board_fields=shortLink` answers it.
struct TrelloBoardRef {
  // Both forms are kept because the connected board may be configured by either one.
  std::string id;
  std::optional<std::string> short_link;
};
constexpr auto describe(records::tag<TrelloBoardRef>) {
  using R = TrelloBoardRef;
  return records::record<R>("TrelloBoardRef", records::field("id", &R::id), records::field("shortLink", &R::short_link));
}

// A card asked only for its board.
struct TrelloCardBoard {
  std::optional<std::string> id_board;
  std::optional<TrelloBoardRef> board;
  // Present when asked for with the board: the ids of the card's members.
  std::optional<std::vector<std::string>> id_members;
};
constexpr auto describe(records::tag<TrelloCardBoard>) {
  using R = TrelloCardBoard;
  return records::record<R>("TrelloCardBoard", records::field("idBoard", &R::id_board), records::field("board", &R::board),
                            records::field("idMembers", &R::id_members));
}

// One struct serves the detail, the listing and the answer to a creation. These ask for different
// fields, so a member left empty may simply not have been requested.
struct TrelloCard {
  // The long id, from which the creation time is worked out. A new card's custom fields are set
  // through it.
  std::string id;
  std::string name;
  std::string url;
  // The id by which the rest of the program knows the card as an issue.
  std::string short_link;
  std::optional<std::string> desc;
  std::vector<TrelloLabel> labels;
  // Full records, read for the assignees' names; id_members has the bare ids, against which the
  // listing's own-cards filter compares.
  std::optional<std::vector<TrelloMember>> members;
  std::optional<std::vector<std::string>> id_members;
  // Requested by the listing, which can narrow its cards to one list.
  std::optional<std::string> id_list;
  bool closed = false;
  // Requested for the detail only, so it stays empty on listed cards.
  std::optional<std::string> due;
  std::optional<std::string> date_last_activity;
  // Newest first, and at most one page with the card itself; the detail read appends older ones to
  // this vector.
  std::optional<std::vector<TrelloAction>> actions;
  std::vector<TrelloCustomFieldItem> custom_field_items;
  std::optional<std::string> id_board;
  std::optional<TrelloBoardRef> board;
};
// customFieldItems is marked defaulted because the listing does not ask for it; the vector then
// stays empty.
constexpr auto describe(records::tag<TrelloCard>) {
  using R = TrelloCard;
  return records::record<R>(
      "TrelloCard", records::field("id", &R::id), records::field("name", &R::name), records::field("url", &R::url),
      records::field("shortLink", &R::short_link), records::field("desc", &R::desc),
      records::field("labels", &R::labels), records::field("members", &R::members),
      records::field("idMembers", &R::id_members), records::field("idList", &R::id_list),
      records::field("closed", &R::closed), records::field("due", &R::due),
      records::field("dateLastActivity", &R::date_last_activity), records::field("actions", &R::actions),
      records::field("customFieldItems", &R::custom_field_items).defaulted(), records::field("idBoard", &R::id_board),
      records::field("board", &R::board));
}

struct TrelloAttachmentPreview {
  std::optional<std::string> url;
  // Used with url to pick a thumbnail by size.
  std::optional<std::uint32_t> width;
};
constexpr auto describe(records::tag<TrelloAttachmentPreview>) {
  using R = TrelloAttachmentPreview;
  return records::record<R>("TrelloAttachmentPreview", records::field("url", &R::url), records::field("width", &R::width));
}

struct TrelloAttachment {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> mime_type;
  // 64 bits wide, so sizes of 4 GiB and more fit.
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> date;
  std::optional<std::vector<TrelloAttachmentPreview>> previews;
};
constexpr auto describe(records::tag<TrelloAttachment>) {
  using R = TrelloAttachment;
  return records::record<R>("TrelloAttachment", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("url", &R::url), records::field("mimeType", &R::mime_type),
                            records::field("bytes", &R::bytes), records::field("date", &R::date),
                            records::field("previews", &R::previews));
}

// Exists because Trello wraps an option's label in an object: {"value":{"text":"High"}}.
struct TrelloCustomFieldOptionValue {
  std::optional<std::string> text;
};
constexpr auto describe(records::tag<TrelloCustomFieldOptionValue>) {
  return records::record<TrelloCustomFieldOptionValue>("TrelloCustomFieldOptionValue",
                                                       records::field("text", &TrelloCustomFieldOptionValue::text));
}

struct TrelloCustomFieldOption {
  std::string id;
  TrelloCustomFieldOptionValue value;
};
// The key is "_id" with an underscore, unlike the plain "id" of the other records here.
constexpr auto describe(records::tag<TrelloCustomFieldOption>) {
  using R = TrelloCustomFieldOption;
  return records::record<R>("TrelloCustomFieldOption", records::field("_id", &R::id), records::field("value", &R::value));
}

// A field as the board defines it. Its id is what follows "cf_" in an issue's field keys.
struct TrelloCustomField {
  std::string id;
  std::string name;
  // Decides which values can be set: "checkbox", "number", "list", "date" and "text" are handled,
  // and others are refused.
  std::string type;
  std::optional<std::vector<TrelloCustomFieldOption>> options;
};
constexpr auto describe(records::tag<TrelloCustomField>) {
  using R = TrelloCustomField;
  return records::record<R>("TrelloCustomField", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("type", &R::type), records::field("options", &R::options));
}

struct TrelloList {
  std::string id;
  std::string name;
  // Closed lists are dropped after reading, so they are neither offered as states nor accepted for
  // a card.
  bool closed = false;
};
constexpr auto describe(records::tag<TrelloList>) {
  using R = TrelloList;
  return records::record<R>("TrelloList", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("closed", &R::closed));
}

// The account behind the token; its id is looked up among a card's id_members.
struct TrelloMe {
  std::string id;
};
constexpr auto describe(records::tag<TrelloMe>) {
  return records::record<TrelloMe>("TrelloMe", records::field("id", &TrelloMe::id));
}

}  // namespace quaverlin::trackers

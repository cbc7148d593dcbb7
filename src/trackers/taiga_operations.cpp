/*
 * Reads, lists, creates, changes and comments on Taiga user stories over its REST API. Callers
 * name a story by its ref; writes and the history, attachment and attribute requests need the
 * internal id, so these operations look the story up first. Changes to an existing story carry the
 * version just read. The form's flat field map is translated on the way: "points_" and "ca_" keys
 * become nested objects, and reading a story turns them back into the same keys. Custom attribute
 * values live behind an address of their own, so creating or updating with them takes a second
 * write that can fail after the first succeeded.
 */
#include "trackers/taiga_operations.hpp"

#include <future>

#include "text/utf8.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kApiError = "Taiga API error";
constexpr std::string_view kParseFailed = "Failed to parse Taiga response";
// Used both as the page size asked for and as the count that marks a full page, so the two cannot
// drift apart.
constexpr std::size_t kStoryPageSize = 100;

AnswerTexts texts(std::string_view send_failed) { return {send_failed, kApiError, kParseFailed}; }

// Turns the API's base address into that of the web site. Each removal takes 7 characters, the
// length of "/api/v1", and the search starts over from the front, so a match formed by joining the
// two sides is removed too: "/ap/api/v1i/v1" ends up empty.
std::string site_of(std::string_view base_url) {
  std::string site(base_url);
  for (auto at = site.find("/api/v1"); at != std::string::npos; at = site.find("/api/v1")) site.erase(at, 7);
  return site;
}

// The address of the story's page for people, which goes by the ref and not by the internal id
// used in API paths.
std::string story_url(std::string_view base_url, std::string_view project_id, std::int64_t ref) {
  return site_of(base_url) + "/project/" + std::string(project_id) + "/us/" + std::to_string(ref);
}

// The display name wins whenever it is present, even if empty; the user name stands in only when
// it is absent. No user at all gives an empty text.
std::string display_name(const std::optional<TaigaUserInfo>& user) {
  if (!user) return {};
  if (user->full_name_display) return *user->full_name_display;
  return user->username.value_or("");
}

// Fills what the list entry and the detail have in common. It moves the subject and the two dates
// out of the story but leaves the description, the owner and the ids alone, because both
// converters go on reading the story after this call. Moving more here would empty those fields
// for them.
template <class R>
void fill_common(R& out, TaigaUserStory& story, std::string_view base_url, std::string_view project_id) {
  out.id = std::to_string(story.ref);
  out.url = story_url(base_url, project_id, story.ref);
  out.title = std::move(story.subject);
  // Being closed outranks the status name: a closed story in "Shipped" reads "closed", an open one
  // in "In progress" reads "In progress", and an open one without status details reads "open".
  out.state = story.is_closed ? "closed" : story.status_extra_info ? story.status_extra_info->name : "open";
  out.is_closed = story.is_closed;
  if (story.tags) {
    for (auto& tag : *story.tags) {
      // A tag arrives as an array of name and colour. One without a text as its name is skipped,
      // while a null or missing colour only leaves the label uncoloured.
      if (tag.empty() || !tag[0].is_string()) continue;
      std::optional<std::string> color;
      if (tag.size() > 1 && tag[1].is_string()) color = tag[1].as_string();
      out.labels.push_back({tag[0].as_string(), std::move(color)});
    }
  }
  if (story.assigned_to_extra_info) out.assignees.push_back(display_name(story.assigned_to_extra_info));
  out.created_at = std::move(story.created_date);
  out.updated_at = std::move(story.modified_date);
}

// The address that finds a story by ref within the client's project. Both lookups by ref go
// through it, so they agree on which story is meant.
std::string story_query(const TaigaClient& client, std::string_view ref) {
  return client.base_url + "/userstories/by_ref?ref=" + percent_encode(ref) + "&project=" + percent_encode(client.project_id);
}

std::string_view order_by(IssueSort sort) {
  switch (sort) {
    case IssueSort::updated_desc: return "-modified_date";
    case IssueSort::updated_asc: return "modified_date";
    case IssueSort::created_desc: return "-created_date";
    case IssueSort::created_asc: return "created_date";
  }
  // The switch covers the named sorts, but an enum can hold other values, and running off the end
  // of the function would be undefined. Such a value sorts by latest change.
  return "-modified_date";
}

// Entries "points_<role>" holding an integer or a decimal text.
json::Object points_of(const FieldValues& fields) {
  // Keyed by role id with the point's id as the value: the entry "points_12" holding "3" becomes
  // "12": 3. An empty object tells the caller to leave the points out of the request.
  json::Object points;
  for (const auto& [key, value] : fields) {
    if (!key.starts_with("points_")) continue;
    // 7 is the length of "points_". An entry from which no number can be read adds nothing.
    if (auto number = field_number(fields, key)) points.insert_or_assign(key.substr(7), static_cast<long long>(*number));
  }
  return points;
}

// Collects the "ca_" entries under their bare attribute ids, so "ca_5" becomes "5". Values pass
// through in the JSON type they were given, with no conversion of numbers or dates.
json::Object custom_attributes_of(const FieldValues& fields) {
  json::Object values;
  for (const auto& [key, value] : fields) {
    if (key.starts_with("ca_")) values.insert_or_assign(key.substr(3), value);
  }
  return values;
}

// A text entry that reads as a decimal integer.
std::optional<std::int64_t> text_integer(const FieldValues& fields, std::string_view key) {
  // An absent entry and a text that is no integer both give an empty result, so a caller cannot
  // tell the two apart from it.
  auto text = field_text(fields, key);
  if (!text) return std::nullopt;
  return parse_decimal_integer(*text);
}

void add_integer_texts(json::Object& body, const FieldValues& fields) {
  // Priority is not in this list because add_priority handles it, with names allowed as well as
  // ids.
  for (const std::string_view key : {"severity", "swimlane"}) {
    if (auto number = text_integer(fields, key)) body.insert_or_assign(std::string(key), static_cast<long long>(*number));
  }
}

// A priority text: its id in decimal, or its name among the project's
// priorities (read only then); any other text is refused before the change
// is sent. A JSON number, as for severity and swimlane, does not count.
Result<void> add_priority(json::Object& body, const TaigaClient& client, const FieldValues& fields) {
  // Testing this first leaves the body untouched, and sends no request, when no priority text was
  // given.
  const auto given = fields.find("priority");
  if (given == fields.end() || !given->second.is_string()) return {};
  // The lambda fetches the priorities on demand and turns them into name and id pairs; its failure
  // becomes the failure of this function. It captures the client by reference and is meant to be
  // used within this call only.
  auto priority = field_priority(fields, "Taiga", "a priority id", [&client]() -> Result<std::vector<NamedValue>> {
    auto listed = fetch_tracker_record<std::vector<TaigaNamedId>>(
        taiga_client_get(client, client.base_url + "/priorities?project=" + percent_encode(client.project_id)),
        texts("Taiga priorities request failed"));
    if (!listed) return fail(std::move(listed.error()));
    std::vector<NamedValue> names;
    for (auto& item : *listed) names.push_back({std::move(item.name), item.id});
    return names;
  });
  if (!priority) return fail(std::move(priority.error()));
  // An empty optional is a success without a value, and then the body gets no priority key.
  if (*priority) body.insert_or_assign("priority", static_cast<long long>(**priority));
  return {};
}

// A story has one assignee, by user id: anything else is refused rather than
// left out of a change reported as made. A null or an empty list unassigns
// an existing story.
Result<void> add_assignee(json::Object& body, const FieldValues& fields, bool creating) {
  // Three outcomes have to be kept apart: an error, no assignee given, and a value that is either
  // null or a text. Leaving the key out of the body means the assignee stays as it is, while a
  // null in the body removes it.
  auto assignee = single_assignee(fields, "Taiga");
  if (!assignee) return fail(std::move(assignee.error()));
  if (!*assignee) return {};
  if ((*assignee)->is_null()) {
    // A new story has no assignee to remove, so on creation the key is simply left out.
    if (!creating) body.insert_or_assign("assigned_to", nullptr);
    return {};
  }
  // as_string needs a text, so the null case has to be handled before this line.
  const auto id = parse_decimal_integer((*assignee)->as_string());
  if (!id) return fail(AppError::invalid_operation("Taiga assignee is not a user id: " + (*assignee)->as_string()));
  body.insert_or_assign("assigned_to", static_cast<long long>(*id));
  return {};
}

// An update sends each tag as a pair of name and colour with the colour null, so "bug" goes as
// ["bug", null].
json::Array tags_of(const std::vector<std::string>& labels) {
  json::Array tags;
  for (const auto& label : labels) tags.push_back(json::Array{label, nullptr});
  return tags;
}

}  // namespace

IssueAttachment map_taiga_attachment(TaigaAttachment attachment) {
  return {std::to_string(attachment.id), std::move(attachment.name), std::move(attachment.attached_file),
          std::nullopt, attachment.size, std::move(attachment.created_date), std::move(attachment.thumbnail_card_url)};
}

// Takes the comments and attachments ready-made, because they come from requests of their own. The
// metadata keeps raw ids in decimal under the keys the edit form looks up, beside the readable
// names in the common fields.
IssueDetail convert_taiga_story_to_detail(TaigaUserStory story, std::string_view base_url, std::string_view project_id,
                                          std::vector<IssueComment> comments, std::vector<IssueAttachment> attachments) {
  IssueDetail out;
  fill_common(out, story, base_url, project_id);
  out.description = std::move(story.description);
  out.author = display_name(story.owner_extra_info);
  out.comments = std::move(comments);
  out.attachments = std::move(attachments);
  // The table points into the story, which is a local copy that lives until the return, and
  // fill_common has not moved these ids. The assignee goes under "assignees", the form's key,
  // though Taiga holds a single one.
  const std::pair<const char*, const std::optional<std::int64_t>*> ids[] = {{"status", &story.status},
                                                                          {"priority", &story.priority},
                                                                          {"severity", &story.severity},
                                                                          {"assignees", &story.assigned_to},
                                                                          {"swimlane", &story.swimlane}};
  for (const auto& [key, value] : ids) {
    // An id the story does not have gets no key at all, which differs from a key with an empty
    // text.
    if (*value) out.metadata.insert_or_assign(key, std::to_string(**value));
  }
  for (const auto& [role, point] : story.points) {
    // A role without an estimate is skipped; role "7" with point 31 becomes "points_7" holding
    // "31".
    if (point) out.metadata.insert_or_assign("points_" + role, std::to_string(*point));
  }
  return out;
}

IssueInfo convert_taiga_story_to_info(TaigaUserStory story, std::string_view base_url, std::string_view project_id) {
  IssueInfo out;
  fill_common(out, story, base_url, project_id);
  // Still valid after fill_common, which leaves the description in place.
  out.body_preview = strip_markdown_preview(story.description);
  return out;
}

// Trades a ref for the internal id and the version that a write must carry. Taiga compares that
// version to detect a change made in the meantime, so it should be read right before the write and
// not kept for later ones.
Result<TaigaStoryRef> resolve_taiga_story_by_ref(const TaigaClient& client, std::string_view ref) {
  auto story = fetch_tracker_record<TaigaUserStory>(taiga_client_get(client, story_query(client, ref)),
                                                    texts("Taiga request failed"));
  if (!story) return fail(std::move(story.error()));
  // A story answered without a version is taken to be at version 1.
  return TaigaStoryRef{story->id, story->version.value_or(1)};
}

// The shared source of the project's statuses for the form, the listing, the status catalogue and
// the choice of a status in an update. Nothing is cached, so each call is a request.
Result<std::vector<TaigaProjectStatus>> fetch_taiga_userstory_statuses(const TaigaClient& client) {
  return fetch_tracker_record<std::vector<TaigaProjectStatus>>(
      taiga_client_get(client, client.base_url + "/userstory-statuses?project=" + percent_encode(client.project_id)),
      texts("Taiga statuses request failed"));
}

// Expects the story's internal id, not its ref; both are plain numbers, so the compiler cannot
// catch a mix-up.
Result<std::vector<TaigaAttachment>> fetch_taiga_story_attachments(const TaigaClient& client, std::int64_t story_id) {
  return fetch_tracker_record<std::vector<TaigaAttachment>>(
      taiga_client_get(client, client.base_url + "/userstories/attachments?object_id=" + std::to_string(story_id) +
                                   "&project=" + percent_encode(client.project_id)),
      texts("Taiga attachments request failed"));
}

// Reads the story first, because the other three requests need its internal id, then runs those
// side by side. The history is required and its failure fails the detail, while attachments and
// custom attribute values are logged and left out when they cannot be read.
Result<IssueDetail> get_taiga_issue_detail(const TaigaClient& client, std::string_view ref) {
  auto story = fetch_tracker_record<TaigaUserStory>(taiga_client_get(client, story_query(client, ref)),
                                                    texts("Taiga request failed"));
  if (!story) return fail(std::move(story.error()));
  // The tasks below capture this text by reference. It is declared before their futures and so
  // destroyed after them, and the futures wait for their tasks on destruction.
  const std::string id = std::to_string(story->id);
  auto history = std::async(std::launch::async, [&] {
    return fetch_tracker_record<std::vector<TaigaHistoryEntry>>(
        taiga_client_get(client, client.base_url + "/history/userstory/" + id), texts("Taiga history request failed"));
  });
  auto values = std::async(std::launch::async, [&] {
    return fetch_tracker_record<TaigaCustomAttrValues>(
        taiga_client_get(client, client.base_url + "/userstories/custom-attributes-values/" + id),
        texts("Taiga custom attrs request failed"));
  });
  auto files = fetch_taiga_story_attachments(client, story->id);
  auto entries = history.get();
  auto attributes = values.get();
  if (!entries) return fail(std::move(entries.error()));
  std::vector<IssueComment> comments;
  for (auto& entry : *entries) {
    // History entries also record changes without a comment; those map to nothing, and the rest
    // keep the order Taiga gave.
    if (auto comment = map_taiga_history_comment(std::move(entry))) comments.push_back(std::move(*comment));
  }
  std::vector<IssueAttachment> attachments;
  if (files) {
    for (auto& file : *files) attachments.push_back(map_taiga_attachment(std::move(file)));
  } else {
    tracker_log()->warn("Taiga story attachments could not be read: {}", files.error().text());
  }
  // The story is given away here, so anything needed from it afterwards has to be copied first.
  auto detail = convert_taiga_story_to_detail(std::move(*story), client.base_url, client.project_id,
                                              std::move(comments), std::move(attachments));
  if (attributes) {
    // Added after the conversion because these values come from a separate answer. They keep their
    // JSON type, unlike the ids, which the metadata holds as texts.
    for (auto& [key, value] : attributes->attributes_values) detail.metadata.insert_or_assign("ca_" + key, std::move(value));
  } else {
    tracker_log()->warn("Taiga custom attribute values could not be read: {}", attributes.error().text());
  }
  return detail;
}

// Lists one page of stories. The current user, when needed, is read first since the id goes into
// the address; then the stories and the project's statuses are requested together. A failure of
// the statuses only shortens the list of states offered, while a failure of the other two fails
// the call.
Result<IssueListPage> taiga_list_issues(const TaigaClient& client, std::string_view state_filter, IssueSort sort,
                                        const std::optional<std::string>& cursor, bool assigned_to_me) {
  // A missing or unreadable cursor starts at page 1 instead of failing.
  const std::uint32_t page = page_number(cursor);
  std::string url = client.base_url + "/userstories?project=" + percent_encode(client.project_id) +
                    "&order_by=" + std::string(order_by(sort)) + "&page_size=" + std::to_string(kStoryPageSize) +
                    "&page=" + std::to_string(page);
  // "closed" and "open" are words of the shared listing; a decimal text such as "12" is a status
  // id and adds "&status=12". Any other text adds no filter, so the listing then covers every
  // state.
  if (state_filter == "closed") {
    url += "&status__is_closed=true";
  } else if (state_filter == "open") {
    // Archived stories are kept out of the open listing; the closed filter above does not exclude
    // them.
    url += "&status__is_archived=false&status__is_closed=false";
  } else if (auto status = parse_decimal_integer(state_filter)) {
    url += "&status=" + std::to_string(*status);
  }
  if (assigned_to_me) {
    auto me = fetch_tracker_record<TaigaMe>(taiga_client_get(client, client.base_url + "/users/me"),
                                            texts("Taiga me request failed"));
    // Stopping here matters: going on without the id would list everybody's stories as the user's
    // own.
    if (!me) return fail(std::move(me.error()));
    url += "&assigned_to=" + std::to_string(me->id);
  }
  auto statuses = std::async(std::launch::async, [&client] { return fetch_taiga_userstory_statuses(client); });
  // Sent, checked and parsed in separate steps rather than with fetch_tracker_record, because the
  // response headers are still needed below.
  auto response = send_tracker_request(taiga_client_get(client, url), "Taiga request failed");
  auto status_list = statuses.get();
  if (!response) return fail(std::move(response.error()));
  if (auto error = check_tracker_status(kApiError, *response)) return fail(std::move(*error));
  auto stories = read_tracker_body<std::vector<TaigaUserStory>>(*response, kParseFailed);
  if (!stories) return fail(std::move(stories.error()));
  IssueListPage out;
  // A full page may have more behind it even when Taiga sends no link to it.
  bool more = stories->size() == kStoryPageSize;
  for (auto& story : *stories) {
    out.issues.push_back(convert_taiga_story_to_info(std::move(story), client.base_url, client.project_id));
  }
  // Header names are not case-sensitive, so they are compared in lowercase. The presence of the
  // header counts, whatever its value.
  for (const auto& [name, value] : response->headers) more = more || text::lowercase_unicode(name) == "x-pagination-next";
  // Page 2 with 100 stories gives the cursor "3"; page 2 with 40 stories and no such header gives
  // none, which ends the listing. The sum is made in 64 bits so that it cannot wrap.
  if (more) out.next_cursor = std::to_string(std::uint64_t{page} + 1);
  out.supported_sorts = all_sorts();
  out.supported_states = base_state_options();
  if (status_list) {
    // The ids are written in decimal, the form in which the state filter above accepts them back.
    for (const auto& status : *status_list) out.supported_states.push_back({std::to_string(status.id), status.name});
  } else {
    tracker_log()->warn("Taiga statuses could not be read: {}", status_list.error().text());
  }
  return out;
}

// Checks the labels, the assignee and the priority before the first write, so an input refused by
// those checks leaves no story behind. The custom attributes follow in a second request, since
// they need the id Taiga gives the new story.
Result<CreatedIssue> create_taiga_story(const TaigaClient& client, const CreateIssueInput& input) {
  auto labels = get_create_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  json::Object body;
  body.insert_or_assign("project", static_cast<long long>(parse_decimal_integer(client.project_id).value_or(0)));
  body.insert_or_assign("subject", input.title);
  // An absent description is left out of the body, while one that is present but empty is sent as
  // an empty text.
  if (input.description) body.insert_or_assign("description", *input.description);
  if (!labels->empty()) {
    json::Array tags;
    // On creation the tags go as bare names, unlike the pairs tags_of builds for an update.
    for (const auto& label : *labels) tags.emplace_back(label);
    body.insert_or_assign("tags", std::move(tags));
  }
  // The true marks a creation, for which a null assignee adds nothing to the body.
  if (auto assigned = add_assignee(body, input.fields, true); !assigned) return fail(std::move(assigned.error()));
  if (auto prioritised = add_priority(body, client, input.fields); !prioritised) return fail(std::move(prioritised.error()));
  add_integer_texts(body, input.fields);
  if (auto points = points_of(input.fields); !points.empty()) body.insert_or_assign("points", std::move(points));
  auto created = fetch_tracker_record<TaigaCreatedStory>(
      with_json_body(taiga_client_post(client, client.base_url + "/userstories"), body),
      texts("Taiga create story request failed"));
  if (!created) return fail(std::move(created.error()));
  if (auto values = custom_attributes_of(input.fields); !values.empty()) {
    // The values are sent without reading and merging first, as update_custom_attributes does,
    // because a story just created has none of its own to keep. For the same reason the version is
    // a fixed 1.
    auto request = with_json_body(
        taiga_client_patch(client, client.base_url + "/userstories/custom-attributes-values/" + std::to_string(created->id)),
        json::Object{{"attributes_values", std::move(values)}, {"version", 1}});
    if (auto sent = send_tracker_change(request, "Taiga custom attributes request failed", "Taiga custom attributes failed");
        !sent) {
      // The story exists by now, so the error carries its ref: a caller that took this for a plain
      // failure and tried again would create a second story.
      return fail(created_in_part(std::to_string(created->ref), "custom attributes", sent.error()));
    }
  }
  // The id handed out is the ref, which is what the other operations take to find the story.
  return CreatedIssue{std::to_string(created->ref), story_url(client.base_url, client.project_id, created->ref)};
}

namespace {

// Decides which status an update sets. A status text among the fields goes before the requested
// state, and an empty optional inside a success means the status stays as it is. A state that fits
// no status is an error, so the update stops before anything is written.
Result<std::optional<std::int64_t>> chosen_status(const TaigaClient& client, const UpdateIssueInput& input) {
  if (auto text = field_text(input.fields, "status")) return parse_decimal_integer(*text);
  if (!input.state) return std::optional<std::int64_t>{};
  auto statuses = fetch_taiga_userstory_statuses(client);
  if (!statuses) return fail(std::move(statuses.error()));
  if (!is_open_close_word(*input.state)) {
    // A status of the project by its id, or failing that by its name.
    const auto id = parse_decimal_integer(*input.state);
    // The whole list is searched by id before any name is tried, so with the state "5" a status
    // whose id is 5 wins over one that is named "5".
    for (const auto& status : *statuses) {
      if (id && status.id == *id) return std::optional<std::int64_t>(status.id);
    }
    for (const auto& status : *statuses) {
      // Names are compared exactly, including case.
      if (status.name == *input.state) return std::optional<std::int64_t>(status.id);
    }
    return fail(AppError::invalid_operation("No story status \"" + *input.state + "\" in the Taiga project"));
  }
  // Taiga tells which statuses close a story, whatever they are called;
  // archived ones are hidden from the boards and taken for neither.
  const bool closing = is_closing_state(*input.state, false);
  // The first fitting status in Taiga's order is taken. With New and Ready open, Shipped closed
  // and Old closed but archived, "closed" picks Shipped and "reopen" picks New.
  for (const auto& status : *statuses) {
    if (status.is_closed == closing && !status.is_archived) return std::optional<std::int64_t>(status.id);
  }
  return fail(AppError::invalid_operation(std::string("No story status to ") + (closing ? "close" : "reopen") +
                                          " this story in the Taiga project"));
}

// Taiga keeps a story's custom attribute values as one object that a PATCH
// replaces whole: the values sent are laid over the ones the story has, and
// without those (the read failed) nothing is sent rather than the others
// wiped.
Result<void> update_custom_attributes(const TaigaClient& client, std::int64_t story_id, json::Object values) {
  // The read and the write go to the same address, which takes the internal story id.
  const std::string url = client.base_url + "/userstories/custom-attributes-values/" + std::to_string(story_id);
  auto current = fetch_tracker_record<TaigaCustomAttrValues>(taiga_client_get(client, url),
                                                             texts("Taiga custom attrs request failed"));
  if (!current) {
    return fail(current.error().with_text("Custom attributes were not changed: " + current.error().text()));
  }
  json::Object merged = std::move(current->attributes_values);
  // Values sent replace stored ones of the same id and the others stay: {"3": "a", "4": "b"} with
  // {"4": "c"} laid over it gives {"3": "a", "4": "c"}.
  for (auto& [key, value] : values) merged.insert_or_assign(key, std::move(value));
  // The version belongs to the attribute values and comes from the read just above; it is counted
  // apart from the story's own, so the story's version must not be used here.
  auto request = with_json_body(taiga_client_patch(client, url),
                                json::Object{{"attributes_values", std::move(merged)},
                                             {"version", static_cast<long long>(current->version.value_or(1))}});
  return send_tracker_change(request, "Taiga custom attributes request failed", "Taiga custom attributes failed");
}

}  // namespace

// Runs from the checks that need no request, through the lookups, to the writes, so that a refusal
// along the way leaves the story unchanged. The story's own fields go in one PATCH, then the
// custom attributes, and at the end the story is read again.
Result<IssueDetail> taiga_update_story(const TaigaClient& client, std::string_view ref, const UpdateIssueInput& input) {
  // A story always has a status, priority, severity and points; a custom
  // attribute's null is sent as its empty value.
  auto clearable = refuse_unclearable(input.fields, "Taiga", [](std::string_view key) {
    return key == "assignees" || key == "labels" || key.starts_with("ca_");
  });
  if (!clearable) return fail(std::move(clearable.error()));
  // The assignee is checked into an object of its own before any request is made, and is copied
  // into the body once that exists.
  json::Object assignee;
  if (auto assigned = add_assignee(assignee, input.fields, false); !assigned) return fail(std::move(assigned.error()));
  auto labels = get_update_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto story = resolve_taiga_story_by_ref(client, ref);
  if (!story) return fail(std::move(story.error()));
  json::Object body;
  // This entry is in the body from the start, which is why a size of 1 further down means that no
  // other field was changed.
  body.insert_or_assign("version", static_cast<long long>(story->version));
  if (input.title) body.insert_or_assign("subject", *input.title);
  if (input.description) body.insert_or_assign("description", *input.description);
  auto status = chosen_status(client, input);
  if (!status) return fail(std::move(status.error()));
  // An empty optional leaves the status key out, so Taiga keeps the current one.
  if (*status) body.insert_or_assign("status", static_cast<long long>(**status));
  if (auto points = points_of(input.fields); !points.empty()) body.insert_or_assign("points", std::move(points));
  // No labels given and an empty list differ: the first leaves the tags alone, the second sends an
  // empty array that clears them.
  if (*labels) body.insert_or_assign("tags", tags_of(**labels));
  for (auto& [key, value] : assignee) body.insert_or_assign(key, std::move(value));
  // May need a request for the project's priorities, but it still comes before the PATCH, so an
  // unknown priority changes nothing.
  if (auto prioritised = add_priority(body, client, input.fields); !prioritised) return fail(std::move(prioritised.error()));
  add_integer_texts(body, input.fields);
  auto request = with_json_body(taiga_client_patch(client, client.base_url + "/userstories/" + std::to_string(story->id)), body);
  if (auto sent = send_tracker_change(request, "Taiga update story request failed", "Taiga update story failed"); !sent) {
    return fail(std::move(sent.error()));
  }
  // The custom attributes are a request of their own after the story's:
  // once the story was changed (more than its version sent), a failure says
  // that the rest was saved.
  if (auto values = custom_attributes_of(input.fields); !values.empty()) {
    if (auto set = update_custom_attributes(client, story->id, std::move(values)); !set) {
      // With only a custom attribute given, the body holds just the version, and the plain error
      // is true as nothing was saved. With a title as well its size is 2, and the error below
      // reports the saved part.
      if (body.size() <= 1) return fail(std::move(set.error()));
      return fail(updated_in_part(ref, "custom attributes", set.error()));
    }
  }
  // Reading the story afresh returns what Taiga now holds, including values that others changed or
  // that Taiga adjusted itself.
  return get_taiga_issue_detail(client, ref);
}

// Taiga takes a comment as a PATCH of the story, so it needs the id and a current version like any
// other change. The comment's id, author and time are then taken from the history, which is read
// in a further request.
Result<IssueComment> taiga_add_comment(const TaigaClient& client, std::string_view ref, std::string_view body) {
  auto story = resolve_taiga_story_by_ref(client, ref);
  if (!story) return fail(std::move(story.error()));
  const std::string id = std::to_string(story->id);
  auto request = with_json_body(taiga_client_patch(client, client.base_url + "/userstories/" + id),
                                json::Object{{"comment", std::string(body)}, {"version", static_cast<long long>(story->version)}});
  if (auto sent = send_tracker_change(request, "Taiga add comment request failed", "Taiga add comment failed"); !sent) {
    return fail(std::move(sent.error()));
  }
  auto history = fetch_tracker_record<std::vector<TaigaHistoryEntry>>(
      taiga_client_get(client, client.base_url + "/history/userstory/" + id), texts("Taiga history request failed"));
  if (!history) return fail(std::move(history.error()));
  // Searched from the end, so that of several comments the last one in the history is returned,
  // passing over entries that hold no comment.
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    // Moving the entry out is harmless, because an entry that maps to nothing is not looked at
    // again.
    if (auto comment = map_taiga_history_comment(std::move(*it))) return std::move(*comment);
  }
  return fail(AppError::forge("Comment was added but not found in history"));
}

}  // namespace quaverlin::trackers

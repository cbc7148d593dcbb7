// Taiga's create and edit form: status, assignee, priority, severity,
// swimlane, points per computable role, tags and the project's custom
// attributes, each from a list of the project read together (the tags from
// the project's detail).

#include <algorithm>
#include <future>

#include "text/unicode_chars.hpp"
#include "trackers/form_options.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/taiga_records.hpp"

namespace quaverlin::trackers {

namespace {

// Reads one of the project's lists as a vector of T. The path is the part after the base address,
// and a failed request, an error status or an unreadable answer comes back as the Result's error
// for the caller to handle.
template <class T>
Result<std::vector<T>> taiga_list(const TaigaClient& client, std::string_view path, std::string_view send_failed) {
  return fetch_tracker_record<std::vector<T>>(
      taiga_client_get(client, client.base_url + std::string(path) + "?project=" + percent_encode(client.project_id)),
      {send_failed, "Taiga API error", "Failed to parse Taiga response"});
}

// Builds a select field from id and name pairs. The key names the field and is also the key looked
// up in the issue's metadata, where convert_taiga_story_to_detail stores the ids in decimal, so
// the current value is written the same way as the option values. That is why the key is copied
// into the field and not moved.
FormField select_of(std::string key, std::string label, const std::vector<TaigaNamedId>& items,
                    const std::optional<IssueDetail>& issue) {
  auto f = form::field(key, std::move(label), FormFieldType::select);
  for (const auto& item : items) f.options.push_back({std::to_string(item.id), item.name, std::nullopt});
  f.current_value = form::metadata_copy(issue, key);
  return f;
}

// Accepts the choices of a dropdown attribute as a JSON array of texts or as one comma-separated
// text; any other shape, or none, gives no options. Array elements that are not texts are skipped,
// and array texts are not trimmed, unlike the pieces of a split text.
std::vector<FormFieldOption> dropdown_options(const std::optional<json::Value>& extra) {
  std::vector<std::string> texts;
  if (extra && extra->is_array()) {
    for (const auto& e : extra->as_array()) {
      if (e.is_string()) texts.push_back(e.as_string());
    }
  } else if (extra && extra->is_string()) {
    std::string_view rest = extra->as_string();
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, substr takes the whole remainder, so the last piece is stored before
      // the loop ends. "Low, High,," splits into "Low", "High" and two empty texts.
      texts.emplace_back(text::trim_white_space(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<FormFieldOption> options;
  for (const auto& t : texts) {
    // Empty texts are dropped here for both shapes, so the example above ends with two options.
    if (!t.empty()) options.push_back({t, t, std::nullopt});
  }
  return options;
}

// Maps Taiga's attribute type to a form control. An empty result means the form has no control for
// that type, and the caller then leaves the attribute out.
std::optional<FormFieldType> attribute_type(std::string_view type) {
  if (type == "text" || type == "url") return FormFieldType::text;
  if (type == "multiline" || type == "richtext") return FormFieldType::textarea;
  if (type == "number") return FormFieldType::number;
  if (type == "date") return FormFieldType::date;
  if (type == "checkbox") return FormFieldType::checkbox;
  if (type == "dropdown") return FormFieldType::select;
  return std::nullopt;
}

// The project's tags as choices, named and coloured: Taiga answers an
// object of tag to colour; a list of [tag, colour] pairs is read alike.
std::vector<FormFieldOption> tag_options(const std::optional<json::Value>& tags_colors) {
  std::vector<FormFieldOption> options;
  // A colour that is missing or not a text leaves the tag without one but still offers it; only an
  // empty name drops the tag.
  auto add = [&](const std::string& name, const json::Value* color) {
    if (name.empty()) return;
    std::optional<std::string> shade;
    if (color != nullptr && color->is_string()) shade = color->as_string();
    options.push_back(label_to_form_option(name, std::move(shade)));
  };
  if (tags_colors && tags_colors->is_object()) {
    for (const auto& [name, color] : tags_colors->as_object()) add(name, &color);
  } else if (tags_colors && tags_colors->is_array()) {
    for (const auto& pair : tags_colors->as_array()) {
      // The checks run in this order because the element may be read only once the pair is known
      // to be a non-empty array. ["bug"] passes and gets no colour; [] and [null, "red"] are
      // skipped.
      if (!pair.is_array() || pair.as_array().empty() || !pair.as_array()[0].is_string()) continue;
      add(pair.as_array()[0].as_string(), pair.as_array().size() > 1 ? &pair.as_array()[1] : nullptr);
    }
  }
  return options;
}

// Only logs. The caller still has to test the result itself before reading its value.
template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) tracker_log()->warn("The Taiga form goes without {}: {}", what, result.error().text());
}

}  // namespace

// Builds the form from nine reads, eight on their own threads and the swimlanes on the calling
// one, so the wait is close to that of the slowest. The result is a plain vector: a read that
// fails is logged and costs the fields that depend on it, not the whole form. The order of the
// push_back calls below is the order of the fields.
std::vector<FormField> build_taiga_form_fields(const TaigaClient& client, const std::optional<IssueDetail>& issue) {
  // The tasks capture the client by reference. That holds because a future from std::async waits
  // for its task when destroyed, so none outlives this call even if a later step throws.
  auto statuses = std::async(std::launch::async, [&] { return fetch_taiga_userstory_statuses(client); });
  auto priorities = std::async(std::launch::async, [&] {
    return taiga_list<TaigaNamedId>(client, "/priorities", "Taiga priorities request failed");
  });
  auto severities = std::async(std::launch::async, [&] {
    return taiga_list<TaigaNamedId>(client, "/severities", "Taiga severities request failed");
  });
  auto memberships = std::async(std::launch::async, [&] {
    return taiga_list<TaigaMembership>(client, "/memberships", "Taiga members request failed");
  });
  auto attributes = std::async(std::launch::async, [&] {
    return taiga_list<TaigaCustomAttribute>(client, "/userstory-custom-attributes", "Taiga custom attrs request failed");
  });
  auto points = std::async(std::launch::async, [&] {
    return taiga_list<TaigaPointDefinition>(client, "/points", "Taiga points request failed");
  });
  auto roles = std::async(std::launch::async, [&] { return taiga_list<TaigaRole>(client, "/roles", "Taiga roles request failed"); });
  auto project = std::async(std::launch::async, [&] {
    return fetch_tracker_record<TaigaProjectTags>(
        taiga_client_get(client, client.base_url + "/projects/" + path_segment(client.project_id)),
        {"Taiga project request failed", "Taiga API error", "Failed to parse Taiga response"});
  });
  auto swimlanes = taiga_list<TaigaNamedId>(client, "/swimlanes", "Taiga swimlanes request failed");
  // get() may be called once per future, so each answer is kept in a local from here on.
  auto status_list = statuses.get();
  auto priority_list = priorities.get();
  auto severity_list = severities.get();
  auto member_list = memberships.get();
  auto attribute_list = attributes.get();
  auto point_list = points.get();
  auto role_list = roles.get();
  auto project_tags = project.get();

  std::vector<FormField> fields;
  warn_unread(status_list, "statuses");
  if (status_list) {
    // Built by hand rather than with select_of because the field is limited to the edit context
    // and its items are of another type.
    auto f = form::field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& s : *status_list) f.options.push_back({std::to_string(s.id), s.name, std::nullopt});
    f.current_value = form::metadata_copy(issue, "status");
    fields.push_back(std::move(f));
  }
  warn_unread(member_list, "members");
  if (member_list) {
    auto f = form::field("assignees", "Assignee", FormFieldType::select);
    std::vector<TrackerItem> members;
    for (const auto& m : *member_list) {
      // A membership without a user id is left out, since the id is what the assignee is stored
      // and sent by.
      if (m.user) members.push_back({*m.user, m.full_name});
    }
    f.options = map_tracker_items_to_options(members);
    f.current_value = form::metadata_copy(issue, "assignees");
    fields.push_back(std::move(f));
  }
  warn_unread(priority_list, "priorities");
  if (priority_list) fields.push_back(select_of("priority", "Priority", *priority_list, issue));
  warn_unread(severity_list, "severities");
  if (severity_list) fields.push_back(select_of("severity", "Severity", *severity_list, issue));
  warn_unread(swimlanes, "swimlanes");
  // A project without swimlanes gets no field at all, whereas priority and severity appear even
  // with an empty list.
  if (swimlanes && !swimlanes->empty()) fields.push_back(select_of("swimlane", "Swimlane", *swimlanes, issue));
  warn_unread(point_list, "points");
  warn_unread(role_list, "roles");
  // Roles give the fields and points give their options, so either one missing leaves out the
  // whole group.
  if (point_list && role_list) {
    std::vector<TaigaRole> computable;
    for (const auto& r : *role_list) {
      // A role that does not say whether it is computable counts as computable.
      if (r.computable.value_or(true)) computable.push_back(r);
    }
    auto sorted = *point_list;
    // A stable sort keeps points of equal order in the sequence Taiga answered.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TaigaPointDefinition& a, const TaigaPointDefinition& b) { return a.order < b.order; });
    std::vector<FormFieldOption> options;
    for (const auto& p : sorted) options.push_back({std::to_string(p.id), p.name, std::nullopt});
    for (const auto& role : computable) {
      // The same key is used in the story's metadata and read back by points_of when the form is
      // sent: role 7 becomes "points_7" in all three places.
      const std::string key = "points_" + std::to_string(role.id);
      // The role's name is shown only when there is something to tell apart: one computable role
      // gives "Points", two give for instance "Points (Design)" and "Points (Back)".
      auto f = form::field(key, computable.size() == 1 ? "Points" : "Points (" + role.name + ")", FormFieldType::select);
      // Copied and not moved, since each role's field offers the same points.
      f.options = options;
      f.current_value = form::metadata_copy(issue, key);
      fields.push_back(std::move(f));
    }
  }
  // Tags go by name. Without the project's list the story's own are still
  // offered, so that an edit can keep or drop them.
  auto tags = form::field("labels", "Tags", FormFieldType::multi_select);
  warn_unread(project_tags, "the project's tags");
  if (project_tags) tags.options = tag_options(project_tags->tags_colors);
  if (issue) {
    std::vector<FormFieldOption> own;
    for (const auto& l : issue->labels) own.push_back(label_to_form_option(l.name, l.color));
    form::keep_current(tags, std::move(own));
  }
  fields.push_back(std::move(tags));
  warn_unread(attribute_list, "custom attributes");
  if (attribute_list) {
    for (const auto& a : *attribute_list) {
      const auto type = attribute_type(a.type);
      // An attribute of an unknown type is skipped without a log line, and the rest still get
      // their fields.
      if (!type) continue;
      // The prefix keeps attribute ids apart from the built-in keys. get_taiga_issue_detail stores
      // the values under the same key, and custom_attributes_of strips the prefix again before
      // sending.
      const std::string key = "ca_" + std::to_string(a.id);
      auto f = form::field(key, a.name, *type);
      if (a.type == "dropdown") f.options = dropdown_options(a.extra);
      f.current_value = form::metadata_copy(issue, key);
      fields.push_back(std::move(f));
    }
  }
  return fields;
}

}  // namespace quaverlin::trackers

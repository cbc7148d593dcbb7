/*
 * Reads the issue forms of a repository, maps their elements to form fields and renders the
 * submitted answers as Markdown for a new issue's body. Mapping and rendering meet in
 * github_form_element_key: an answer is found only when both are given the same template name.
 * fetch_github_issue_templates supplies the list from which choose_github_issue_template picks by
 * position or by name, so a position means the same template only while the list keeps its order.
 */
#include "trackers/github_forms.hpp"

#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "trackers/form_options.hpp"
#include "trackers/github_records.hpp"

namespace quaverlin::trackers {

namespace {

// Issue forms are small files; a larger one is not a form.
constexpr std::size_t kMaxTemplateBytes = 256 * 1024;

}  // namespace

// An id from the file is used unchanged. In a label, each character that is neither letter nor
// number becomes its own underscore, without merging runs: "OS & Version" under "tmpl0" gives
// "tmpl0_os___version".
std::string github_form_element_key(const GhFormElement& element, std::string_view template_name) {
  std::string id;
  if (element.id) {
    id = *element.id;
  } else {
    const std::string lower = text::lowercase_unicode(element.attributes.label);
    // The loop has no increment of its own, as next_utf8_char moves `pos` past the character it
    // reads.
    for (std::size_t pos = 0; pos < lower.size();) {
      const auto c = text::next_utf8_char(lower, pos);
      if (text::is_letter_or_number(c.code_point)) {
        id.append(c.bytes);
      } else {
        id.push_back('_');
      }
    }
  }
  return std::string(template_name) + "_" + id;
}

std::optional<FormField> map_github_issue_form_fields(const GhFormElement& element, std::string_view template_name) {
  if (element.attributes.label.empty()) return std::nullopt;
  const auto& attributes = element.attributes;
  FormField field;
  if (element.type == "input") {
    field.field_type = FormFieldType::text;
  } else if (element.type == "textarea") {
    field.field_type = FormFieldType::textarea;
  } else if (element.type == "dropdown") {
    field.field_type = attributes.multiple.value_or(false) ? FormFieldType::multi_select : FormFieldType::select;
  } else if (element.type == "checkboxes") {
    field.field_type = FormFieldType::multi_select;
  } else {
    // Markdown blocks end here too: they take no answer and so get no field.
    return std::nullopt;
  }
  if (field.field_type == FormFieldType::select || field.field_type == FormFieldType::multi_select) {
    std::vector<std::string> texts;
    // The option's text becomes both id and label, so the submitted value is already the text to
    // print in the body.
    for (const auto& option : attributes.options) texts.push_back(option.label);
    field.options = option_texts_to_options(texts);
  }
  field.key = github_form_element_key(element, template_name);
  field.label = attributes.label;
  field.required = element.validations.required;
  // Edits do not render a template, so these fields belong to creation alone.
  field.contexts = {FormFieldContext::create};
  return field;
}

std::string render_github_issue_form_body(const FieldValues& answers, std::string_view template_name,
                                          const GhIssueFormTemplate& form) {
  std::string out;
  for (const auto& element : form.body) {
    if (element.type == "markdown") continue;
    const auto found = answers.find(github_form_element_key(element, template_name));
    // An element without an answer leaves out its heading as well.
    if (found == answers.end()) continue;
    std::string value;
    if (found->second.is_string()) {
      value = found->second.as_string();
      if (value.empty()) continue;
    } else if (found->second.is_array()) {
      // `any` records that a text was seen, which an empty `value` could not tell: ["", "b"] gives
      // ", b", and an array without texts skips the element.
      bool any = false;
      for (const auto& item : found->second.as_array()) {
        if (!item.is_string()) continue;
        if (any) value += ", ";
        value += item.as_string();
        any = true;
      }
      if (!any) continue;
    } else {
      continue;
    }
    if (!out.empty()) out += "\n\n";
    out += "### " + element.attributes.label + "\n\n" + value;
  }
  return out;
}

std::vector<GhIssueFormTemplate> fetch_github_issue_templates(const GitHubIssuesClient& client) {
  const AnswerTexts texts{"GitHub templates request failed", "GitHub Issues API error",
                          "Failed to parse GitHub Issues response"};
  auto entries = fetch_tracker_record<std::vector<GhContentEntry>>(
      github_issues_client_get(client, github_repo_base(client) + "/contents/.github/ISSUE_TEMPLATE"), texts);
  // A listing that fails counts as having no templates, so the callers carry on without them.
  if (!entries) return {};
  std::vector<GhIssueFormTemplate> out;
  for (const auto& entry : *entries) {
    const bool yaml = entry.name.ends_with(".yml") || entry.name.ends_with(".yaml");
    // config.yml sets up GitHub's template chooser and is not a form. Entries without a download
    // URL, such as directories, have no content to fetch.
    if (!yaml || entry.name == "config.yml" || entry.name == "config.yaml" || !entry.download_url) continue;
    http_fetch::FetchOptions options;
    options.headers = {{"User-Agent", "Quaverlin"}};
    options.max_bytes = kMaxTemplateBytes;
    auto file = http_fetch::http_get(*entry.download_url, options);
    if (!file) {
      tracker_log()->warn("Issue template {} could not be fetched: {}", entry.name, file.error().text());
      continue;
    }
    auto form = config_records::decode_issue_form_template(file->body);
    if (!form) {
      tracker_log()->warn("Issue template {} is not an issue form: {}", entry.name, form.error().to_string());
      continue;
    }
    // Dropped files take no position: if the first of three files is unusable, the second one
    // becomes position 0.
    if (form->body.empty()) continue;
    out.push_back(std::move(*form));
  }
  return out;
}

std::optional<ChosenTemplate> choose_github_issue_template(std::vector<GhIssueFormTemplate> templates,
                                                           std::string_view issue_type) {
  std::string_view digits = issue_type;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Text made of digits alone is treated as a position and is never compared with the names.
  const bool positional = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (positional) {
    std::size_t index = 0;
    for (const char c : digits) {
      index = index * 10 + static_cast<std::size_t>(c - '0');
      // Testing after each digit keeps `index` below the list's size before it is multiplied
      // again, so long input cannot overflow. With three templates "02" gives 0, then 2, and picks
      // the last, while "12" gives 1, then 12, and picks nothing.
      if (index >= templates.size()) return std::nullopt;
    }
    return ChosenTemplate{index, std::move(templates[index])};
  }
  for (std::size_t i = 0; i < templates.size(); ++i) {
    // The name has to match exactly, and the first of several equal names wins.
    if (templates[i].name == issue_type) return ChosenTemplate{i, std::move(templates[i])};
  }
  return std::nullopt;
}

}  // namespace quaverlin::trackers

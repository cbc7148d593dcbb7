#pragma once
// GitHub's issue forms (the YAML files under .github/ISSUE_TEMPLATE): read
// from the repository, offered as form fields, and their answers rendered
// into the body of a new issue.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/describe.hpp"
#include "records/record.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// A plain string, or a map with a `label` string.
struct GhFormOption {
  std::string text;
};
records::Status read_gh_form_option(records::Decoder& d, GhFormOption& out);
json::Value write_gh_form_option(const GhFormOption& option);
constexpr auto describe(records::tag<GhFormOption>) {
  return records::custom_type<GhFormOption>(read_gh_form_option, write_gh_form_option);
}

struct GhFormAttributes {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::vector<GhFormOption> options;
  bool multiple = false;
};
constexpr auto describe(records::tag<GhFormAttributes>) {
  using R = GhFormAttributes;
  return records::record<R>("GhFormAttributes", records::field("label", &R::label).defaulted(),
                            records::field("description", &R::description),
                            records::field("placeholder", &R::placeholder),
                            records::field("options", &R::options).defaulted(),
                            records::field("multiple", &R::multiple).defaulted());
}

struct GhFormValidations {
  bool required = false;
};
constexpr auto describe(records::tag<GhFormValidations>) {
  return records::record<GhFormValidations>("GhFormValidations",
                                            records::field("required", &GhFormValidations::required).defaulted());
}

struct GhFormElement {
  std::string type;
  std::optional<std::string> id;
  std::optional<GhFormAttributes> attributes;
  std::optional<GhFormValidations> validations;
};
constexpr auto describe(records::tag<GhFormElement>) {
  using R = GhFormElement;
  return records::record<R>("GhFormElement", records::field("type", &R::type), records::field("id", &R::id),
                            records::field("attributes", &R::attributes),
                            records::field("validations", &R::validations));
}

struct GhIssueFormTemplate {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> labels;
  std::vector<GhFormElement> body;
};
constexpr auto describe(records::tag<GhIssueFormTemplate>) {
  using R = GhIssueFormTemplate;
  return records::record<R>("GhIssueFormTemplate", records::field("name", &R::name).defaulted(),
                            records::field("description", &R::description),
                            records::field("labels", &R::labels).defaulted(),
                            records::field("body", &R::body).defaulted());
}

// "<template name>_<id>", the id derived from the label when not given.
[[nodiscard]] std::string github_form_element_key(const GhFormElement& element, std::string_view template_name);
[[nodiscard]] std::optional<FormField> map_github_issue_form_fields(const GhFormElement& element,
                                                                    std::string_view template_name);
// "### <label>\n\n<answer>" per answered element, joined by blank lines.
[[nodiscard]] std::string render_github_issue_form_body(const FieldValues& answers, std::string_view template_name,
                                                        const GhIssueFormTemplate& form);

// The usable templates of the repository in listing order; failures give
// fewer (each logged as a warning), never an error.
[[nodiscard]] std::vector<GhIssueFormTemplate> fetch_github_issue_templates(const GitHubIssuesClient& client);

struct ChosenTemplate {
  std::size_t index = 0;
  GhIssueFormTemplate form;
};
// A plain decimal (optional "+") picks by position, any other text by name.
[[nodiscard]] std::optional<ChosenTemplate> choose_github_issue_template(std::vector<GhIssueFormTemplate> templates,
                                                                         std::string_view issue_type);

}  // namespace quaverlin::trackers

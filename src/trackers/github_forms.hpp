#pragma once
// GitHub's issue forms (the YAML files under .github/ISSUE_TEMPLATE): read
// from the repository, offered as form fields, and their answers rendered
// into the body of a new issue.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_records/issue_form_template.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

using config_records::GhFormElement;
using config_records::GhIssueFormTemplate;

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

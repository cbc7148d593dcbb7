#pragma once
// GitHub issue forms: the YAML templates in a repository's
// `.github/ISSUE_TEMPLATE` folder, read for the fields of the create-issue
// form. Only the keys below are read; the rest of the format is skipped.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::config_records {

// One choice of a dropdown or a checkboxes element: a plain text, or a
// mapping with a `label` (GitHub's per-option keys beside it are skipped).
struct GhFormOption {
  enum class Shape { text, labeled };
  Shape shape = Shape::text;
  std::string label;
  friend bool operator==(const GhFormOption&, const GhFormOption&) = default;
};

inline constexpr std::string_view kGhFormOptionMismatch =
    "data did not match any variant of untagged enum GhFormOption";

// Unlike text fields, an option is typed by the YAML core schema first: an
// unquoted number, boolean or null is no choice.
records::Status read_gh_form_option(records::Decoder& decoder, GhFormOption& out);
json::Value write_gh_form_option(const GhFormOption& option);

constexpr auto describe(records::tag<GhFormOption>) {
  return records::custom_type<GhFormOption>(&read_gh_form_option, &write_gh_form_option);
}

struct GhFormAttributes {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::vector<GhFormOption> options;
  std::optional<bool> multiple;
  friend bool operator==(const GhFormAttributes&, const GhFormAttributes&) = default;
};

constexpr auto describe(records::tag<GhFormAttributes>) {
  using R = GhFormAttributes;
  return records::record<R>("GhFormAttributes",
      records::field("label", &R::label).defaulted(),
      records::field("description", &R::description).defaulted(),
      records::field("placeholder", &R::placeholder).defaulted(),
      records::field("options", &R::options).defaulted(),
      records::field("multiple", &R::multiple).defaulted());
}

struct GhFormValidations {
  bool required = false;
  friend bool operator==(const GhFormValidations&, const GhFormValidations&) = default;
};

constexpr auto describe(records::tag<GhFormValidations>) {
  using R = GhFormValidations;
  return records::record<R>("GhFormValidations", records::field("required", &R::required).defaulted());
}

struct GhFormElement {
  // "markdown", "input", "textarea", "dropdown", "checkboxes"; any text is kept.
  std::string type;
  std::optional<std::string> id;
  GhFormAttributes attributes;
  GhFormValidations validations;
  friend bool operator==(const GhFormElement&, const GhFormElement&) = default;
};

constexpr auto describe(records::tag<GhFormElement>) {
  using R = GhFormElement;
  return records::record<R>("GhFormElement",
      records::field("type", &R::type),
      records::field("id", &R::id).defaulted(),
      records::field("attributes", &R::attributes).defaulted(),
      records::field("validations", &R::validations).defaulted());
}

struct GhIssueFormTemplate {
  std::string name;
  std::string description;
  std::vector<std::string> labels;
  std::vector<GhFormElement> body;
  friend bool operator==(const GhIssueFormTemplate&, const GhIssueFormTemplate&) = default;
};

constexpr auto describe(records::tag<GhIssueFormTemplate>) {
  using R = GhIssueFormTemplate;
  return records::record<R>("GhIssueFormTemplate",
      records::field("name", &R::name),
      records::field("description", &R::description).defaulted(),
      records::field("labels", &R::labels).defaulted(),
      records::field("body", &R::body).defaulted());
}

// Reads the text of one template file.
std::expected<GhIssueFormTemplate, records::ReadError> decode_issue_form_template(std::string_view yaml_text);

}  // namespace quaverlin::config_records

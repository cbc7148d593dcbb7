#include "config_records/issue_form_template.hpp"

namespace quaverlin::config_records {

namespace {

// The `label` of a mapping option, when it is the mapping's one text label.
std::optional<std::string> labeled_option_text(const json::Object& mapping) {
  const json::Value* label = mapping.find("label");
  if (label == nullptr || !label->is_string()) return std::nullopt;
  return label->as_string();
}

}  // namespace

records::Status read_gh_form_option(records::Decoder& decoder, GhFormOption& out) {
  // The value is taken whole first, so that a shape that does not fit leaves
  // nothing half read; why each shape failed is not reported.
  json::Value value;
  if (auto read = decoder.read_any(value); !read) {
    return std::unexpected(decoder.fail(std::string(kGhFormOptionMismatch)));
  }
  if (value.is_string()) {
    out = {GhFormOption::Shape::text, std::move(value.as_string())};
    return {};
  }
  if (value.is_object()) {
    if (auto label = labeled_option_text(value.as_object())) {
      out = {GhFormOption::Shape::labeled, std::move(*label)};
      return {};
    }
  }
  return std::unexpected(decoder.fail(std::string(kGhFormOptionMismatch)));
}

json::Value write_gh_form_option(const GhFormOption& option) {
  if (option.shape == GhFormOption::Shape::text) return option.label;
  return json::Object{{"label", option.label}};
}

std::expected<GhIssueFormTemplate, records::ReadError> decode_issue_form_template(std::string_view yaml_text) {
  return records::from_yaml<GhIssueFormTemplate>(yaml_text);
}

}  // namespace quaverlin::config_records

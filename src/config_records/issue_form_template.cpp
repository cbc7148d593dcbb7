#include "config_records/issue_form_template.hpp"

#include "records/yaml_limits.hpp"

namespace quaverlin::config_records {

records::Status read_gh_form_option(records::Decoder& decoder, GhFormOption& out) {
  // Each value is taken whole, so that a shape that does not fit leaves
  // nothing half read; why each shape failed is not reported.
  const auto mismatch = [&] { return std::unexpected(decoder.fail(std::string(kGhFormOptionMismatch))); };
  auto kind = decoder.peek_kind();
  if (!kind) return mismatch();
  if (*kind == records::ValueKind::map) {
    // Entry by entry: a mapping with `label` twice fits no shape, where a
    // value read whole would keep only the later one.
    if (!decoder.begin_map()) return mismatch();
    std::optional<json::Value> label;
    bool repeated = false;
    for (std::string key;;) {
      auto more = decoder.next_entry(key);
      if (!more) return mismatch();
      if (!*more) break;
      json::Value value;
      if (!decoder.read_any(value)) return mismatch();
      if (key != "label") continue;
      repeated = repeated || label.has_value();
      label = std::move(value);
    }
    if (!decoder.end_map() || repeated || !label || !label->is_string()) return mismatch();
    out = {GhFormOption::Shape::labeled, std::move(label->as_string())};
    return {};
  }
  json::Value value;
  if (auto read = decoder.read_any(value); !read || !value.is_string()) return mismatch();
  out = {GhFormOption::Shape::text, std::move(value.as_string())};
  return {};
}

json::Value write_gh_form_option(const GhFormOption& option) {
  if (option.shape == GhFormOption::Shape::text) return option.label;
  return json::Object{{"label", option.label}};
}

std::expected<GhIssueFormTemplate, records::ReadError> decode_issue_form_template(std::string_view yaml_text) {
  // A repository's text, read as nothing but the record: a real form is a
  // few kilobytes, and anything nested deeper than the record stops the
  // parser at once.
  constexpr std::size_t kLargestTemplate = std::size_t{256} << 10;
  return records::from_yaml<GhIssueFormTemplate>(yaml_text, records::yaml::record_document_limits(kLargestTemplate));
}

}  // namespace quaverlin::config_records

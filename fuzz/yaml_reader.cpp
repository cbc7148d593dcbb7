// The YAML reader on any bytes, through the records that read YAML from
// outside (the settings file, a project's configuration, issue forms): it
// never crashes, stalls or exhausts memory, and a record it reads is
// written as YAML that reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_records/issue_form_template.hpp"
#include "fuzz_check.hpp"
#include "project_config/project_config.hpp"
#include "records/yaml_document.hpp"
#include "settings/app_config.hpp"

namespace {

using namespace quaverlin;

// Compared as written text: a NaN read back is equal to itself there.
template <class T, class Decode, class Write>
void round_trip(std::string_view text, Decode decode, Write write, std::string_view what) {
  auto first = decode(text);
  if (!first) return;
  const std::string written = write(*first);
  auto again = decode(written);
  if (!again) fuzz::property_failed(std::string(what) + " reads back: " + again.error().to_string());
  fuzz::check(write(*again) == written, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)records::yaml::parse_document(text);
  round_trip<settings::AppConfig>(text, settings::decode_app_config, settings::write_app_config_yaml,
                                  "settings written as YAML");
  round_trip<project_config::ProjectConfig>(text, project_config::decode_project_config,
                                            project_config::write_project_config_yaml,
                                            "project configuration written as YAML");
  round_trip<config_records::GhIssueFormTemplate>(
      text, config_records::decode_issue_form_template,
      [](const config_records::GhIssueFormTemplate& t) { return records::to_yaml(t); }, "issue form written as YAML");
  return 0;
}

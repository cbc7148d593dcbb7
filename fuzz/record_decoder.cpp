// The record decoder on any bytes read as JSON text and as a parsed value:
// it never crashes, and a record it reads is written as JSON that reads
// back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_records/issue_form_template.hpp"
#include "fuzz_check.hpp"
#include "json/parse.hpp"
#include "project_config/project_config.hpp"
#include "settings/app_config.hpp"
#include "web_remote/ws_messages.hpp"

namespace {

using namespace quaverlin;

// Tries the bytes twice, straight from text and through the parsed value. Input that T refuses is
// passed over; only a record that was read is held to the check. Records are compared by their
// JSON, so T needs no equality of its own.
template <class T>
void round_trip(std::string_view text, const json::Value* parsed, std::string_view what) {
  if (auto first = records::from_json<T>(text)) {
    const std::string written = records::to_json(*first);
    auto again = records::from_json<T>(written);
    // Reported apart from the check below so that the message carries the decoder's own error.
    if (!again) fuzz::property_failed(std::string(what) + " reads back: " + again.error().to_string());
    fuzz::check(records::to_json(*again) == written, what);
  }
  // Null when the text was not JSON; the text path above has run by then.
  if (parsed != nullptr) {
    if (auto from_value = records::from_value<T>(*parsed)) {
      auto again = records::from_value<T>(records::to_value(*from_value));
      fuzz::check(again.has_value() && records::to_json(*again) == records::to_json(*from_value), what);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  // Points into `parsed`, which outlives the three calls below that borrow it.
  const json::Value* value = parsed ? &*parsed : nullptr;
  if (auto request = web_remote::read_ws_request(text)) {
    // Asks only that the written request is accepted again, not that it is equal.
    fuzz::check(web_remote::read_ws_request(records::to_json(*request)).has_value(), "request reads back");
  } else {
    (void)web_remote::write_ws_response(web_remote::invalid_ws_request(request.error()));
  }
  round_trip<settings::AppConfig>(text, value, "settings written as JSON");
  round_trip<project_config::ProjectConfig>(text, value, "project configuration written as JSON");
  round_trip<config_records::GhIssueFormTemplate>(text, value, "issue form written as JSON");
  return 0;
}

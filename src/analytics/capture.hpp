#pragma once
// The analytics event "error_occurred", one HTTP request per application
// error report, never batched, stored or retried. It names the machine only
// by the application's own digest of the machine id, and nothing at all is
// sent while the user's telemetry switch is off, or not known (the settings
// not loaded yet, or a settings file that does not read), or no endpoint is
// set.

#include <chrono>
#include <string>

#include "analytics/analytics_endpoint.hpp"
#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::analytics {

struct ErrorOccurredProperties {
  std::string error_type;
  std::string error_message;
  std::string error_source = "backend";
  std::string app_version;
  std::string os;
  std::string arch;
  std::string machine_id;  // the application's digest of the machine id, or empty
};

constexpr auto describe(records::tag<ErrorOccurredProperties>) {
  using R = ErrorOccurredProperties;
  return records::record<R>("ErrorOccurredProperties", records::field("error_type", &R::error_type),
                            records::field("error_message", &R::error_message),
                            records::field("error_source", &R::error_source),
                            records::field("app_version", &R::app_version), records::field("os", &R::os),
                            records::field("arch", &R::arch), records::field("machine_id", &R::machine_id));
}

struct CaptureBody {
  std::string api_key;
  std::string event = "error_occurred";
  std::string distinct_id;
  ErrorOccurredProperties properties;
};

constexpr auto describe(records::tag<CaptureBody>) {
  using R = CaptureBody;
  return records::record<R>("CaptureBody", records::field("api_key", &R::api_key), records::field("event", &R::event),
                            records::field("distinct_id", &R::distinct_id),
                            records::field("properties", &R::properties));
}

// The body for one report: the signed-in user's id as `distinct_id` when one
// is stored, else the machine digest.
CaptureBody build_error_capture(const AnalyticsEndpoint& endpoint, std::string error_type, std::string error_message,
                                std::string machine_id, const std::optional<std::string>& user_id);

// One POST of `body` as JSON; fails with "posthog: capture POST to <url>
// failed: ..." or "posthog: capture returned <status>".
Result<void> post_capture(const AnalyticsEndpoint& endpoint, const CaptureBody& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Starts the capture as a task and returns at once; a failure is one warning.
void capture_app_error(app::AppState& state, std::string error_type, std::string error_message);

}  // namespace quaverlin::analytics

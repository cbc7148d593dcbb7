/*
 * Sends an application error to the analytics service as one JSON POST. The reporting call gathers
 * what it needs from the application's state, stops at once when there is no endpoint, and leaves
 * the rest to a detached task. That task checks the telemetry switch first, then reads the ids,
 * builds the body and posts it. A failed post is logged and dropped, and the reporter isn't told.
 */
#include "analytics/capture.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "analytics/analytics_identity.hpp"
#include "app/version.hpp"
#include "logging/logger.hpp"
#include "platform/machine_id.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::analytics {
namespace {

// Claims the whole chunk as handled: another count would make curl stop the transfer with a write
// error. Without a callback curl would print the reply to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

CaptureBody build_error_capture(const AnalyticsEndpoint& endpoint, std::string error_type, std::string error_message,
                                std::string machine_id, const std::optional<std::string>& user_id) {
  CaptureBody body;
  body.api_key = endpoint.api_key;
  // The user id comes first, and an empty one counts as none. The machine id is copied here, so
  // this has to stay ahead of the move into properties below.
  body.distinct_id = user_id && !user_id->empty() ? *user_id : machine_id;
  body.properties.error_type = std::move(error_type);
  body.properties.error_message = std::move(error_message);
  body.properties.app_version = std::string(app::kAppVersion);
  body.properties.os = "linux";
  body.properties.arch = "x86_64";
  body.properties.machine_id = std::move(machine_id);
  return body;
}

Result<void> post_capture(const AnalyticsEndpoint& endpoint, const CaptureBody& body,
                          std::chrono::milliseconds timeout) {
  const std::string url = endpoint.capture_url();
  const std::string json = records::to_json(body);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(AppError::io("posthog: build client failed: curl_easy_init"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // curl keeps only the pointer, so json must live until the transfer is over; the same goes for
  // the header list.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Timeouts must not rely on signals in a program with several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "quaverlin");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body);
  if (CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    return fail(AppError::io(fmt::format("posthog: capture POST to {} failed: {}", url, curl_easy_strerror(code))));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // CURLE_OK only says that the transfer went through, so the status is checked apart. Redirects
  // aren't followed, so a 302 is a failure too.
  if (status < 200 || status > 299) return fail(AppError::io(fmt::format("posthog: capture returned {}", status)));
  return {};
}

void capture_app_error(app::AppState& state, std::string error_type, std::string error_message) {
  // The settings as they stand at the moment of the report: before start-up
  // has loaded them the stand-in answers the switch as not known.
  auto settings = state.settings();
  auto db = state.db().try_get();
  // No database at hand gives a null pool, and then the variables alone decide.
  auto endpoint = analytics_endpoint(db ? db->pool.get() : nullptr);
  if (!endpoint) return;
  const auto data_dir = state.data_dir();
  // The task holds its own values and no reference to state, so it doesn't depend on this call's
  // arguments once it has returned.
  state.runtime().spawn_detached(
      "analytics capture", [settings = std::move(settings), endpoint = std::move(*endpoint), data_dir,
                            error_type = std::move(error_type), error_message = std::move(error_message)]() mutable {
        // Off means nothing leaves the machine, and not known is off. Asked
        // here, as it reads config.yaml.
        if (!settings->telemetry_allowed(&settings::AppConfig::telemetry_enabled)) return;
        auto machine = platform::app_machine_id();
        auto user = data_dir.empty() ? std::nullopt : load_analytics_identity(data_dir);
        auto body = build_error_capture(endpoint, std::move(error_type), std::move(error_message),
                                        machine ? *machine : std::string(), user);
        if (auto sent = post_capture(endpoint, body); !sent) {
          logging::logger("quaverlin_lib::posthog")->warn("{}", sent.error().text());
        }
      });
}

}  // namespace quaverlin::analytics

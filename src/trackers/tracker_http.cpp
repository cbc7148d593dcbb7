#include "trackers/tracker_http.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "forge/api_base.hpp"
#include "forge/forge_client.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"

namespace quaverlin::trackers {

namespace {

std::mutex hosts_mutex;
std::optional<TrackerHosts> hosts_for_testing;

// Answers larger than this are refused rather than held: a listing of 100
// issues with their descriptions stays well below it.
constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;
// A stalled tracker must not hold an operation for ever.
constexpr std::chrono::milliseconds kRequestTimeLimit{300'000};
// GitHub answers the old paths of a renamed or moved repository with a
// redirect on its own origin (a 307 for a change): a request follows this
// many of them.
constexpr std::size_t kSameOriginRedirects = 3;

}  // namespace

std::shared_ptr<spdlog::logger> tracker_log() { return logging::logger("quaverlin_lib::trackers"); }

std::string linear_api_origin() {
  return http_fetch::configured_https_origin("QUAVERLIN_LINEAR_API_URL", "https://api.linear.app");
}

std::string trello_api_origin() {
  return http_fetch::configured_https_origin("QUAVERLIN_TRELLO_API_URL", "https://api.trello.com");
}

TrackerHosts tracker_hosts() {
  {
    std::lock_guard lock(hosts_mutex);
    if (hosts_for_testing) return *hosts_for_testing;
  }
  TrackerHosts hosts;
  hosts.linear_api = linear_api_origin();
  hosts.trello_api = trello_api_origin();
  return hosts;
}

void set_tracker_hosts_for_testing(TrackerHosts hosts) {
  std::lock_guard lock(hosts_mutex);
  hosts_for_testing = std::move(hosts);
}

void clear_tracker_hosts_for_testing() {
  std::lock_guard lock(hosts_mutex);
  hosts_for_testing.reset();
}

TrackerRequest with_json_body(TrackerRequest request, const json::Value& body) {
  request.body = json::to_string(body);
  bool typed = false;
  for (const auto& [name, value] : request.headers) typed = typed || name == "Content-Type";
  // Without it the body would go out as a form.
  if (!typed) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

Result<http_fetch::FetchResponse> send_tracker_request(const TrackerRequest& request, std::string_view send_failed) {
  http_fetch::FetchOptions options;
  options.headers = request.headers;
  options.max_bytes = kMaxAnswerBytes;
  options.timeout = kRequestTimeLimit;
  // The HTTP layer's own following would carry the account's credentials
  // (some in headers of the tracker's own, which it keeps) to wherever a
  // redirect points: only one on the request's own origin is followed.
  options.follow_redirects = false;
  options.credentials = true;
  auto response = forge::follow_same_origin_redirects(request, kSameOriginRedirects, [&](const TrackerRequest& sent) {
    return http_fetch::http_request(http_fetch::FetchRequest{sent.method, sent.url, sent.body}, options);
  });
  // The cause is the HTTP layer's own short text (never the URL, which may
  // carry credentials in its query).
  if (!response) return fail(AppError::forge(std::string(send_failed) + ": " + response.error().text()));
  return response;
}

AppError tracker_status_error(std::string_view prefix, const http_fetch::FetchResponse& response) {
  // The tracker's own words rather than its JSON; a body of plain text is
  // its words already.
  return AppError::forge(std::string(prefix) + " (" + response.status_text() +
                         "): " + forge::error_detail(response.body).value_or(response.body));
}

std::optional<AppError> check_tracker_status(std::string_view prefix, const http_fetch::FetchResponse& response) {
  if (response.ok()) return std::nullopt;
  return tracker_status_error(prefix, response);
}

std::optional<std::string> next_tracker_page(std::string_view first_url, const http_fetch::FetchResponse& response) {
  auto next = forge::next_from_link_header(response);
  if (!next) return std::nullopt;
  const auto first_origin = http_fetch::url_origin(first_url);
  if (!first_origin || http_fetch::url_origin(*next) != first_origin) {
    tracker_log()->warn("A tracker list was cut: its next page lies outside the origin of its first request ({})",
                        first_origin.value_or("?"));
    return std::nullopt;
  }
  return next;
}

Result<void> send_tracker_change(const TrackerRequest& request, std::string_view send_failed,
                                 std::string_view status_failed) {
  auto response = send_tracker_request(request, send_failed);
  if (!response) return fail(std::move(response.error()));
  if (auto error = check_tracker_status(status_failed, *response)) return fail(std::move(*error));
  return {};
}

}  // namespace quaverlin::trackers

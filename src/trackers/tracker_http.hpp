#pragma once
// Sending one request to an issue tracker and reading its answer, with the
// texts each failure is reported in: "<send failed>: <cause>" when no answer
// came, "<api error> (<status>): <body>" for a status outside 200 to 299,
// "<parse failed>: <cause>" when a successful answer is not the expected
// record. Every failure is a `forge` error.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include <spdlog/logger.h>

#include "error/app_error.hpp"
#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An unsent request: the method, the whole URL, the headers in order and an
// optional body sent as it is.
struct TrackerRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

// The texts of one request's failures (see above).
struct AnswerTexts {
  std::string_view send_failed;
  std::string_view api_error;
  std::string_view parse_failed;
};

// "https://api.linear.app" and "https://api.trello.com", unless
// QUAVERLIN_LINEAR_API_URL or QUAVERLIN_TRELLO_API_URL names another
// https:// origin.
[[nodiscard]] std::string linear_api_origin();
[[nodiscard]] std::string trello_api_origin();

// Where the trackers with one public address live (Linear and Trello as
// above); tests point them at a loopback server of their own.
struct TrackerHosts {
  std::string linear_api = "https://api.linear.app";
  std::string trello_api = "https://api.trello.com";
};
[[nodiscard]] TrackerHosts tracker_hosts();
// A test's hosts win over the settings until cleared; setting the default
// hosts is no clearing, as they would still hide the settings.
void set_tracker_hosts_for_testing(TrackerHosts hosts);
void clear_tracker_hosts_for_testing();

// The log of the tracker clients; steps allowed to fail quietly say so here.
[[nodiscard]] std::shared_ptr<spdlog::logger> tracker_log();

// The request with a JSON body, typed as JSON unless the headers name a type.
[[nodiscard]] TrackerRequest with_json_body(TrackerRequest request, const json::Value& body);

// Sends the request, following up to three redirects on its own origin
// (any for a GET, a 307 or 308 for a change); only a missing answer fails
// ("<send_failed>: <cause>").
Result<http_fetch::FetchResponse> send_tracker_request(const TrackerRequest& request, std::string_view send_failed);

// "<prefix> (<status>): <body>".
[[nodiscard]] AppError tracker_status_error(std::string_view prefix, const http_fetch::FetchResponse& response);

// A failure for a status outside 200 to 299, else nothing.
[[nodiscard]] std::optional<AppError> check_tracker_status(std::string_view prefix,
                                                           const http_fetch::FetchResponse& response);

// The body of a successful answer read strictly as T.
template <class T>
Result<T> read_tracker_body(const http_fetch::FetchResponse& response, std::string_view parse_failed) {
  auto record = records::from_json<T>(response.body);
  if (!record) return fail(AppError::forge(std::string(parse_failed) + ": " + record.error().to_string()));
  return std::move(*record);
}

// Sends, checks the status and reads the answer as T.
template <class T>
Result<T> fetch_tracker_record(const TrackerRequest& request, const AnswerTexts& texts) {
  auto response = send_tracker_request(request, texts.send_failed);
  if (!response) return fail(std::move(response.error()));
  if (auto error = check_tracker_status(texts.api_error, *response)) return fail(std::move(*error));
  return read_tracker_body<T>(*response, texts.parse_failed);
}

// The URL of the page after `response` (its "Link" header's rel="next"), if
// that page lies on the origin of `first_url`: the credentials go nowhere else.
[[nodiscard]] std::optional<std::string> next_tracker_page(std::string_view first_url,
                                                           const http_fetch::FetchResponse& response);

// How much of one list is read at most: its entries, and the pages they come on.
struct ListBounds {
  std::size_t items = 1000;
  std::size_t pages = 20;
};

// Every page of a list read as std::vector<T>, from `first` on, each page's
// next found as above. A list longer than `bounds` is cut there (and the cut
// logged); the first failing page fails the read.
template <class T>
Result<std::vector<T>> fetch_tracker_pages(TrackerRequest first, const AnswerTexts& texts, ListBounds bounds = {}) {
  std::vector<T> out;
  const std::string first_url = first.url;
  std::vector<std::string> seen;
  TrackerRequest request = std::move(first);
  for (;;) {
    auto response = send_tracker_request(request, texts.send_failed);
    if (!response) return fail(std::move(response.error()));
    if (auto error = check_tracker_status(texts.api_error, *response)) return fail(std::move(*error));
    auto page = read_tracker_body<std::vector<T>>(*response, texts.parse_failed);
    if (!page) return fail(std::move(page.error()));
    for (auto& item : *page) {
      if (out.size() == bounds.items) {
        tracker_log()->warn("A tracker list was cut after {} entries", out.size());
        return out;
      }
      out.push_back(std::move(item));
    }
    seen.push_back(std::move(request.url));
    auto next = next_tracker_page(first_url, *response);
    if (!next || std::find(seen.begin(), seen.end(), *next) != seen.end()) return out;
    if (seen.size() == bounds.pages || out.size() == bounds.items) {
      tracker_log()->warn("A tracker list was cut after {} entries on {} pages", out.size(), seen.size());
      return out;
    }
    request.url = std::move(*next);
  }
}

// Sends and checks the status; the body of a successful answer is not read.
Result<void> send_tracker_change(const TrackerRequest& request, std::string_view send_failed,
                                 std::string_view status_failed);

// The transport's one path-segment encoding ("." and ".." encoded too, so
// that no id can add, leave or climb segments or start a query) and its
// percent-encoding of a query value.
using http_fetch::path_segment;
using http_fetch::percent_encode;

}  // namespace quaverlin::trackers

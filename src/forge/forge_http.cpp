/*
 * Carries forge requests over HTTP under the client's limits and offers helpers for concurrent
 * work and for paging. Both public sends go through `send_with`, which sets the transport's
 * options, has the rate limit noted from each answer and turns a failure into a text. A reply with
 * an error status is still an answer here; judging it is left to the caller.
 */
#include "forge/forge_http.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "forge/rate_limits.hpp"

namespace quaverlin::forge {

ForgeHttp::ForgeHttp(HttpLimits limits) : limits_(limits) {}

ForgeHttp::~ForgeHttp() = default;

HttpResult ForgeHttp::send(const HttpRequest& request) const {
  return send_with(request, limits_.max_body_bytes, false);
}

HttpResult ForgeHttp::send_keeping_tail(const HttpRequest& request, std::size_t tail_bytes) const {
  // The tail can be no longer than the client's own bound on a body, whatever the caller asks for.
  return send_with(request, std::min(tail_bytes, limits_.max_body_bytes), true);
}

HttpResult ForgeHttp::send_with(const HttpRequest& request, std::size_t max_bytes, bool keep_tail) const {
  http_fetch::FetchOptions options;
  options.headers = request.headers;
  // A body of no stated type goes without one: the transport would name it a form.
  if (request.body && std::none_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
        // Only the request's header name is lowered, so the literal must stay in lower case;
        // "Content-Type" and "CONTENT-TYPE" both match it.
        return std::ranges::equal(header.first, std::string_view("content-type"),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      })) {
    options.headers.emplace_back("Content-Type", "");
  }
  options.max_bytes = max_bytes;
  options.keep_tail = keep_tail;
  options.timeout = limits_.total_timeout;
  options.connect_timeout = limits_.connect_timeout;
  // A redirect comes back as an ordinary answer, so that `follow_same_origin_redirects` can check
  // its origin before a token is sent there.
  options.follow_redirects = false;
  options.only_given_headers = true;
  options.credentials = true;
  auto answer = http_fetch::http_request(http_fetch::FetchRequest{request.method, request.url, request.body}, options);
  if (answer) {
    note_rate_limit(request, *answer);
    return std::move(*answer);
  }
  // An address or a header that cannot be sent reads as the client's own fault.
  const std::string& text = answer.error().text();
  if (text.starts_with("URL scheme") || text.starts_with("invalid header value")) {
    return std::unexpected("builder error: " + text);
  }
  return std::unexpected(text);
}

std::shared_ptr<const ForgeHttp> shared_forge_http() {
  // Built once, on the first call, even when several threads call together.
  static const auto http = std::make_shared<const ForgeHttp>();
  return http;
}

void run_together(std::vector<std::function<void()>> tasks) {
  // Also keeps `size() - 1` below from wrapping around for an empty list.
  if (tasks.empty()) return;
  std::vector<std::jthread> others;
  others.reserve(tasks.size() - 1);
  for (std::size_t i = 1; i < tasks.size(); ++i) others.emplace_back(std::move(tasks[i]));
  // The first task runs on the calling thread, so three tasks start two threads. Tasks must handle
  // their own exceptions: one that escapes on another thread ends the process.
  tasks[0]();
  // The threads join as `others` goes.
}

// For `<a>; rel="prev", <b>; rel="next"` the first entry has no match, the search moves to the
// second '<', and "b" is returned.
std::optional<std::string> link_next(std::string_view header) {
  // Entries: <target>; param; param, <target>; ...
  std::size_t pos = 0;
  while (pos < header.size()) {
    const auto open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = header.substr(open + 1, close - open - 1);
    auto next_entry = header.find('<', close);
    // The parameters end where the next '<' begins, so one entry's relation is never credited to
    // another's target.
    const std::string_view params =
        header.substr(close + 1, (next_entry == std::string_view::npos ? header.size() : next_entry) - close - 1);
    // A rel parameter may hold several space-separated relation types.
    auto rel = params.find("rel=");
    while (rel != std::string_view::npos) {
      std::string_view value = params.substr(rel + 4);
      if (value.starts_with('"')) {
        value.remove_prefix(1);
        value = value.substr(0, value.find('"'));
      } else {
        value = value.substr(0, value.find_first_of(";, "));
      }
      std::size_t word = 0;
      while (word < value.size()) {
        const auto space = value.find(' ', word);
        const auto token = value.substr(word, space == std::string_view::npos ? std::string_view::npos : space - word);
        // Each word is compared whole, so "last next" matches by its second word.
        if (http_fetch::same_host(token, "next")) return std::string(target);
        if (space == std::string_view::npos) break;
        word = space + 1;
      }
      rel = params.find("rel=", rel + 4);
    }
    if (next_entry == std::string_view::npos) return std::nullopt;
    pos = next_entry;
  }
  return std::nullopt;
}

bool set_forge_tls_for_testing(std::string ca_file, std::vector<std::string> resolve) {
  return http_fetch::trust_test_hosts(std::move(ca_file), std::move(resolve));
}

}  // namespace quaverlin::forge

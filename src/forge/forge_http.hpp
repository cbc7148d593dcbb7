#pragma once
// The forge's requests over the one outside-HTTP transport: bounded (a
// connect and a total time-out, a body cap), only over TLS, no redirects (so
// a token never follows a server's "Location" elsewhere), only the forge
// client's own headers, and several requests sent at once from one caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
};

using HttpResponse = http_fetch::FetchResponse;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // A forge answer larger than this is refused ("response larger than N
  // bytes"), unless only its end was asked for (`send_keeping_tail`).
  std::size_t max_body_bytes = 32 * 1024 * 1024;
};

// The transport's own failure text when no answer came (curl's description,
// or the refusal of a header or method that cannot be sent).
using HttpResult = std::expected<HttpResponse, std::string>;

class ForgeHttp {
 public:
  explicit ForgeHttp(HttpLimits limits = {});
  ~ForgeHttp();
  ForgeHttp(const ForgeHttp&) = delete;
  ForgeHttp& operator=(const ForgeHttp&) = delete;

  // Safe to call from several threads at once; each call is one request.
  // Only "https://" addresses are asked (and "http://127.0.0.1" for tests).
  [[nodiscard]] HttpResult send(const HttpRequest& request) const;
  // The same for a text of which only the end is wanted (a job's log): an
  // answer longer than `tail_bytes` (or than the cap, the smaller) keeps its
  // last that many bytes and says it was cut (`HttpResponse::cut`).
  [[nodiscard]] HttpResult send_keeping_tail(const HttpRequest& request, std::size_t tail_bytes) const;
  [[nodiscard]] const HttpLimits& limits() const { return limits_; }

 private:
  [[nodiscard]] HttpResult send_with(const HttpRequest& request, std::size_t max_bytes, bool keep_tail) const;

  HttpLimits limits_;
};

// The process-wide transport with the default limits: every forge client
// uses it unless given another, so connections to a host outlive one command.
[[nodiscard]] std::shared_ptr<const ForgeHttp> shared_forge_http();

using http_fetch::CancelRequestsScope;

// Runs every task at once (the first on the calling thread) and returns when
// all have ended; none cancels another.
void run_together(std::vector<std::function<void()>> tasks);

using http_fetch::url_origin;

// The target of `rel="next"` in an RFC 8288 "Link" header value, or nothing.
[[nodiscard]] std::optional<std::string> link_next(std::string_view link_header);

// Tests serve their forges over HTTPS on loopback: `ca_file` is the only
// authority trusted, and each `resolve` entry "host:port:127.0.0.1" sends
// that name to loopback (only 127.0.0.1 is accepted). Empty values restore
// the system's trust store and name resolution. False for a refused entry.
bool set_forge_tls_for_testing(std::string ca_file, std::vector<std::string> resolve);

}  // namespace quaverlin::forge

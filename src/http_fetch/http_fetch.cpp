#include "http_fetch/http_fetch.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace quaverlin::http_fetch {

namespace {

std::atomic<bool> loopback_http_allowed{false};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

struct HeaderSink {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bytes = 0;
};

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  const std::size_t bytes = size * count;
  sink->bytes += bytes;
  if (sink->bytes > kMaxHeaderBytes) return 0;
  const std::string_view line(data, bytes);
  // A new status line starts the headers of the next response (after a 100 or a redirect).
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    sink->headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return bytes;
}

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string FetchResponse::status_text() const {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>" || reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

bool is_https_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return loopback_http_allowed && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

void allow_loopback_http_for_testing(bool allowed) { loopback_http_allowed = allowed; }

std::string github_raw_origin() {
  const char* configured = std::getenv("QUAVERLIN_GITHUB_RAW_URL");
  std::string origin = configured != nullptr && *configured != '\0' ? configured : "https://raw.githubusercontent.com";
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

Result<FetchResponse> http_get(const std::string& url, const FetchOptions& options) {
  return http_request(FetchRequest{"GET", url, std::nullopt}, options);
}

Result<FetchResponse> http_send(std::string_view method, const std::string& url,
                                const std::optional<std::string>& body, const FetchOptions& options) {
  return http_request(FetchRequest{std::string(method), url, body}, options);
}

Result<FetchResponse> http_request(const FetchRequest& request, const FetchOptions& options) {
  if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
    return fail(AppError::invalid_operation("invalid HTTP method: " + request.method));
  }
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      return fail(AppError::invalid_operation("invalid HTTP header: " + name));
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(AppError::io("curl_easy_init failed"));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.headers) list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  Sink sink{{}, options.max_bytes, false};
  HeaderSink header_sink;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The certificate authorities the git library trusts too: SSL_CERT_FILE
  // when set (a private deployment's, or a test's own CA).
  if (const char* authorities = std::getenv("SSL_CERT_FILE"); authorities != nullptr && *authorities != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, authorities);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quaverlin");
  if (options.cancelled != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancelled);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (options.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    if (sink.overflow) return fail(AppError::io(fmt::format("response larger than {} bytes", options.max_bytes)));
    if (code == CURLE_ABORTED_BY_CALLBACK && options.cancelled != nullptr && options.cancelled->load()) {
      return fail(AppError::io("request cancelled"));
    }
    return fail(AppError::io(curl_easy_strerror(code)));
  }
  FetchResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  response.headers = std::move(header_sink.headers);
  if (!options.follow_redirects) {
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      response.redirect_url = location;
    }
  }
  return response;
}

}  // namespace quaverlin::http_fetch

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
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(AppError::io("curl_easy_init failed"));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.headers) list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  Sink sink{{}, options.max_bytes, false};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quaverlin");
  if (options.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    if (sink.overflow) return fail(AppError::io(fmt::format("response larger than {} bytes", options.max_bytes)));
    return fail(AppError::io(curl_easy_strerror(code)));
  }
  FetchResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace quaverlin::http_fetch

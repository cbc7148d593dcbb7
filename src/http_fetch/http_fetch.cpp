#include "http_fetch/http_fetch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "http_fetch/loopback_names.hpp"
#include "http_fetch/url_parts.hpp"

namespace quaverlin::http_fetch {

namespace {

std::atomic<bool> loopback_http_allowed{false};

struct TestTls {
  std::mutex mutex;
  std::string ca_file;
  std::vector<std::string> resolve;
};

TestTls& test_tls() {
  static TestTls tls;
  return tls;
}

thread_local const std::atomic<bool>* thread_cancel = nullptr;

// Connections are kept inside idle easy handles, never in a shared
// connection cache: curl does not support one connection cache used by
// several threads at once, and under load two requests could meet on one
// connection and read each other's answers. A handle serves one request at a
// time; once done it goes back to the idle list with its live connections
// (curl_easy_reset keeps them), so the next request to that host reuses one.
// Only the DNS cache is shared: a TLS session cache shared between threads
// races inside OpenSSL when two handles resume one session at once, and each
// idle handle keeps its own sessions anyway.
//
// A request pinned to addresses its caller screened never shares the DNS
// cache: curl would keep its pins there for every later request to the name,
// for the life of the program. Its handle is kept apart, by its pins: it
// serves only a later request with the same pins, so a pinned request never
// reuses a connection that was opened to other addresses of the name, and no
// other request reuses its connections.
class Connections {
 public:
  Connections() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Connections::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Connections() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    for (const auto& [_, handle] : pinned_idle_) curl_easy_cleanup(handle);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // `pins`: the request's own resolve entries, one a line; empty for none.
  CURL* take(const std::string& pins) {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(idle_mutex_);
      if (pins.empty() && !idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      } else if (!pins.empty()) {
        const auto same = std::find_if(pinned_idle_.rbegin(), pinned_idle_.rend(),
                                       [&](const auto& idle) { return idle.first == pins; });
        if (same != pinned_idle_.rend()) {
          handle = same->second;
          pinned_idle_.erase(std::next(same).base());
        }
      }
    }
    if (handle == nullptr) handle = curl_easy_init();
    if (handle != nullptr && share_ != nullptr && pins.empty()) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    return handle;
  }
  // Called once the request's header lists and form are gone: the reset
  // drops the options that point at them.
  void give_back(CURL* handle, const std::string& pins) {
    curl_easy_reset(handle);
    CURL* dropped = handle;
    {
      std::lock_guard lock(idle_mutex_);
      if (pins.empty()) {
        if (idle_.size() < kMaxIdle) {
          idle_.push_back(handle);
          dropped = nullptr;
        }
      } else {
        // The oldest pins go first: their addresses may be screened no more.
        dropped = nullptr;
        if (pinned_idle_.size() >= kMaxIdle) {
          dropped = pinned_idle_.front().second;
          pinned_idle_.erase(pinned_idle_.begin());
        }
        pinned_idle_.emplace_back(pins, handle);
      }
    }
    if (dropped != nullptr) curl_easy_cleanup(dropped);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Connections*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Connections*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
  std::vector<std::pair<std::string, CURL*>> pinned_idle_;  // by pins, the oldest first
};

Connections& connections() {
  static Connections pool;
  return pool;
}

struct GiveBack {
  std::string pins;
  void operator()(CURL* handle) const { connections().give_back(handle, pins); }
};

bool same_ascii_nocase(std::string_view a, std::string_view b) { return same_host(a, b); }

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A test's own authority, and the bundle SSL_CERT_FILE names too: one test
// program may serve a forge under its hook and another service under
// SSL_CERT_FILE, and each request must trust the one that signed its server.
std::string test_authorities_pem(const std::string& test_ca) {
  std::string pem = file_text(test_ca.c_str());
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && bundle[0] != '\0') {
    pem += "\n" + file_text(bundle);
  }
  return pem;
}

// The body as it arrives, up to `limit` bytes. Past that the transfer ends,
// or, keeping the tail, the body becomes a ring of `limit` bytes whose oldest
// byte is at `start`: each new byte takes the place of the oldest, so no more
// than `limit` bytes are ever held.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool keep_tail = false;
  bool overflow = false;
  bool cut = false;
  std::size_t start = 0;

  // Room for `needed` bytes, grown by doubling yet never past the limit (the
  // string's own growth could take it to twice that).
  void make_room(std::size_t needed) {
    if (body.capacity() >= needed) return;
    std::string grown;
    grown.reserve(std::min(limit, std::max(needed, 2 * body.capacity())));
    grown.append(body);
    body.swap(grown);
  }

  // The kept bytes in the order they came.
  std::string take() {
    std::rotate(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start), body.end());
    start = 0;
    return std::move(body);
  }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  std::string_view in(data, bytes);
  if (sink->body.size() + bytes <= sink->limit) {
    if (sink->keep_tail) sink->make_room(sink->body.size() + bytes);
    sink->body.append(in);
    return bytes;
  }
  if (!sink->keep_tail) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->cut = true;
  sink->make_room(sink->limit);
  if (in.size() >= sink->limit) {
    sink->body.assign(in.substr(in.size() - sink->limit));
    sink->start = 0;
    return bytes;
  }
  // Filled to the limit, then round the ring.
  const std::size_t room = sink->limit - sink->body.size();
  sink->body.append(in.substr(0, room));
  in.remove_prefix(room);
  while (!in.empty()) {
    const std::size_t n = std::min(sink->limit - sink->start, in.size());
    std::copy_n(in.data(), n, sink->body.data() + sink->start);
    sink->start = (sink->start + n) % sink->limit;
    in.remove_prefix(n);
  }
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

// The caller's own flag and the thread's (CancelRequestsScope).
struct Cancellation {
  const std::atomic<bool>* request = nullptr;
  const std::atomic<bool>* thread = nullptr;
  [[nodiscard]] bool watched() const { return request != nullptr || thread != nullptr; }
  [[nodiscard]] bool set() const {
    return (request != nullptr && request->load()) || (thread != nullptr && thread->load());
  }
};

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Cancellation*>(user)->set() ? 1 : 0;
}

struct BodyFeed {
  const FetchRequest::StreamedBody* body = nullptr;
  bool failed = false;
};

std::size_t feed_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* feed = static_cast<BodyFeed*>(user);
  auto given = feed->body->read(buffer, size * count);
  if (!given || *given > size * count) {
    feed->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *given;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

namespace {

// The codes with a standard reason phrase (the IANA registry); the HTTP
// library also names some that proxies and servers made up (599 and others).
bool is_registered_status(long status) {
  switch (status) {
    case 100: case 101: case 102: case 103:
    case 200: case 201: case 202: case 203: case 204: case 205: case 206: case 207: case 208: case 226:
    case 300: case 301: case 302: case 303: case 304: case 305: case 307: case 308:
    case 400: case 401: case 402: case 403: case 404: case 405: case 406: case 407: case 408: case 409:
    case 410: case 411: case 412: case 413: case 414: case 415: case 416: case 417: case 418: case 421:
    case 422: case 423: case 424: case 426: case 428: case 429: case 431: case 451:
    case 500: case 501: case 502: case 503: case 504: case 505: case 506: case 507: case 508: case 510: case 511:
      return true;
    default: return false;
  }
}

}  // namespace

std::string FetchResponse::status_text() const {
  if (!is_registered_status(status)) return fmt::format("{} <unknown status code>", status);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>" || reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

bool is_https_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return loopback_http_allowed && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

void allow_loopback_http_for_testing(bool allowed) { loopback_http_allowed = allowed; }

void trust_ca_file_for_testing(std::string pem_file) {
  auto& tls = test_tls();
  std::lock_guard lock(tls.mutex);
  tls.ca_file = std::move(pem_file);
}

bool trust_test_hosts(std::string ca_file, std::vector<std::string> resolve) {
  for (const auto& entry : resolve) {
    if (!entry.ends_with(":127.0.0.1") || has_line_break(entry)) return false;
  }
  auto& tls = test_tls();
  std::lock_guard lock(tls.mutex);
  tls.ca_file = std::move(ca_file);
  tls.resolve = std::move(resolve);
  return true;
}

CancelRequestsScope::CancelRequestsScope(const std::atomic<bool>* cancelled) : previous_(thread_cancel) {
  thread_cancel = cancelled;
}

CancelRequestsScope::~CancelRequestsScope() { thread_cancel = previous_; }

std::optional<std::string> FetchResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ascii_nocase(key, name)) return value;
  }
  return std::nullopt;
}

std::string configured_https_origin(const char* variable, std::string_view fallback) {
  const char* configured = std::getenv(variable);
  if (configured == nullptr || configured[0] == '\0') return std::string(fallback);
  std::string origin = configured;
  while (origin.ends_with('/')) origin.pop_back();
  if (!is_https_url(origin)) return std::string(fallback);
  return origin;
}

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

void use_outside_trust_and_proxy(CURL* handle, std::string_view url) {
  // The proxy is chosen here as for every other connection the program
  // opens, never by curl from the environment.
  const std::string proxy = proxy_for_url(url);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, kHostsWithoutProxy);
  std::string test_ca;
  {
    auto& tls = test_tls();
    std::lock_guard lock(tls.mutex);
    test_ca = tls.ca_file;
  }
  if (!test_ca.empty()) {
    std::string test_authorities = test_authorities_pem(test_ca);
    curl_blob blob{test_authorities.data(), test_authorities.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && bundle[0] != '\0') {
    // The authorities the git library trusts too (a private deployment's
    // own, or the bundle start-up chose); curl would otherwise keep the one
    // it was built with.
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  }
  // The folder of hashed authorities the git library and the websockets
  // trust as well (OpenSSL's SSL_CERT_DIR), beside the bundle; kept under a
  // test's authority too.
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder != nullptr && folder[0] != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
  }
}

Result<FetchResponse> http_request(const FetchRequest& request, const FetchOptions& options) {
  if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
    return fail(AppError::invalid_operation("invalid HTTP method: " + request.method));
  }
  // Credentials travel only over TLS, to an authority without a user part;
  // plain HTTP is for a test's stand-in on loopback.
  if (options.credentials && !is_credential_safe_url(request.url)) {
    return fail(AppError::invalid_operation("URL scheme is not allowed: " + request.url));
  }
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      return fail(AppError::invalid_operation("invalid header value for " + name));
    }
  }
  const Cancellation cancellation{options.cancelled, thread_cancel};
  if (cancellation.set()) return fail(AppError::io("request cancelled"));
  std::string pins;
  for (const auto& entry : options.resolve) pins += entry + "\n";
  std::unique_ptr<CURL, GiveBack> curl(connections().take(pins), GiveBack{pins});
  if (!curl) return fail(AppError::io("curl_easy_init failed"));
  curl_slist* list = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : options.headers) {
    has_accept = has_accept || same_ascii_nocase(name, "Accept");
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  if (options.only_given_headers && !has_accept) list = curl_slist_append(list, "Accept:");
  if (options.only_given_headers && request.body) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CurlList resolve(nullptr, curl_slist_free_all);
  {
    auto& tls = test_tls();
    std::lock_guard lock(tls.mutex);
    curl_slist* entries = nullptr;
    for (const auto& entry : tls.resolve) entries = curl_slist_append(entries, entry.c_str());
    resolve.reset(entries);
  }
  // The addresses a caller pinned its names to (those it checked).
  for (const auto& entry : options.resolve) {
    if (has_line_break(entry)) return fail(AppError::invalid_operation("invalid resolve entry: " + entry));
    curl_slist* grown = curl_slist_append(resolve.get(), entry.c_str());
    if (grown == nullptr) return fail(AppError::io("out of memory"));
    (void)resolve.release();
    resolve.reset(grown);
  }
  resolve = with_loopback_name(request.url, std::move(resolve));
  Sink sink{{}, options.max_bytes, options.keep_tail};
  HeaderSink header_sink;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  use_outside_trust_and_proxy(c, request.url);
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
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!options.only_given_headers) curl_easy_setopt(c, CURLOPT_USERAGENT, "quaverlin");
  if (cancellation.watched()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancellation);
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
  BodyFeed feed{request.streamed_body ? &*request.streamed_body : nullptr, false};
  if (feed.body != nullptr) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, feed_body);
    curl_easy_setopt(c, CURLOPT_READDATA, &feed);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(feed.body->size));
  }
  BodyFeed form_feed{request.form_file ? &request.form_file->content : nullptr, false};
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, curl_mime_free);
  if (request.form_file) {
    form.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, request.form_file->field.c_str());
    curl_mime_filename(part, request.form_file->file_name.c_str());
    curl_mime_type(part, request.form_file->content_type.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(form_feed.body->size), feed_body, nullptr, nullptr, &form_feed);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  }
  if (options.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (options.aws_sigv4) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, options.aws_sigv4->provider.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, options.aws_sigv4->access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.aws_sigv4->secret_key.c_str());
  }
  if (options.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    if (sink.overflow) return fail(AppError::io(fmt::format("response larger than {} bytes", options.max_bytes)));
    if (feed.failed || form_feed.failed) return fail(AppError::io("request body could not be read"));
    if (code == CURLE_ABORTED_BY_CALLBACK && cancellation.set()) {
      return fail(AppError::io("request cancelled"));
    }
    return fail(AppError::io(curl_easy_strerror(code)));
  }
  FetchResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = sink.take();
  response.cut = sink.cut;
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

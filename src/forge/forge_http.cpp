#include "forge/forge_http.hpp"

#include <array>
#include <cctype>
#include <cstdlib>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "http_fetch/loopback_names.hpp"

namespace quaverlin::forge {
namespace {

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

struct HeaderSink {
  HttpHeaders headers;
  std::size_t bytes = 0;
};

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  const std::size_t bytes = size * count;
  sink->bytes += bytes;
  if (sink->bytes > kMaxHeaderBytes) return 0;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    sink->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return bytes;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

thread_local const std::atomic<bool>* thread_cancel = nullptr;

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

struct TestTls {
  std::mutex mutex;
  std::string ca_file;
  std::vector<std::string> resolve;
};

TestTls& test_tls() {
  static TestTls tls;
  return tls;
}

}  // namespace

// Connections are kept inside idle easy handles, never in a shared
// connection cache: curl does not support one connection cache used by
// several threads at once, and under load two requests could meet on one
// connection and read each other's answers. A handle serves one request at a
// time; once done it goes back to the idle list with its live connections
// (curl_easy_reset keeps them), so the next request to that host reuses one.
// Only the DNS cache is shared: a TLS session cache shared between threads
// races inside OpenSSL when two handles resume one session at once, and each
// idle handle keeps its own sessions anyway.
struct ForgeHttp::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  static constexpr std::size_t kMaxIdle = 8;

  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  // Called once the request's header lists are gone: the reset drops the
  // options that point at them.
  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ascii_nocase(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::status_text() const {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>" || reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

ForgeHttp::ForgeHttp(HttpLimits limits) : limits_(limits), shared_(std::make_unique<Shared>()) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  shared_->share = curl_share_init();
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

ForgeHttp::~ForgeHttp() {
  for (CURL* handle : shared_->idle) curl_easy_cleanup(handle);
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

HttpResult ForgeHttp::send(const HttpRequest& request) const {
  if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
    return std::unexpected("invalid HTTP method: " + request.method);
  }
  // A token travels only over TLS; plain HTTP is for a test forge on loopback.
  const auto origin = url_origin(request.url);
  const bool loopback_http = origin && (*origin == "http://127.0.0.1" || origin->starts_with("http://127.0.0.1:"));
  if (!origin || (!origin->starts_with("https://") && !loopback_http)) {
    return std::unexpected("builder error: URL scheme is not allowed: " + request.url);
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      return std::unexpected("builder error: invalid header value for " + name);
    }
  }
  Shared* shared = shared_.get();
  auto give_back = [shared](CURL* handle) { shared->give_back(handle); };
  std::unique_ptr<CURL, decltype(give_back)> curl(shared->take(), give_back);
  if (!curl) return std::unexpected("could not start a request");
  curl_slist* list = nullptr;
  // curl adds "Accept: */*" unless told otherwise; the forge sees only our headers.
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (same_ascii_nocase(name, "Accept")) has_accept = true;
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (request.body) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(nullptr, curl_slist_free_all);
  std::string ca_file;
  {
    auto& tls = test_tls();
    std::lock_guard lock(tls.mutex);
    ca_file = tls.ca_file;
    curl_slist* entries = nullptr;
    for (const auto& entry : tls.resolve) entries = curl_slist_append(entries, entry.c_str());
    resolve_list.reset(entries);
  }
  resolve_list = http_fetch::with_loopback_name(request.url, std::move(resolve_list));
  Sink sink{{}, limits_.max_body_bytes, false};
  HeaderSink header_sink;
  CURL* c = curl.get();
  if (shared_->share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && bundle[0] != '\0') {
    // The authorities the git library and the other requests trust too (a
    // private deployment's own); curl would keep the bundle it was built with.
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
  if (resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
  const std::atomic<bool>* cancelled = thread_cancel;
  if (cancelled != nullptr) {
    if (cancelled->load()) return std::unexpected("request cancelled");
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancelled);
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
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    if (sink.overflow) return std::unexpected(fmt::format("response larger than {} bytes", limits_.max_body_bytes));
    if (code == CURLE_ABORTED_BY_CALLBACK && cancelled != nullptr && cancelled->load()) {
      return std::unexpected("request cancelled");
    }
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  response.headers = std::move(header_sink.headers);
  return response;
}

CancelRequestsScope::CancelRequestsScope(const std::atomic<bool>* cancelled) : previous_(thread_cancel) {
  thread_cancel = cancelled;
}

CancelRequestsScope::~CancelRequestsScope() { thread_cancel = previous_; }

std::shared_ptr<const ForgeHttp> shared_forge_http() {
  static const auto http = std::make_shared<const ForgeHttp>();
  return http;
}

void run_together(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::vector<std::jthread> others;
  others.reserve(tasks.size() - 1);
  for (std::size_t i = 1; i < tasks.size(); ++i) others.emplace_back(std::move(tasks[i]));
  tasks[0]();
  // The threads join as `others` goes.
}

std::optional<std::string> url_origin(std::string_view url) {
  std::string scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string out = scheme + "://";
  for (const char c : authority) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (out.ends_with(default_port)) out.resize(out.size() - default_port.size());
  return out;
}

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
        if (same_ascii_nocase(token, "next")) return std::string(target);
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
  for (const auto& entry : resolve) {
    if (!entry.ends_with(":127.0.0.1") || has_line_break(entry)) return false;
  }
  auto& tls = test_tls();
  std::lock_guard lock(tls.mutex);
  tls.ca_file = std::move(ca_file);
  tls.resolve = std::move(resolve);
  return true;
}

}  // namespace quaverlin::forge

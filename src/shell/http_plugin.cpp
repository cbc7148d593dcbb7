/*
 * Carries out the page's HTTP requests in steps, with numeric ids standing for the state kept
 * between them. open checks a request against the scope and stores it, send performs it and swaps
 * it for a stored response body, and read_body hands that body out in base64 pieces until it is
 * used up. Requests and bodies share one mutex, one id counter and one limit on their number. The
 * transfer runs without the mutex, so other calls, cancel among them, can proceed meanwhile.
 */
#include "shell/http_plugin.hpp"

#include <algorithm>
#include <array>

#include "http_fetch/http_fetch.hpp"
#include "shell/plugin_commands.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {

// Held by shared pointer, so a running send keeps its request alive while the mutex is free. Only
// the two flags change after open; they are atomic because the transfer watches `cancelled`
// without the lock. The scope is a copy, needed again for redirects.
struct HttpRequests::Pending {
  http_fetch::FetchRequest request;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects = kMaxRedirects;
  ScopeSet scope;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sending{false};
};

namespace {

constexpr std::array<std::string_view, 9> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE",
                                                     "HEAD", "OPTIONS", "CONNECT", "TRACE"};

AppError refusal(std::string text) { return AppError::invalid_operation(std::move(text)); }

// Keeps what follows the first space of the status text, so "404 Not Found" gives "Not Found"; a
// text without a space gives an empty reason.
std::string reason_of(long status) {
  http_fetch::FetchResponse probe;
  probe.status = status;
  std::string text = probe.status_text();
  const auto space = text.find(' ');
  return space == std::string::npos ? std::string() : text.substr(space + 1);
}

// Tells no body (absent or null) from an empty one (""). An array holds one byte per element, so
// [72, 105] becomes "Hi", while 256, -1 or 1.5 fails the request. The size is checked before the
// bytes are copied.
Result<std::optional<std::string>> request_body(const json::Value* data) {
  if (data == nullptr || data->is_null()) return std::optional<std::string>();
  if (data->is_string()) {
    if (data->as_string().size() > HttpRequests::kMaxRequestBodyBytes) return fail(refusal("request body too large"));
    return std::optional<std::string>(data->as_string());
  }
  if (!data->is_array()) return fail(refusal("request body must be text or an array of bytes"));
  if (data->as_array().size() > HttpRequests::kMaxRequestBodyBytes) return fail(refusal("request body too large"));
  std::string bytes;
  bytes.reserve(data->as_array().size());
  for (const auto& byte : data->as_array()) {
    if (byte.kind() != json::Kind::unsigned_integer || byte.as_unsigned() > 255) {
      return fail(refusal("request body must be text or an array of bytes"));
    }
    bytes.push_back(static_cast<char>(byte.as_unsigned()));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Tells when a redirect is followed with a GET and no body. A POST answered with 302 becomes a
// GET, whereas a PUT answered with 302, or a POST answered with 307, is repeated with its method
// and body.
bool see_other(long status, const std::string& method) {
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

}  // namespace

Result<std::uint64_t> rid_argument(const json::Value& args) {
  const json::Value* rid = args.find("rid");
  if (rid == nullptr || rid->kind() != json::Kind::unsigned_integer) return fail(refusal("missing request id `rid`"));
  return rid->as_unsigned();
}

// Called with mutex_ held. Sharing the counter means that an id never names both a request and a
// body.
std::uint64_t HttpRequests::next_id() { return ++last_id_; }

Result<std::uint64_t> HttpRequests::open(const json::Value& args, const ScopeSet* scope) {
  const json::Value* config = args.find("clientConfig");
  if (config == nullptr || !config->is_object()) return fail(refusal("missing `clientConfig`"));
  auto pending = std::make_shared<Pending>();
  const json::Value* url = config->find("url");
  if (url == nullptr || !url->is_string()) return fail(refusal("missing `url`"));
  pending->request.url = url->as_string();
  // No scope at all refuses the request, just as a scope that does not match does.
  if (scope == nullptr || !url_in_scope(*scope, pending->request.url)) {
    return fail(refusal("url not allowed on the configured scope: " + pending->request.url));
  }
  if (scope != nullptr) pending->scope = *scope;
  if (const json::Value* method = config->find("method"); method != nullptr && !method->is_null()) {
    if (!method->is_string()) return fail(refusal("invalid HTTP method"));
    std::string upper = method->as_string();
    // Methods are matched in upper case, so "post" is sent as "POST". Without a method the default
    // of FetchRequest stays.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(kMethods.begin(), kMethods.end(), upper) == kMethods.end()) {
      return fail(refusal("invalid HTTP method: " + method->as_string()));
    }
    pending->request.method = upper;
  }
  if (const json::Value* headers = config->find("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_array()) return fail(refusal("headers must be a list of [name, value] pairs"));
    for (const auto& pair : headers->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string()) {
        return fail(refusal("headers must be a list of [name, value] pairs"));
      }
      pending->headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    }
  }
  auto body = request_body(config->find("data"));
  if (!body) return fail(body.error());
  pending->request.body = std::move(*body);
  if (const json::Value* limit = config->find("connectTimeout"); limit != nullptr && limit->is_number()) {
    // Clamped before the conversion: a page's number may be any double.
    pending->connect_timeout =
        std::chrono::milliseconds(static_cast<long>(std::clamp(limit->as_double(), 1.0, double(kMaxConnectTimeoutMs))));
  }
  if (const json::Value* hops = config->find("maxRedirections"); hops != nullptr && hops->is_number()) {
    // Zero or less follows no redirect: the redirect response itself is then the answer.
    pending->max_redirects = static_cast<int>(std::clamp(hops->as_double(), 0.0, double(kMaxRedirects)));
  }
  std::lock_guard guard(mutex_);
  // Checked and stored under one lock, so that parallel calls cannot pass the limit together.
  // Unread bodies count too, so a page has to read or cancel them to make room.
  if (requests_.size() + bodies_.size() >= kMaxOpenRequests) return fail(refusal("too many open HTTP requests"));
  const std::uint64_t id = next_id();
  requests_.emplace(id, std::move(pending));
  return id;
}

Result<json::Value> HttpRequests::send(std::uint64_t rid) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard guard(mutex_);
    auto found = requests_.find(rid);
    if (found == requests_.end()) return fail(refusal("unknown HTTP request " + std::to_string(rid)));
    pending = found->second;
    // The exchange lets only the first send of an id through. It happens under the mutex, which
    // cancel also holds when it reads the flag to decide who removes the request.
    if (pending->sending.exchange(true)) return fail(refusal("HTTP request " + std::to_string(rid) + " was already sent"));
  }
  http_fetch::FetchOptions options;
  options.headers = pending->headers;
  options.max_bytes = kMaxResponseBytes;
  options.follow_redirects = false;  // each hop is checked against the scope below
  // The transfer gets a pointer into the request; the local `pending` keeps it valid until send
  // returns.
  options.cancelled = &pending->cancelled;
  options.connect_timeout = pending->connect_timeout;
  http_fetch::FetchRequest request = pending->request;
  Result<http_fetch::FetchResponse> response = fail(refusal("no response"));
  // With a maximum of 2, up to three requests go out; if the third is redirected as well, that
  // response is returned as it stands.
  for (int hop = 0;; ++hop) {
    response = http_fetch::http_request(request, options);
    if (!response || response->redirect_url.empty() || hop >= pending->max_redirects) break;
    if (!url_in_scope(pending->scope, response->redirect_url)) {
      response = fail(refusal("redirect to a url not allowed on the configured scope: " + response->redirect_url));
      break;
    }
    if (see_other(response->status, request.method)) {
      request.method = "GET";
      request.body.reset();
    }
    request.url = response->redirect_url;
  }
  std::lock_guard guard(mutex_);
  // Removed on failure as well, so an id serves for one send. Removal and the storing of the body
  // share this lock, so a finished request passes its place under the limit to its body.
  requests_.erase(rid);
  if (!response) return fail(response.error());
  json::Array headers;
  // Headers are a list of pairs and not an object, so that a repeated name keeps each of its
  // values.
  for (auto& [name, value] : response->headers) headers.emplace_back(json::Array{json::Value(name), json::Value(value)});
  const std::uint64_t body_id = next_id();
  bodies_.emplace(body_id, Body{std::move(response->body), 0});
  json::Object answer;
  answer["status"] = json::Value(static_cast<std::uint64_t>(response->status));
  answer["statusText"] = json::Value(reason_of(response->status));
  // The address of the last hop, which differs from the one given to open after a redirect.
  answer["url"] = json::Value(request.url);
  answer["headers"] = json::Value(std::move(headers));
  answer["rid"] = json::Value(body_id);
  return json::Value(std::move(answer));
}

Result<json::Value> HttpRequests::read_body(std::uint64_t rid) {
  std::lock_guard guard(mutex_);
  auto found = bodies_.find(rid);
  if (found == bodies_.end()) return fail(refusal("unknown response body " + std::to_string(rid)));
  Body& body = found->second;
  // The last piece already carries done: a body of one and a half chunks takes two calls, and an
  // empty body takes one, with empty data. The body is erased with that piece, so a further read
  // of the id fails.
  const std::size_t take = std::min(kBodyChunkBytes, body.bytes.size() - body.read);
  json::Object piece;
  piece["data"] = json::Value(text::encode_base64(std::string_view(body.bytes).substr(body.read, take)));
  body.read += take;
  const bool done = body.read == body.bytes.size();
  piece["done"] = json::Value(done);
  if (done) bodies_.erase(found);
  return json::Value(std::move(piece));
}

void HttpRequests::cancel(std::uint64_t rid) {
  std::lock_guard guard(mutex_);
  auto found = requests_.find(rid);
  if (found == requests_.end()) return;
  // Set before the request may be erased, because a running send sees the flag through its own
  // pointer. An unknown or finished id is ignored.
  found->second->cancelled.store(true);
  // A send in progress removes the request itself when it ends.
  if (!found->second->sending.load()) requests_.erase(found);
}

// For a body the page will not read to its end; otherwise it would go on counting towards the
// limit.
void HttpRequests::cancel_body(std::uint64_t rid) {
  std::lock_guard guard(mutex_);
  bodies_.erase(rid);
}

std::size_t HttpRequests::open_count() const {
  std::lock_guard guard(mutex_);
  return requests_.size() + bodies_.size();
}

}  // namespace quaverlin::shell

#include "account_sign_in/session_token.hpp"

#include <chrono>
#include <cstdint>

#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "text/base64.hpp"

namespace quaverlin::account_sign_in {
namespace {

// Far above any answer of the service.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

http_fetch::FetchOptions service_options(const std::string& header) {
  http_fetch::FetchOptions options;
  options.headers = {{"Authorization", header}, {"Content-Type", "application/x-www-form-urlencoded"}};
  options.max_bytes = kMaxAnswerBytes;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  // A redirect could carry the client's header to another host.
  options.follow_redirects = false;
  return options;
}

// The service's own words for a refusal ({errors: [{long_message, message, code}]}).
std::string refusal_text(const http_fetch::FetchResponse& response) {
  auto body = json::parse(response.body);
  const json::Value* errors = body ? body->find("errors") : nullptr;
  if (errors != nullptr && errors->is_array() && !errors->as_array().empty()) {
    for (const char* key : {"long_message", "message", "code"}) {
      const json::Value* text = errors->as_array().front().find(key);
      if (text != nullptr && text->is_string() && !text->as_string().empty()) return text->as_string();
    }
  }
  return "it answered " + response.status_text();
}

// One request to the service; the envelope's `response` when there is one.
Result<json::Value> ask_service(const FrontendApi& api, std::string_view method, const std::string& path,
                                const std::string& header) {
  const std::string url = api.origin + path + "?_is_native=1";
  auto response = http_fetch::http_send(method, url, method == "POST" ? std::optional<std::string>("") : std::nullopt,
                                        service_options(header));
  if (!response) {
    return fail(AppError::environmental("The account service at " + api.origin +
                                        " cannot be reached: " + response.error().text()));
  }
  // A sign-in the service no longer knows is for the user to renew, not a
  // failure to wait out.
  if (response->status == 401) {
    return fail(AppError::user_message(std::string(kNotSignedInText) +
                                       " (the account service refused the kept sign-in: " + refusal_text(*response) +
                                       ")"));
  }
  if (!response->ok()) {
    return fail(AppError::environmental("The account service refused the kept sign-in: " + refusal_text(*response)));
  }
  auto body = json::parse(response->body);
  if (!body || !body->is_object()) return fail(AppError::environmental("The account service's answer is not JSON"));
  if (const json::Value* inner = body->find("response")) return *inner;
  return std::move(*body);
}

bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The last active session when it is active, else the first active one.
std::optional<std::string> active_session(const json::Value& client) {
  const json::Value* sessions = client.is_object() ? client.find("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  const json::Value* last = client.find("last_active_session_id");
  std::optional<std::string> first;
  for (const auto& session : sessions->as_array()) {
    const json::Value* id = session.find("id");
    const json::Value* status = session.find("status");
    if (id == nullptr || !id->is_string() || status == nullptr || !status->is_string() ||
        status->as_string() != "active") {
      continue;
    }
    if (last != nullptr && last->is_string() && last->as_string() == id->as_string()) return id->as_string();
    if (!first) first = id->as_string();
  }
  return first;
}

}  // namespace

Result<std::string> fetch_session_token(const FrontendApi& api, const std::string& header) {
  auto client = ask_service(api, "GET", "/v1/client", header);
  if (!client) return fail(client.error());
  const auto session = active_session(*client);
  if (!session) return fail(AppError::user_message(std::string(kNotSignedInText)));
  // The id goes into the path: only the service's own form of an id passes.
  if (!is_session_id(*session)) return fail(AppError::environmental("The account service named an unusable session id"));
  auto token = ask_service(api, "POST", "/v1/client/sessions/" + *session + "/tokens", header);
  if (!token) return fail(token.error());
  const json::Value* jwt = token->is_object() ? token->find("jwt") : nullptr;
  if (jwt == nullptr || !jwt->is_string() || jwt->as_string().empty()) {
    return fail(AppError::environmental("The account service answered no token"));
  }
  return jwt->as_string();
}

namespace {

// The token's claims (its middle part), unverified; nothing when it has none
// that parse as an object.
std::optional<json::Value> token_claims(std::string_view jwt) {
  const auto first = jwt.find('.');
  const auto second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string part(jwt.substr(first + 1, second - first - 1));
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part.push_back('=');
  auto claims = text::decode_base64(part);
  if (!claims) return std::nullopt;
  auto parsed = json::parse(*claims);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::int64_t> token_expiry(std::string_view jwt) {
  const auto claims = token_claims(jwt);
  const json::Value* exp = claims ? claims->find("exp") : nullptr;
  if (exp == nullptr || exp->kind() != json::Kind::unsigned_integer || exp->as_unsigned() > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(exp->as_unsigned());
}

std::optional<std::string> token_subject(std::string_view jwt) {
  const auto claims = token_claims(jwt);
  const json::Value* sub = claims ? claims->find("sub") : nullptr;
  if (sub == nullptr || !sub->is_string() || sub->as_string().empty()) return std::nullopt;
  return sub->as_string();
}

Result<std::string> signed_in_session_token() {
  auto store = sign_in_store_path();
  if (!store) return fail(store.error());
  auto header = load_client_authorization(*store);
  if (!header) return fail(AppError::user_message(std::string(kNotSignedInText)));
  auto api = configured_frontend_api();
  if (!api) return fail(api.error());
  return fetch_session_token(*api, *header);
}

}  // namespace quaverlin::account_sign_in

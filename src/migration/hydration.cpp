/*
 * Acts as this device towards the Convex backend and turns a local session id into the cipher for
 * that session's content. init_hydration collects the key pair, device id and kept sign-in,
 * connects and authenticates; the context it returns is needed by everything that queries.
 * session_content_cipher finds the backend's session id in local tables, fetches the wrapped key
 * through run_convex_query, unwraps it with the device's private key and keeps the cipher in the
 * context. Queries renew the sign-in token under the credential's mutex, whereas the cipher map
 * relies on callers not to use one context for two lookups at once.
 */
#include "migration/hydration.hpp"

#include <algorithm>
#include <ostream>

#include "account_sign_in/session_token.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "migration/args.hpp"
#include "records/record.hpp"
#include "secrets/secrets.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// The JSON kept under the "_device_keypair" setting. The public key is base64 text; the private
// key is either sealed text or base64, which init_hydration tells apart.
struct StoredKeyPair {
  std::string public_key;
  std::string private_key;
};

// The quoted names are those of the stored JSON, so changing one would no longer match pairs
// already on disk.
constexpr auto describe(records::tag<StoredKeyPair>) {
  using R = StoredKeyPair;
  return records::record<R>("Stored", records::field("publicKey", &R::public_key),
                            records::field("privateKey", &R::private_key));
}

// A missing key and a value that is no string, null included, both give none, so a null column in
// a row snapshot reads like an absent one.
std::optional<std::string> text_member(const json::Value& value, const char* key) {
  const auto* field = value.find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->as_string();
}

// Numbers that do not fit are dropped, never wrapped: 42 gives 42, while 9223372036854775808, one
// above INT64_MAX, gives none, as do a fraction and a string.
std::optional<std::int64_t> integer_member(const json::Value& value, const char* key) {
  const auto* field = value.find(key);
  if (field == nullptr) return std::nullopt;
  if (field->kind() == json::Kind::unsigned_integer && field->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(field->as_unsigned());
  }
  if (field->kind() == json::Kind::negative_integer) return field->as_negative();
  return std::nullopt;
}

// A backend function's path: a module path of letters, digits and "_-./"
// (no empty, "." or ".." part), then optionally ":" and the function's name.
bool is_function_path(std::string_view path) {
  // Without a colon, find gives npos and substr then takes the whole path as the module.
  // "sessionKeys:getWrappedKey" splits into "sessionKeys" and "getWrappedKey".
  const auto colon = path.find(':');
  const auto module = path.substr(0, colon);
  if (module.empty() || module.front() == '/' || module.back() == '/' ||
      module.find("//") != std::string_view::npos) {
    return false;
  }
  for (const char c : module) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '/';
    if (!plain) return false;
  }
  // Walks the parts between slashes; min turns the npos of the last search into the end of the
  // text. For "a/../b" the parts are "a" and then "..", which is refused. For "a/b" the last part
  // sets `at` to 4, past the size of 3, and the loop ends.
  for (std::size_t at = 0; at <= module.size();) {
    const auto end = std::min(module.find('/', at), module.size());
    const auto part = module.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  if (colon == std::string_view::npos) return true;
  const auto name = path.substr(colon + 1);
  // A colon with nothing after it is refused here, and a second colon fails the character test
  // below: "a:b:c" has the name "b:c".
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// What is known of a session for finding its mirror row. The organisation and project are
// required, the agent type narrows the search when present, and at least one of PR number, issue
// and branch must be there to search by.
struct MirrorLookupKeys {
  std::optional<std::string> org_id, project_id, branch_name, agent_type, issue_id;
  std::optional<std::int64_t> pr_number;
};

}  // namespace

Result<std::optional<std::string>> load_app_setting(const db::Pool& pool, std::string_view key) {
  auto row = pool.fetch_optional("SELECT value FROM app_settings WHERE key = ?", {key},
                                 [](db::Row& r) { return r.optional_text("value"); });
  if (!row) return fail(row.error());
  // No row and a row holding NULL both count as "not set", which is a success with an empty value;
  // only a failed query is an error.
  if (!*row || !**row) return std::optional<std::string>{};
  return std::optional<std::string>(***row);
}

// Everything local is read and decoded before the network is touched, so a device that lacks a
// piece gets an error naming that piece. The caller receives a connected, authenticated context or
// an error, never a half-filled one.
Result<HydrationContext> init_hydration(const std::optional<std::string>& convex_url, const db::Pool& pool,
                                        const std::filesystem::path& data_dir, boost::asio::io_context* io,
                                        std::ostream& log) {
  auto stored = load_app_setting(pool, "_device_keypair");
  if (!stored) return fail(stored.error());
  if (!*stored) {
    return fail(AppError::not_found("missing _device_keypair in local DB - this device has never run the app"));
  }
  auto pair = records::from_json<StoredKeyPair>(**stored);
  if (!pair) return fail(AppError::serialization(pair.error().to_string()));
  auto public_key = text::decode_base64_canonical(pair->public_key);
  if (!public_key) return fail(AppError::serialization("decode publicKey: " + public_key.error().text()));
  auto private_key = secrets::is_sealed(pair->private_key) ? secrets::unseal(pair->private_key, data_dir)
                                                           : text::decode_base64_canonical(pair->private_key);
  if (!private_key) return fail(AppError::serialization("decode privateKey: " + private_key.error().text()));
  auto device = load_app_setting(pool, "device_id");
  if (!device) return fail(device.error());
  if (!*device) return fail(AppError::not_found("missing device_id in local DB"));
  // The desktop's kept sign-in; it is exchanged for a token only once the
  // backend is reached, so that a device without keys never asks the
  // account service.
  auto store = account_sign_in::sign_in_store_path();
  if (!store) return fail(store.error());
  const auto header = account_sign_in::load_client_authorization(*store);
  if (!header) return fail(AppError::user_message(std::string(account_sign_in::kNotSignedInText)));
  auto account_service = account_sign_in::configured_frontend_api();
  if (!account_service) return fail(account_service.error());
  const std::string url = convex_url.value_or(std::string(kDefaultConvexUrl));
  log << "    [convex] connecting to " << url << "\n";
  // Flushed now, so that the line is visible while the connection is being made.
  log.flush();
  // Checked this late so that a run without network threads still reports missing keys or a
  // missing sign-in first.
  if (io == nullptr) return fail(AppError::internal("Convex connect: the run has no network threads"));
  // The client takes HTTPS deployments only: content keys never travel in the clear.
  auto client = convex_client::ConvexClient::connect(*io, url);
  if (!client) return fail(AppError::environmental("Convex connect: " + client.error()));
  // Held by pointer because its mutex can be neither copied nor moved, while the context has to
  // move out of this function. The pointer also lets a const context renew its token.
  auto credential = std::make_shared<BackendCredential>();
  credential->account_service = std::move(*account_service);
  credential->sign_in_header = *header;
  auto token = account_sign_in::fetch_session_token(credential->account_service, credential->sign_in_header);
  if (!token) return fail(token.error());
  if (auto signed_in = (*client)->authenticate(*token); !signed_in) {
    return fail(AppError::environmental("Convex authenticate: " + signed_in.error()));
  }
  // Read from the very token that was just accepted. Without a known expiry the token is never
  // renewed.
  credential->expires = account_sign_in::token_expiry(*token);
  // The values follow the field order of HydrationContext. The device id, private key and public
  // key are neighbouring strings, so swapping two of them would still compile.
  return HydrationContext{url,       std::move(*client),      std::move(credential), std::move(**device),
                          std::move(*private_key), std::move(*public_key), {}};
}

namespace {

// A fresh token once less than this is left of the current one.
constexpr std::int64_t kCredentialMarginSeconds = 20;

Result<void> renew_credential_when_due(const HydrationContext& context) {
  // A missing credential means the client was signed in elsewhere and there is nothing to renew. A
  // missing client is left for run_convex_query to report.
  if (!context.credential || !context.client) return {};
  BackendCredential& credential = *context.credential;
  // Held through the fetch and the sign-in, so threads that arrive meanwhile wait, see the new
  // expiry and do not fetch a token of their own.
  std::lock_guard lock(credential.mutex);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(time::now().time_since_epoch()).count();
  // With an expiry of 1000, a call at 979 has 21 seconds left and keeps the token; at 980 exactly
  // 20 are left and it is renewed. An expiry already past gives a negative difference and renews
  // too.
  if (!credential.expires || *credential.expires - now > kCredentialMarginSeconds) return {};
  auto token = account_sign_in::fetch_session_token(credential.account_service, credential.sign_in_header);
  if (!token) return fail(token.error());
  if (auto signed_in = context.client->authenticate(*token); !signed_in) {
    return fail(AppError::environmental("Convex authenticate: " + signed_in.error()));
  }
  // Moved forward only after the backend took the token, so after a failure the next query tries
  // again.
  credential.expires = account_sign_in::token_expiry(*token);
  return {};
}

}  // namespace

// Every failure comes back inside the outcome, so callers switch on its kind instead of testing a
// Result. `value` is meaningful for the kinds value and app_error, `text` for all but value.
ConvexQueryOutcome run_convex_query(const HydrationContext& context, std::string_view function, json::Object args) {
  ConvexQueryOutcome outcome;
  if (auto renewed = renew_credential_when_due(context); !renewed) {
    outcome.kind = ConvexQueryOutcome::Kind::client_failure;
    outcome.text = "Convex query failed: " + renewed.error().text();
    return outcome;
  }
  // A malformed function name stops here and never reaches the client. The message tests the
  // client first, so a missing connection is named even when the path is bad as well.
  if (!context.client || !is_function_path(function)) {
    outcome.kind = ConvexQueryOutcome::Kind::client_failure;
    outcome.text = context.client ? "Convex query failed: not a function path: " + std::string(function)
                                  : std::string("Convex query failed: not connected");
    return outcome;
  }
  auto answer = context.client->query(function, std::move(args));
  using Kind = convex_client::FunctionOutcome::Kind;
  switch (answer.kind) {
    case Kind::value:
      outcome.value = std::move(answer.value);
      break;
    case Kind::function_error:
      // An application error carries data of its own beside its message.
      outcome.kind = answer.value.is_null() ? ConvexQueryOutcome::Kind::error_message
                                            : ConvexQueryOutcome::Kind::app_error;
      outcome.value = std::move(answer.value);
      outcome.text = std::move(answer.message);
      break;
    case Kind::client_failure:
      outcome.kind = ConvexQueryOutcome::Kind::client_failure;
      outcome.text = "Convex query failed: " + answer.message;
      break;
  }
  return outcome;
}

AppError no_wrapped_key() { return AppError::not_found(std::string(kNoWrappedKeyText)); }

// The code alone is not enough: a missing device_id or an unknown session is not_found too. The
// text sets this case apart, so it must reach callers without a prefix.
bool is_no_wrapped_key(const AppError& error) {
  return error.code() == error::ErrorCode::not_found && error.text() == kNoWrappedKeyText;
}

// Returns the key still encrypted for this device; unwrap_session_key opens it.
Result<std::string> fetch_wrapped_session_key(const HydrationContext& context, const std::string& backend_session_id,
                                              const std::string& device_id) {
  auto outcome = run_convex_query(context, "sessionKeys:getWrappedKey",
                                  json::Object{{"sessionId", backend_session_id}, {"deviceId", device_id}});
  using Kind = ConvexQueryOutcome::Kind;
  switch (outcome.kind) {
    case Kind::client_failure:
      return fail(AppError::environmental("sessionKeys:getWrappedKey: " + outcome.text));
    case Kind::error_message:
      // Both fragments together mean the backend did not accept the id as one of its "sessions"
      // documents, and no key can exist for such an id. A validator complaint that lacks either
      // fragment stays an ordinary error.
      if (outcome.text.find("Value does not match validator") != std::string::npos &&
          outcome.text.find("v.id(\"sessions\")") != std::string::npos) {
        return fail(no_wrapped_key());
      }
      return fail(AppError::forge("sessionKeys:getWrappedKey error: " + outcome.text));
    case Kind::app_error:
      return fail(AppError::forge("sessionKeys:getWrappedKey unexpected: " + outcome.text + " " +
                                  json::to_string(outcome.value)));
    case Kind::value:
      break;
  }
  const auto* wrapped = outcome.value.find("wrappedKey");
  // Only an absent member means that no key was shared. A value of the wrong type or undecodable
  // base64 is a different error, so is_no_wrapped_key does not mistake a malformed answer for a
  // missing key.
  if (wrapped == nullptr) return fail(no_wrapped_key());
  if (!wrapped->is_string()) return fail(AppError::forge("wrappedKey is not a string"));
  auto bytes = text::decode_base64_canonical(wrapped->as_string());
  if (!bytes) return fail(AppError::forge("decode wrappedKey: " + bytes.error().text()));
  return std::move(*bytes);
}

Result<SharedSessionCipher> session_content_cipher(HydrationContext& context, const std::string& local_session_id,
                                                   const db::Pool& pool, std::ostream& log) {
  // Only successes are kept, so a session that failed before goes through the whole lookup again.
  if (const auto it = context.ciphers.find(local_session_id); it != context.ciphers.end()) return it->second;
  MirrorLookupKeys keys;
  auto row = pool.fetch_optional(
      "SELECT s.branch_name, s.agent_type, s.pr_number, s.issue_id, p.org_id, p.convex_project_id FROM sessions s "
      "JOIN projects p ON p.id = s.project_id WHERE s.id = ?",
      {local_session_id}, [](db::Row& r) {
        // Columns are read by name, so this order follows the fields of MirrorLookupKeys and not
        // the SELECT list.
        return MirrorLookupKeys{r.optional_text("org_id"),      r.optional_text("convex_project_id"),
                                r.optional_text("branch_name"), r.optional_text("agent_type"),
                                r.optional_text("issue_id"),    r.optional_int64("pr_number")};
      });
  if (!row) return fail(row.error());
  if (*row) {
    keys = std::move(**row);
  } else {
    // The session may already have left its table, or its project row may be gone and the join
    // yields nothing. The undo log then supplies the old row as JSON, found by the short id
    // derived from the local one.
    auto snapshot = pool.fetch_optional(
        "SELECT row_data FROM migration_undo WHERE short_sid = ? AND source_table = 'sessions'",
        {ids::derive_short_sid(local_session_id)}, [](db::Row& r) { return r.text("row_data"); });
    if (!snapshot) return fail(snapshot.error());
    if (!*snapshot) return fail(AppError::not_found("session " + local_session_id + " not in DB or migration undo log"));
    auto value = json::parse(**snapshot);
    if (!value) return fail(AppError::serialization(value.error().to_string()));
    // The snapshot holds only the session's own columns, so the organisation and backend project
    // still come from the live projects table. If that row is gone, both keys stay empty and the
    // check below reports it.
    if (const auto project = text_member(*value, "project_id")) {
      auto mapping = pool.fetch_optional("SELECT org_id, convex_project_id FROM projects WHERE id = ?", {*project},
                                         [](db::Row& r) {
                                           return std::pair{r.optional_text("org_id"),
                                                            r.optional_text("convex_project_id")};
                                         });
      if (!mapping) return fail(mapping.error());
      if (*mapping) std::tie(keys.org_id, keys.project_id) = **mapping;
    }
    keys.branch_name = text_member(*value, "branch_name");
    keys.agent_type = text_member(*value, "agent_type");
    keys.issue_id = text_member(*value, "issue_id");
    keys.pr_number = integer_member(*value, "pr_number");
  }
  if (!keys.org_id || !keys.project_id) {
    return fail(AppError::not_found("session " + local_session_id +
                                    " has no canonical org/project mapping (never reached Convex)"));
  }
  // The order is the priority, as the first candidate with a mirror row wins. A session with PR
  // 42, no issue and branch "fix/x" is looked up by pr_number=42 and only then by
  // branch_name=fix/x.
  std::vector<std::pair<std::string, std::string>> candidates;
  if (keys.pr_number) candidates.emplace_back("pr_number", std::to_string(*keys.pr_number));
  if (keys.issue_id) candidates.emplace_back("issue_id", *keys.issue_id);
  if (keys.branch_name) candidates.emplace_back("branch_name", *keys.branch_name);
  if (candidates.empty()) {
    return fail(AppError::not_found("session " + local_session_id + " has no PR/issue/branch to disambiguate"));
  }
  std::optional<std::string> backend_id;
  for (const auto& [column, value] : candidates) {
    // The column name comes from the fixed list above, never from data.
    std::string sql = "SELECT convex_session_id FROM convex_session_mirror WHERE org_id = ? AND "
                      "canonical_project_id = ? AND " + column + " = ?";
    std::vector<db::Param> params = {*keys.org_id, *keys.project_id, value};
    // The condition and its parameter are added together to keep placeholders and values in step.
    // A session without an agent type matches mirror rows of any type.
    if (keys.agent_type) {
      sql += " AND agent_type = ?";
      params.emplace_back(*keys.agent_type);
    }
    sql += " LIMIT 1";
    auto found = pool.fetch_optional(sql, db::Params(params.data(), params.size()),
                                     [](db::Row& r) { return r.text("convex_session_id"); });
    if (!found) return fail(found.error());
    if (*found) {
      backend_id = **found;
      break;
    }
  }
  if (!backend_id) {
    std::string tried;
    for (const auto& [column, value] : candidates) tried += (tried.empty() ? "" : ", ") + column + "=" + value;
    return fail(AppError::not_found("no convex_session_mirror row found for local session " + local_session_id +
                                    " (tried: " + tried + ")"));
  }
  log << "    [hydration] " << local_session_id << " -> convex_session=" << *backend_id
      << " device=" << context.device_id << "\n";
  log.flush();
  auto wrapped = fetch_wrapped_session_key(context, *backend_id, context.device_id);
  // Passed on unchanged, unlike the unwrap error below, so that is_no_wrapped_key still recognises
  // it.
  if (!wrapped) return fail(wrapped.error());
  auto key = unwrap_session_key(*wrapped, context.device_private_key);
  if (!key) return fail(AppError::internal("unwrap_session_key: " + key.error().text()));
  auto cipher = new_session_content_cipher(*key);
  // The map and the caller share ownership, so a cipher already handed out outlives the context.
  context.ciphers.insert_or_assign(local_session_id, cipher);
  return cipher;
}

}  // namespace quaverlin::migration

#include "convex_client/server_messages.hpp"

#include <string_view>

namespace quaverlin::convex_client {

void ReaderState::settle(std::uint64_t id, FunctionOutcome outcome) {
  if (!awaited.contains(id)) return;
  outcomes.insert_or_assign(id, std::move(outcome));
  answered.notify_all();
}

namespace {

std::string error_text(const json::Value& message, std::string_view otherwise) {
  const json::Value* error = message.find("error");
  return error != nullptr && error->is_string() ? error->as_string() : std::string(otherwise);
}

// The error's `baseVersion` is the identity version the credentials it
// refuses were presented on, so it speaks of `baseVersion + 1`.
void read_auth_error(ReaderState& shared, const json::Value& message) {
  const json::Value* base = message.find("baseVersion");
  if (base != nullptr && base->kind() == json::Kind::unsigned_integer && shared.identity_version > 0 &&
      base->as_unsigned() < shared.identity_version - 1) {
    return;
  }
  const std::string text = error_text(message, "AuthError");
  shared.auth_failure = text;
  // The refusal of a new credential answers only the wait for it: the
  // backend keeps the identity it had. Otherwise a function ran under
  // credentials the backend no longer takes (they expired while it ran), and
  // so do the calls still waiting: they end with its text, as a failure of
  // the client's, not an error the function raised, so that callers wait and
  // try again once the credentials are renewed.
  const json::Value* attempted = message.find("authUpdateAttempted");
  if (attempted == nullptr || !attempted->is_bool() || !attempted->as_bool()) {
    for (const std::uint64_t id : shared.awaited) {
      shared.outcomes.try_emplace(id, FunctionOutcome{FunctionOutcome::Kind::client_failure, json::Value(), text});
    }
  }
  shared.answered.notify_all();
}

}  // namespace

void read_server_message(ReaderState& shared, const json::Value& message) {
  const json::Value* type = message.find("type");
  if (type == nullptr || !type->is_string()) return;
  std::lock_guard lock(shared.mutex);
  if (type->as_string() == "MutationResponse") {
    const json::Value* id = message.find("requestId");
    const json::Value* success = message.find("success");
    const json::Value* result = message.find("result");
    if (id == nullptr || id->kind() != json::Kind::unsigned_integer || success == nullptr || !success->is_bool()) return;
    if (success->as_bool()) {
      shared.settle(id->as_unsigned(), {FunctionOutcome::Kind::value, result ? *result : json::Value(), {}});
    } else {
      const std::string text = result != nullptr && result->is_string() ? result->as_string() : "Server error";
      shared.settle(id->as_unsigned(), {FunctionOutcome::Kind::function_error, json::Value(), text});
    }
  } else if (type->as_string() == "Transition") {
    if (const json::Value* end = message.find("endVersion"); end != nullptr) {
      if (const json::Value* identity = end->find("identity");
          identity != nullptr && identity->kind() == json::Kind::unsigned_integer &&
          identity->as_unsigned() > shared.identity_taken) {
        shared.identity_taken = identity->as_unsigned();
        shared.answered.notify_all();
      }
    }
    const json::Value* modifications = message.find("modifications");
    if (modifications == nullptr || !modifications->is_array()) return;
    for (const auto& m : modifications->as_array()) {
      const json::Value* kind = m.find("type");
      const json::Value* query = m.find("queryId");
      if (kind == nullptr || !kind->is_string() || query == nullptr || query->kind() != json::Kind::unsigned_integer) {
        continue;
      }
      auto waiting = shared.query_of_request.find(query->as_unsigned());
      if (waiting == shared.query_of_request.end()) continue;
      if (kind->as_string() == "QueryUpdated") {
        const json::Value* value = m.find("value");
        shared.settle(waiting->second, {FunctionOutcome::Kind::value, value ? *value : json::Value(), {}});
      } else if (kind->as_string() == "QueryFailed") {
        const json::Value* error = m.find("errorMessage");
        const json::Value* data = m.find("errorData");
        shared.settle(waiting->second, {FunctionOutcome::Kind::function_error, data ? *data : json::Value(),
                                        error != nullptr && error->is_string() ? error->as_string() : "Server error"});
      }
    }
  } else if (type->as_string() == "AuthError") {
    read_auth_error(shared, message);
  } else if (type->as_string() == "FatalError") {
    shared.failure = error_text(message, "FatalError");
    shared.answered.notify_all();
  }
}

}  // namespace quaverlin::convex_client

#pragma once
// What the sync client keeps of the backend's messages: the outcome of each
// function a caller waits for, the identity the backend has moved to, the
// backend's refusal of the current credentials, and the failure that ended
// the connection. Only the requests a caller still waits for take an
// answer, so a backend that answers ids never asked (or answers twice, or
// late) leaves nothing behind.
//
// An AuthError ends nothing: it speaks of the credentials of one identity
// version, and a new credential presented afterwards is taken as usual. One
// about an identity older than the current one is left behind. Only a
// FatalError, or the websocket's end, ends the connection.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "json/value.hpp"

namespace quaverlin::convex_client {

// The outcome of one function: its value, the message the function raised,
// or a failure of the client itself. A function error that carried data of
// its own (an application error) has that data in `value`.
struct FunctionOutcome {
  enum class Kind { value, function_error, client_failure };
  Kind kind = Kind::client_failure;
  json::Value value;
  std::string message;
};

struct ReaderState {
  std::mutex mutex;
  std::condition_variable answered;
  std::set<std::uint64_t> awaited;  // the requests a caller waits for
  std::map<std::uint64_t, FunctionOutcome> outcomes;
  std::map<std::uint64_t, std::uint64_t> query_of_request;  // query id -> request id
  std::uint64_t next_request = 0;
  std::uint64_t query_set_version = 0;
  std::optional<std::string> failure;  // the connection ended: every wait fails with it
  std::uint64_t identity_version = 0;  // the credentials presented
  std::uint64_t identity_taken = 0;    // the identity version the backend has moved to
  // The backend refused the credentials of `identity_version`, in its words;
  // cleared when new ones are presented.
  std::optional<std::string> auth_failure;

  // Keeps the outcome of a request a caller waits for; drops any other.
  void settle(std::uint64_t id, FunctionOutcome outcome);
};

// One message of the backend, already read as JSON; takes the state's mutex.
void read_server_message(ReaderState& state, const json::Value& message);

}  // namespace quaverlin::convex_client

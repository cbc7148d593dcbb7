#pragma once
// The route from the page's `invoke` to a command. A "plugin:" name is one of
// the shell's own commands: admitted only by the access table, then run by
// the shell. Any other name is an application command: it goes to the one
// command table, and only from the application's own front end. Until
// start-up is ready, an application command other than those that see
// start-up through waits for it (app::hold_until_ready), off the main thread.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "shell/access_table.hpp"

namespace quaverlin::shell {

struct Shell;

struct InvokeRequest {
  std::string command;
  json::Value args;  // an object; {} when the page gave none
};

// A message larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxInvokeMessageBytes = 64 * 1024 * 1024;

// Reads the bridge's message {"cmd": text, "args": object}.
std::expected<InvokeRequest, std::string> parse_invoke_message(std::string_view text);

// Called once with the answer as JSON text (the value, or the error value).
using InvokeReply = std::function<void(bool ok, std::string json)>;

// The text the page receives: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string invoke_answer_text(bool ok, std::string_view json);

// Routes one call; `reply` is called exactly once, on the main thread.
void route_invoke(Shell& shell, const Caller& caller, InvokeRequest request, InvokeReply reply);

}  // namespace quaverlin::shell

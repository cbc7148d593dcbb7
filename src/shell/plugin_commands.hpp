#pragma once
// The shell's own commands that the access table admits ("plugin:window|close",
// "plugin:opener|open_url", ...). Each runs on the main thread and answers
// through `reply` once; a command this shell does not carry answers that it
// is not available here.

#include <string_view>

#include "json/value.hpp"
#include "shell/access_table.hpp"
#include "shell/invoke_router.hpp"

namespace quaverlin::shell {

struct Shell;

void run_plugin_command(Shell& shell, std::string_view key, const json::Value& args, const Admission& admission,
                        InvokeReply reply);

// Whether `url` is allowed by a scope's "url" patterns (and not denied).
bool url_in_scope(const ScopeSet& scope, std::string_view url);

}  // namespace quaverlin::shell

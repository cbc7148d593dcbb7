/*
 * Turns the page's message into a request, finds who may answer it and words the answer as JSON
 * text. route_invoke splits on the name's prefix: plugin commands must pass the access table,
 * while other commands need a local caller and an entry in the command table, and may be held on a
 * thread of their own during start-up. Refusals reply directly on the calling thread and table
 * commands post their answer to the main thread, so route_invoke must itself be called on the main
 * thread.
 */
#include "shell/invoke_router.hpp"

#include "app/app_state.hpp"
#include "app/startup_gate.hpp"
#include "commands/invoke_handler.hpp"
#include "error/app_error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugin_commands.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::write_quoted(out, text);
  return out;
}

// Starts a command the table has; its answer goes to `respond`.
void run_command(const commands::CommandTable& table, app::AppState& state, const std::string& name, json::Value args,
                 commands::Responder respond) {
  // `respond` is passed without a move because the branch for an unknown name still has to call
  // it.
  if (!commands::handle_command_invoke(table, state, name, commands::InvokePayload(std::move(args)), respond)) {
    respond(commands::CommandAnswer{false, json_string("Command " + name + " not found")});
  }
}

}  // namespace

std::expected<InvokeRequest, std::string> parse_invoke_message(std::string_view text) {
  if (text.size() > kMaxInvokeMessageBytes) return std::unexpected("invoke message too large");
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("invalid invoke message: " + parsed.error().message);
  const json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || !cmd->is_string() || cmd->as_string().empty()) {
    return std::unexpected("invalid invoke message: missing command name");
  }
  InvokeRequest request;
  request.command = cmd->as_string();
  const json::Value* args = parsed->find("args");
  // A missing "args" and a null one both become {}, so a parsed request always carries an object;
  // "args": [1] is refused.
  if (args == nullptr || args->is_null()) {
    request.args = json::Value(json::Object{});
  } else if (args->is_object()) {
    request.args = *args;
  } else {
    return std::unexpected("invalid invoke message: arguments must be an object");
  }
  return request;
}

std::string invoke_answer_text(bool ok, std::string_view json) {
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  // The text is inserted as it stands, so it must already be JSON; an empty one gives
  // {"ok":true,"value":null}.
  text += json.empty() ? std::string_view("null") : json;
  text += '}';
  return text;
}

void route_invoke(Shell& shell, const Caller& caller, InvokeRequest request, InvokeReply reply) {
  auto log = logging::logger("quaverlin_lib::shell::invoke");
  // A copy, since the callbacks below use the name after this call has returned.
  const std::string name = request.command;
  // This comes before the origin check, so for plugin names the access table alone decides which
  // callers are admitted.
  if (name.starts_with(kPluginPrefix)) {
    auto admitted = check_command(access_table(), name, caller);
    if (!admitted) {
      log->debug("invoke {}: refused ({})", name, admitted.error());
      reply(false, json_string(admitted.error()));
      return;
    }
    log->debug("invoke {}: admitted", name);
    run_plugin_command(shell, name, request.args, *admitted, std::move(reply));
    return;
  }
  if (caller.origin != Origin::local) {
    // Only the application's own pages drive the core.
    log->warn("invoke {}: refused, the page is not the application's own", name);
    reply(false, json_string("Command " + name + " not allowed from this page"));
    return;
  }
  // Looked up before the start-up wait, so an unknown name fails at once and not after the wait.
  if (shell.commands->find(name) == nullptr) {
    log->debug("invoke {}: unknown command", name);
    reply(false, json_string("Command " + name + " not found"));
    return;
  }
  // May run on whatever thread finishes the command; posting is what brings `reply` back to the
  // main thread.
  auto respond = [reply, name, log](commands::CommandAnswer answer) {
    log->debug("invoke {}: {}", name, answer.ok ? "ok" : "failed");
    post_to_main([reply, answer = std::move(answer)] { reply(answer.ok, answer.json); });
  };
  if (!app::held_until_ready(shell.state.startup_gate(), name)) {
    run_command(*shell.commands, shell.state, name, std::move(request.args), std::move(respond));
    return;
  }
  // Before start-up is ready the command waits for it, as over the web
  // remote, rather than answer from a half-loaded application. It waits off
  // the main thread, and on a thread of its own: the blocking pool's threads
  // stay free for the commands that settle the start-up migration meanwhile.
  log->debug("invoke {}: held until start-up is ready", name);
  // The thread owns the arguments and the responder but holds the application state by reference,
  // so the state must outlive it.
  shell.state.runtime().spawn_detached_thread(
      "command " + name + " held until start-up is ready",
      [&state = shell.state, commands = shell.commands, name, args = std::move(request.args),
       respond = std::move(respond)](std::stop_token stop) mutable {
        // When the wait fails, its error becomes the answer and the command is not run, so the
        // page still gets its one reply.
        if (auto held = app::hold_until_ready(state.startup_gate(), name, app::kStartupReadyTimeout, stop); !held) {
          respond(commands::CommandAnswer{false, json::to_string(held.error().to_record())});
          return;
        }
        run_command(*commands, state, name, std::move(args), std::move(respond));
      });
}

}  // namespace quaverlin::shell
